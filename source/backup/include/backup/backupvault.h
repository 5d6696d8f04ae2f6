// The backup store's contract: the front end BackupVault (IVaultPut, IVaultGetter,
// IVaultInit), the record BackupItem that putters hand over, and what the backup
// storage class behind it offers the console: the record set IVaultRecordset with its
// query records (QueryCondition, FieldOrder, RecordBlock) and the block-delete
// progress callback IVaultBlockDeleteProgress. The storage class itself is named by
// ProgID in the "Vault" section; it implements IVaultInit, IVaultPut and IVaultGetter
// with the same meaning as the front end.
//
// Ownership: BackupItem's strings stay the caller's for the duration of a call;
// whoever keeps a record copies it. The object-store object named in IVaultPut::Put
// passes to the front end with a successful Put.
//
// Thread-safety: the front end and the storage are free-threaded. One record set has
// one current position: callers that share it serialise their own calls (the console
// keeps its cache fill away while a block delete runs); CancelBlockDelete is the one
// call made from another thread while DeleteBlocks runs.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/stream.h"
#include "platform/types.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_BackupVault =
    platform::MakeGuid("09861372-feba-4a4c-98cc-f68299586b47");
inline constexpr IID IID_IVaultPut = platform::MakeGuid("a2acc070-767b-4255-b5f1-81691f0eafe4");
inline constexpr IID IID_IVaultGetter = platform::MakeGuid("34c29486-f004-4be2-9f55-8828fe0bba13");
inline constexpr IID IID_IVaultInit = platform::MakeGuid("46138090-72a7-4089-b80c-e5234d07472f");
inline constexpr IID IID_IVaultRecordset =
    platform::MakeGuid("bcae3568-0ea6-4021-b78e-c39109881f6e");
inline constexpr IID IID_IVaultBlockDeleteProgress =
    platform::MakeGuid("578bff92-4cdf-4bd2-a4fa-aac99e88e681");

inline constexpr const WCHAR* kBackupVaultProgId = u"TVG4Exchange.BackupVault.1";

// `status` bits: one per record.
inline constexpr DWORD kVaultStatusInfected = 1;
inline constexpr DWORD kVaultStatusDamaged = 2;  // also protected, changed, not scanned
inline constexpr DWORD kVaultStatusSuspicious = 4;
inline constexpr DWORD kVaultStatusSpamOther = 8;
inline constexpr DWORD kVaultStatusCured = 16;
inline constexpr DWORD kVaultStatusSpam = 32;
inline constexpr DWORD kVaultStatusProbableSpam = 64;
inline constexpr DWORD kVaultStatusFormal = 128;
inline constexpr DWORD kVaultStatusObscene = 256;

// `reason` and `item_type`.
inline constexpr DWORD kVaultReasonVirus = 0;
inline constexpr DWORD kVaultReasonSpam = 1;
inline constexpr DWORD kVaultItemMessage = 0;
inline constexpr DWORD kVaultItemAttachment = 1;
inline constexpr DWORD kVaultItemBody = 2;

// One backup record. Field order is fixed: the putters, the front end and the
// storage share it.
struct BackupItem {
    BSTR source_file_name;  // null for a message body and a whole SMTP message
    DWORD status;
    FILETIME put_ts;  // UTC, stamped by the putter
    DWORD reason;
    DWORD item_type;
    BSTR msg_from;
    BSTR msg_to;
    BSTR msg_cc;
    BSTR msg_bcc;
    BSTR msg_subject;
    FILETIME msg_ts;
    FILETIME bases_ts;  // the front end fills it; putters leave it 0
};

// One condition of a record-set query.
inline constexpr DWORD kQueryValue = 0;  // varValue equals (texts: contained in)
inline constexpr DWORD kQueryRange = 1;  // varValue <= x <= varMaxValue, an empty end open
inline constexpr DWORD kQueryMask = 3;   // x & mask != 0; the mask sits in varValue's first 4 bytes
struct QueryCondition {
    BSTR bsName;  // the record-set column
    VARIANT varValue;
    VARIANT varMaxValue;
    DWORD dwKind;
};

// The 32-bit mask of a kind-3 condition, kept where the console writes it.
inline DWORD QueryConditionMask(const QueryCondition& c) {
    DWORD mask = 0;
    static_assert(sizeof(VARIANT) >= sizeof(DWORD));
    __builtin_memcpy(&mask, &c.varValue, sizeof mask);
    return mask;
}
inline void SetQueryConditionMask(QueryCondition* c, DWORD mask) {
    __builtin_memcpy(&c->varValue, &mask, sizeof mask);
}

// The sort order of a query.
struct FieldOrder {
    BSTR name;
    VARIANT_BOOL ascending;  // VARIANT_TRUE for ascending
    WORD reserved;
};

// A run of view indexes, both ends inclusive.
struct RecordBlock {
    LONG first;
    LONG last;
};

struct IVaultPut : IUnknown {
    // S_OK when queued; E_INVALIDARG for a null item; E_FAIL when not initialised or
    // stopping; E_ABORT when no storage is usable.
    virtual HRESULT Put(GUID objectId, const BackupItem* item) = 0;

protected:
    ~IVaultPut() = default;
};
TVG_DECLARE_IID(IVaultPut, IID_IVaultPut);

struct IVaultRecordset;

struct IVaultGetter : IUnknown {
    // conditions is null when count is 0; order is null for an unsorted view.
    virtual HRESULT GetRecordset(const QueryCondition* conditions, ULONG count,
                                 const FieldOrder* order, IVaultRecordset** out) = 0;

protected:
    ~IVaultGetter() = default;
};
TVG_DECLARE_IID(IVaultGetter, IID_IVaultGetter);

struct IVaultInit : IUnknown {
    // The configuration manager and the object store, as IUnknown.
    virtual HRESULT Init(IUnknown* cfgMgr, IUnknown* blobStore) = 0;
    virtual HRESULT Term() = 0;
    virtual HRESULT ReloadSettings() = 0;

protected:
    ~IVaultInit() = default;
};
TVG_DECLARE_IID(IVaultInit, IID_IVaultInit);

struct IVaultBlockDeleteProgress : IUnknown {
    // position 0..100; text: the name of the object being deleted.
    virtual HRESULT OnProgress(LONG position, LPCWSTR text) = 0;

protected:
    ~IVaultBlockDeleteProgress() = default;
};
TVG_DECLARE_IID(IVaultBlockDeleteProgress, IID_IVaultBlockDeleteProgress);

// The storage's view of the records a query selected, in the query's order. Column
// names: source_file_name, status, put_ts, reason, item_type, msg_from, msg_to,
// msg_cc, msg_bcc, msg_subject, msg_ts, physical_folder (times as VT_DATE).
struct IVaultRecordset : IUnknown {
    virtual HRESULT GetRecordCount(LONG* count) = 0;               // 3
    virtual HRESULT MoveFirst() = 0;                               // 4
    virtual HRESULT MoveTo(LONG index) = 0;                        // 5
    virtual HRESULT MoveNext() = 0;                                // 6
    virtual HRESULT IsEOF(VARIANT_BOOL* eof) = 0;                  // 7
    virtual HRESULT GetPosition(LONG* index) = 0;                  // 8
    virtual HRESULT GetFieldValue(BSTR name, VARIANT* value) = 0;  // 9
    // The object-store id the current record was put with.
    virtual HRESULT GetObjectId(GUID* id) = 0;  // 10
    // A stream over the stored content, positioned at 0; Stat reports its size.
    virtual HRESULT GetObjectStream(IStream** stream) = 0;  // 11
    virtual HRESULT SendForAnalysis() = 0;                  // 12
    // Reads the view again from the storage (records added or deleted meanwhile).
    virtual HRESULT Requery() = 0;        // 13
    virtual HRESULT DeleteCurrent() = 0;  // 14
    // S_OK when every block was deleted, S_FALSE when cancelled.
    virtual HRESULT DeleteBlocks(const RecordBlock* blocks, LONG count,
                                 IVaultBlockDeleteProgress* progress) = 0;  // 15
    virtual HRESULT CancelBlockDelete() = 0;                                // 16
    virtual HRESULT ResendToRecipients() = 0;                               // 17

protected:
    ~IVaultRecordset() = default;
};
TVG_DECLARE_IID(IVaultRecordset, IID_IVaultRecordset);

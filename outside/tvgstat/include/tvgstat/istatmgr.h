// Public contract of the outside statistics component `tvgstat`: the service creates
// it (IStatMgr), feeds it the per-object scan records and the per-message
// classification records of the log events it routes to it (IStatCollector and the
// two record interfaces), and hands it to the report manager, which lets it give
// each report generator an open connection to the statistics database
// (IStatConnectionSource, see adofacade.h for the connection).
//
// Tables (SQLite, one row each): `scanstat` per object scanned in the store,
// `asscanstat` per message classified by the SMTP filter; `timestamper` is the
// local time of the record as an OLE DATE number (whole seconds).
//
// Thread-safety: the component is free-threaded; every method may be called from
// any thread.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_StatMgr = platform::MakeGuid("8ad0be79-8545-460a-a5b2-fec3de1c566d");
inline constexpr IID IID_IStatMgr = platform::MakeGuid("48e8a6f9-ba6b-4288-adf0-79c656cb4e03");
inline constexpr IID IID_IStatConnectionSource =
    platform::MakeGuid("054e6253-732c-4c17-9e03-300b3cfdcee3");

inline constexpr IID IID_IStatCollector =
    platform::MakeGuid("2b5dd38d-6b04-4d5c-a24b-17488ff0b71c");
inline constexpr IID IID_IScanStatRecord =
    platform::MakeGuid("46b6fef7-b7e2-41e5-9993-498bb9becdaa");
inline constexpr IID IID_ISpamStatRecord =
    platform::MakeGuid("938cf5e6-e1d2-4583-8422-003b41b7f00f");

struct IStatMgr : IUnknown {
    // (configuration manager, task manager): reads the "StatMgr" section and opens
    // (or creates) the database; E_POINTER for a null argument, E_UNEXPECTED when
    // already initialised.
    virtual HRESULT Init(IUnknown* cfgMgr, IUnknown* tasker) = 0;
    // Closes the database. S_OK; S_FALSE when not initialised.
    virtual HRESULT Term() = 0;
    // Rows of "scanstat" or "asscanstat" whose timestamper lies in [from, to] (local
    // OLE dates).
    virtual HRESULT CountRows(BSTR table, DATE from, DATE to, DWORD* count) = 0;
    // The database file (platform path).
    virtual HRESULT GetDatabasePath(BSTR* path) = 0;
    // Deletes every collected record.
    virtual HRESULT DeleteStatistics() = 0;
    // Deletes the records older than the configured storage period (nothing when the
    // restriction is off).
    virtual HRESULT PurgeExpired() = 0;
    // Re-reads the "StatMgr" section (moving to another database file when its path
    // changed) and applies the storage period.
    virtual HRESULT ReloadSettings() = 0;

protected:
    ~IStatMgr() = default;
};
TVG_DECLARE_IID(IStatMgr, IID_IStatMgr);

// Prepares a report generator for a run: hands it an open connection to the
// statistics database through its IReporter::Init and answers that result.
struct IStatConnectionSource : IUnknown {
    virtual HRESULT ConnectReporter(IUnknown* generator) = 0;

protected:
    ~IStatConnectionSource() = default;
};
TVG_DECLARE_IID(IStatConnectionSource, IID_IStatConnectionSource);

// What the service's statistics sink feeds: records created by kind (1 store scan
// result, 2 SMTP filter result), filled, then submitted.
struct IStatCollector : IUnknown {
    virtual HRESULT Submit(IUnknown* record) = 0;
    virtual HRESULT CreateRecord(LONG kind, IUnknown** record) = 0;

protected:
    ~IStatCollector() = default;
};
TVG_DECLARE_IID(IStatCollector, IID_IStatCollector);

// A store scanning result (event 0x4C918029: recipients, sender, detected name,
// scan status, backed-up flag, -, content size, -).
struct IScanStatRecord : IUnknown {
    virtual HRESULT Clear() = 0;
    virtual HRESULT SetRecipients(BSTR v) = 0;   // argument 0
    virtual HRESULT SetSender(BSTR v) = 0;       // argument 1
    virtual HRESULT SetStatus(LONG v) = 0;       // argument 3
    virtual HRESULT SetVirusName(BSTR v) = 0;    // argument 2
    virtual HRESULT SetReserved(LONG v) = 0;     // argument 7
    virtual HRESULT SetContentSize(LONG v) = 0;  // argument 6
    virtual HRESULT SetBackedUp(LONG v) = 0;     // argument 4

protected:
    ~IScanStatRecord() = default;
};
TVG_DECLARE_IID(IScanStatRecord, IID_IScanStatRecord);

// An SMTP filter result (event 0x4C91602A: recipients, sender, category, content
// size, action, backed-up flag).
struct ISpamStatRecord : IUnknown {
    virtual HRESULT Clear() = 0;
    virtual HRESULT SetRecipients(BSTR v) = 0;   // argument 0
    virtual HRESULT SetSender(BSTR v) = 0;       // argument 1
    virtual HRESULT SetCategory(LONG v) = 0;     // argument 2
    virtual HRESULT SetContentSize(LONG v) = 0;  // argument 3
    virtual HRESULT SetAction(LONG v) = 0;       // argument 4
    virtual HRESULT SetBackedUp(LONG v) = 0;     // argument 5

protected:
    ~ISpamStatRecord() = default;
};
TVG_DECLARE_IID(ISpamStatRecord, IID_ISpamStatRecord);

// Interfaces of the outside statistics manager `tvgstat`: the service creates it,
// feeds it scan results through its log sink (IStatCollector) and hands it to the
// report manager, which reads the statistics database (IStatDatabase).
//
// Thread-safety: the component is free-threaded; every method may be called from
// any thread.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_StatMgr = platform::MakeGuid("8ad0be79-8545-460a-a5b2-fec3de1c566d");
inline constexpr IID IID_IStatMgr = platform::MakeGuid("48e8a6f9-ba6b-4288-adf0-79c656cb4e03");
inline constexpr IID IID_IStatDatabase = platform::MakeGuid("054e6253-732c-4c17-9e03-300b3cfdcee3");

inline constexpr IID IID_IStatCollector =
    platform::MakeGuid("2b5dd38d-6b04-4d5c-a24b-17488ff0b71c");
inline constexpr IID IID_IScanStatRecord =
    platform::MakeGuid("46b6fef7-b7e2-41e5-9993-498bb9becdaa");
inline constexpr IID IID_ISpamStatRecord =
    platform::MakeGuid("938cf5e6-e1d2-4583-8422-003b41b7f00f");

struct IStatMgr : IUnknown {
    // (configuration manager, task manager): opens (or creates) the statistics
    // database; E_POINTER for a null argument, E_UNEXPECTED when already initialised.
    virtual HRESULT Init(IUnknown* cfgMgr, IUnknown* tasker) = 0;
    // Closes the database. S_OK; S_FALSE when not initialised.
    virtual HRESULT Term() = 0;
    // Rows of a table ("scanstat" or "asscanstat") whose time lies in [from, to)
    // (UTC FILETIME ticks).
    virtual HRESULT CountRows(BSTR table, ULONGLONG from, ULONGLONG to, DWORD* count) = 0;

protected:
    ~IStatMgr() = default;
};
TVG_DECLARE_IID(IStatMgr, IID_IStatMgr);

// What the service's statistics sink feeds: records created by kind (1 store scan
// result, 2 SMTP filter result), filled, then submitted.
struct IStatCollector : IUnknown {
    virtual HRESULT Submit(IUnknown* record) = 0;
    virtual HRESULT CreateRecord(LONG kind, IUnknown** record) = 0;

protected:
    ~IStatCollector() = default;
};
TVG_DECLARE_IID(IStatCollector, IID_IStatCollector);

// A store scanning result: the texts and numbers of the scanning plug-in's event.
struct IScanStatRecord : IUnknown {
    virtual HRESULT Clear() = 0;
    virtual HRESULT SetObjectName(BSTR v) = 0;  // event argument 0
    virtual HRESULT SetFolder(BSTR v) = 0;      // argument 1
    virtual HRESULT SetStatus(LONG v) = 0;      // argument 3
    virtual HRESULT SetDetected(BSTR v) = 0;    // argument 2
    virtual HRESULT SetValue7(LONG v) = 0;      // argument 7
    virtual HRESULT SetValue6(LONG v) = 0;      // argument 6
    virtual HRESULT SetAction(LONG v) = 0;      // argument 4

protected:
    ~IScanStatRecord() = default;
};
TVG_DECLARE_IID(IScanStatRecord, IID_IScanStatRecord);

// An SMTP filter result.
struct ISpamStatRecord : IUnknown {
    virtual HRESULT Clear() = 0;
    virtual HRESULT SetSender(BSTR v) = 0;    // argument 0
    virtual HRESULT SetSubject(BSTR v) = 0;   // argument 1
    virtual HRESULT SetCategory(LONG v) = 0;  // argument 2
    virtual HRESULT SetAction(LONG v) = 0;    // argument 3
    virtual HRESULT SetValue4(LONG v) = 0;    // argument 4
    virtual HRESULT SetValue5(LONG v) = 0;    // argument 5

protected:
    ~ISpamStatRecord() = default;
};
TVG_DECLARE_IID(ISpamStatRecord, IID_ISpamStatRecord);

// Read access for the reporters: the database file, which they open read-only.
struct IStatDatabase : IUnknown {
    virtual HRESULT GetDatabasePath(BSTR* path) = 0;

protected:
    ~IStatDatabase() = default;
};
TVG_DECLARE_IID(IStatDatabase, IID_IStatDatabase);

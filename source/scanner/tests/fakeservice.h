// The service side of the scanner manager for its tests: a Watchdog class object
// registered in the test process, whose configuration manager hands out a ScanMgr
// section (queue size, client engines, engine subsets) and an UpdaterStat section
// that records what was published, and a scanner administration component that
// records registrations. The object store and the engine host are the real ones.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/cfgmgr.h"
#include "outsidecfg/asscannercfg.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "scanner/iscannermgr.h"
#include "sections/updstatcfg.h"
#include "service/svcifaces.h"

namespace scantest {

using platform::ComPtr;

// Answers the scanner manager's calls to the service from one shared Settings object, S().
// RegisterWatchdog makes the Watchdog class available in this process; its GetConfig and
// GetScanKeeper hand out a configuration manager and a registration recorder. The configuration
// manager picks a section by interface id, and the sections read S() when they are called.
// Statistics travel the other way: the setters keep values in the section until CommitObject
// copies them to S(). The COM objects are made anew for each request, so whatever must outlast
// them lives in S(). A test fills S() before the call that reads it and inspects it afterwards,
// under its mutex.
#define TVG_DISPATCH_NOTIMPL                                                             \
    HRESULT GetTypeInfoCount(UINT*) override {                                           \
        return E_NOTIMPL;                                                                \
    }                                                                                    \
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override {                              \
        return E_NOTIMPL;                                                                \
    }                                                                                    \
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {             \
        return E_NOTIMPL;                                                                \
    }                                                                                    \
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) \
        override {                                                                       \
        return E_NOTIMPL;                                                                \
    }

// One client's engine pool: the client's name, how many engines run in this process and in host
// processes, and the engine library. getClientEngines turns it into a ClientEngineT record.
struct Engine {
    std::u16string name;
    DWORD inProc = 0;
    DWORD outProc = 0;
    std::u16string dll;
};

// Everything the fakes read and record, shared by all of them.
struct Settings {
    // Not recursive, and locked inside the fakes' own methods, so a test must release it before
    // calling into the scanner manager. Otherwise the call would wait for its own caller.
    std::mutex mu;
    DWORD taskQueue = 5;
    // When true, RequestObject answers E_FAIL for the ScanMgr section.
    bool sectionMissing = false;
    std::vector<Engine> engines;
    // The anti-spam scanner section's engine copies; 0: no such section.
    DWORD spamEngineCopies = 0;
    // A test that writes its own bases files points this at their folder.
    std::u16string basesFolder = u"C:\\Program Files\\TVG\\bases";
    // UpdaterStat as published.
    FILETIME dbTime{};
    DWORD virusCount = 0;
    // Goes up by one with each successful CommitObject, so a test can tell "nothing published"
    // from "zeros published".
    int commits = 0;
    // Scanner administration component.
    std::vector<std::u16string> registrations;  // "+name" / "-name"
};
// A static inside an inline function gives one object for the whole program, built on first use
// even when threads race for it. Values persist from test to test in one process, so a test sets
// those it depends on.
inline Settings& S() {
    static Settings s;
    return s;
}

// Holds no folder of its own: the path is looked up at each call, so a change in S() also reaches
// a subset handed out earlier.
class Subset : public platform::ComObject<Subset, IAvEngineSubset> {
public:
    HRESULT Reserved() override { return E_NOTIMPL; }
    // The string is a fresh copy that the caller frees with SysFreeString.
    HRESULT getBasesFolder(BSTR* out) override {
        std::lock_guard lock(S().mu);
        *out = SysAllocString(S().basesFolder.c_str());
        return S_OK;
    }
};

class ScanMgrSection : public platform::ComObject<ScanMgrSection, IScanMgrCfg> {
public:
    TVG_DISPATCH_NOTIMPL
    HRESULT setTaskQueue(DWORD) override { return E_NOTIMPL; }
    HRESULT getTaskQueue(DWORD* v) override {
        std::lock_guard lock(S().mu);
        *v = S().taskQueue;
        return S_OK;
    }
    HRESULT getClientEngineCount(DWORD*) override { return E_NOTIMPL; }
    // Hands out a copy of the engine list in COM memory, taken under the lock so that count and
    // records agree. The caller owns the array and the strings in it.
    HRESULT getClientEngines(DWORD* count, ClientEngineT** out) override {
        std::lock_guard lock(S().mu);
        *count = DWORD(S().engines.size());
        // One record more than needed is allocated, so an empty list still yields a valid block: 0
        // engines give 1 zeroed record, 2 engines give 3, while the count stays 0 or 2.
        auto* recs =
            static_cast<ClientEngineT*>(CoTaskMemAlloc(sizeof(ClientEngineT) * (*count + 1)));
        // Clears the extra record and whatever fields the loop does not set.
        std::memset(recs, 0, sizeof(ClientEngineT) * (*count + 1));
        for (DWORD i = 0; i < *count; ++i) {
            const Engine& e = S().engines[i];
            // Each string is an allocation of its own, so freeing the array alone does not free
            // the names.
            recs[i].Name = SysAllocString(e.name.c_str());
            recs[i].InProcCount = e.inProc;
            recs[i].OutProcCount = e.outProc;
            recs[i].EngineDll = SysAllocString(e.dll.c_str());
        }
        *out = recs;
        return S_OK;
    }
    HRESULT setClientEngines(DWORD, ClientEngineT*) override { return E_NOTIMPL; }
    HRESULT getEngineSubset(DWORD id, BSTR, IUnknown** out) override {
        if (id != kAvEngineSubsetId) return E_INVALIDARG;
        ComPtr<Subset> s;
        // CreateObject leaves one reference in the pointer, and detach passes it on to the caller
        // without releasing it. The sections below are handed out the same way.
        Subset::CreateObject(s.put());
        *out = static_cast<IAvEngineSubset*>(s.detach());
        return S_OK;
    }
    HRESULT getNotScanNonInfectableFiles(DWORD*) override { return E_NOTIMPL; }
    HRESULT setNotScanNonInfectableFiles(DWORD) override { return E_NOTIMPL; }
    HRESULT getNotScanArchives(DWORD*) override { return E_NOTIMPL; }
    HRESULT setNotScanArchives(DWORD) override { return E_NOTIMPL; }
    HRESULT getScanDepthEnable(DWORD*) override { return E_NOTIMPL; }
    HRESULT setScanDepthEnable(DWORD) override { return E_NOTIMPL; }
    HRESULT getScanDepth(DWORD*) override { return E_NOTIMPL; }
    HRESULT setScanDepth(DWORD) override { return E_NOTIMPL; }
    HRESULT getNoScanMaskListEnabled(DWORD*) override { return E_NOTIMPL; }
    HRESULT setNoScanMaskListEnabled(DWORD) override { return E_NOTIMPL; }
    HRESULT setNoScanMaskList(BSTR) override { return E_NOTIMPL; }
    HRESULT getNoScanMaskList(BSTR*) override { return E_NOTIMPL; }
    HRESULT getAuxMaskList(BSTR*) override { return E_NOTIMPL; }
    HRESULT setAuxMaskList(BSTR) override { return E_NOTIMPL; }
    HRESULT getUseHeuristics(DWORD*) override { return E_NOTIMPL; }
    HRESULT setUseHeuristics(DWORD) override { return E_NOTIMPL; }
};

// Reports the number of anti-spam engine copies. With 0 copies RequestObject does not hand this
// section out at all.
class ASScannerSection : public platform::ComObject<ASScannerSection, IASScannerCfg> {
public:
    TVG_DISPATCH_NOTIMPL
    HRESULT getEngineNumber(DWORD* v) override {
        std::lock_guard lock(S().mu);
        *v = S().spamEngineCopies;
        return S_OK;
    }
    HRESULT setEngineNumber(DWORD) override { return E_NOTIMPL; }
    // The manager reads nothing else of the section.
#define TVG_DWORD_NOTIMPL(getter, setter) \
    HRESULT getter(DWORD*) override {     \
        return E_NOTIMPL;                 \
    }                                     \
    HRESULT setter(DWORD) override {      \
        return E_NOTIMPL;                 \
    }
    TVG_DWORD_NOTIMPL(getScanTimeout, setScanTimeout)
    TVG_DWORD_NOTIMPL(getBlockBoundary, setBlockBoundary)
    TVG_DWORD_NOTIMPL(getJunkBoundary, setJunkBoundary)
#undef TVG_DWORD_NOTIMPL
};

// Collects values without touching S(), so a section that is filled but not committed publishes
// nothing. The setters take no lock because they write only to their own object.
class UpdStatSection : public platform::ComObject<UpdStatSection, IUpdStatCfg> {
public:
    TVG_DISPATCH_NOTIMPL
    HRESULT getDatabaseTime(FILETIME*) override { return E_NOTIMPL; }
    HRESULT setDatabaseTime(FILETIME v) override {
        pending.dbTime = v;
        return S_OK;
    }
    HRESULT getVirusCount(DWORD*) override { return E_NOTIMPL; }
    HRESULT setVirusCount(DWORD v) override {
        pending.count = v;
        return S_OK;
    }
    HRESULT getAsDatabaseTime(FILETIME*) override { return E_NOTIMPL; }
    HRESULT setAsDatabaseTime(FILETIME) override { return E_NOTIMPL; }
    HRESULT setRegions(UINT, BSTR*) override { return E_NOTIMPL; }
    HRESULT getRegions(UINT*, BSTR**) override { return E_NOTIMPL; }
    // Starts at zero for each new section and is committed as a whole: setting only the count
    // would publish a zero time with it.
    struct {
        FILETIME dbTime{};
        DWORD count = 0;
    } pending;
};

class CfgMgr : public platform::ComObject<CfgMgr, ICfgMgr> {
public:
    // The interface id alone selects the section; the name and the remaining arguments are
    // ignored.
    HRESULT RequestObject(BSTR, REFIID iid, BOOL, IUnknown** out, FILETIME*) override {
        if (iid == IID_IScanMgrCfg) {
            if (S().sectionMissing) return E_FAIL;
            ComPtr<ScanMgrSection> s;
            ScanMgrSection::CreateObject(s.put());
            *out = static_cast<IScanMgrCfg*>(s.detach());
            return S_OK;
        }
        if (iid == IID_IASScannerCfg) {
            {
                // The inner block releases the mutex before the section is created; only the
                // comparison needs it.
                std::lock_guard lock(S().mu);
                // Zero copies are answered as an unbound section, not as a general failure. An
                // SMTP client with a pool of 1 then runs that 1 engine, while 4 copies would make
                // it 4.
                if (S().spamEngineCopies == 0) return cfgerr::kNoBinding;
            }
            ComPtr<ASScannerSection> s;
            ASScannerSection::CreateObject(s.put());
            *out = static_cast<IASScannerCfg*>(s.detach());
            return S_OK;
        }
        // The new section does not start from the values published before, so the caller has to
        // set both the time and the count.
        if (iid == IID_IUpdStatCfg) {
            ComPtr<UpdStatSection> s;
            UpdStatSection::CreateObject(s.put());
            *out = static_cast<IUpdStatCfg*>(s.detach());
            return S_OK;
        }
        // Like the real manager for a subset the configuration does not bind.
        return cfgerr::kNoBinding;
    }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override { return E_NOTIMPL; }
    // Publishes a filled UpdaterStat section; no other kind of section can be committed here.
    HRESULT CommitObject(BSTR, IUnknown* section, FILETIME*) override {
        ComPtr<IUpdStatCfg> stat;
        // A null section or one without IUpdStatCfg fails before anything in S() changes.
        if (!section || FAILED(section->QueryInterface(IID_IUpdStatCfg, stat.put_void())))
            return E_FAIL;
        // The pending values are not part of the interface, so the cast goes to the class itself.
        // It is valid only for sections that RequestObject made.
        auto* u = static_cast<UpdStatSection*>(stat.get());
        // Time, count and commit number change under one lock, so a reader holding the mutex never
        // sees a mix of two commits.
        std::lock_guard lock(S().mu);
        S().dbTime = u->pending.dbTime;
        S().virusCount = u->pending.count;
        ++S().commits;
        return S_OK;
    }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT UnregNotification(DWORD) override { return E_NOTIMPL; }
};

// Writes registrations and their removals to one list in call order, so a test can compare the
// whole sequence, such as "+name" followed by "-name".
class Keeper : public platform::ComObject<Keeper, IScannerRegistration> {
public:
    HRESULT RegisterScanner(IUnknown* scanner, BSTR name) override {
        std::lock_guard lock(S().mu);
        // Recorded before the scanner pointer is checked, so a call with a null scanner also
        // appears in the list although it returns E_POINTER. A null name is recorded as a bare
        // "+".
        S().registrations.push_back(u"+" + std::u16string(name ? name : u""));
        return scanner ? S_OK : E_POINTER;
    }
    HRESULT UnregisterScanner(IUnknown*, BSTR name) override {
        std::lock_guard lock(S().mu);
        S().registrations.push_back(u"-" + std::u16string(name ? name : u""));
        return S_OK;
    }
};

// The entry point through which the scanner manager reaches the other fakes.
class Watchdog : public platform::ComObject<Watchdog, IWatchdog> {
public:
    HRESULT Reserved(DWORD, DWORD) override { return E_NOTIMPL; }
    // Registering and unregistering may go through different Keeper objects; the list still holds
    // both because it is in S().
    HRESULT GetScanKeeper(IUnknown** out) override {
        ComPtr<Keeper> k;
        Keeper::CreateObject(k.put());
        *out = static_cast<IScannerRegistration*>(k.detach());
        return S_OK;
    }
    // Returns a new manager each time, which works because CfgMgr has no state of its own.
    HRESULT GetConfig(IUnknown** out) override {
        ComPtr<CfgMgr> c;
        CfgMgr::CreateObject(c.put());
        *out = static_cast<ICfgMgr*>(c.detach());
        return S_OK;
    }
// These getters leave the output pointer untouched, so a caller has to go by the result code.
#define NOTIMPL_GETTER(n)            \
    HRESULT n(IUnknown**) override { \
        return E_NOTIMPL;            \
    }
    NOTIMPL_GETTER(GetUpdaterFacade)
    NOTIMPL_GETTER(GetServiceLog)
    NOTIMPL_GETTER(GetLogFacade)
    NOTIMPL_GETTER(GetStatMgr)
    NOTIMPL_GETTER(GetReportMgr)
    NOTIMPL_GETTER(GetReportFacade)
    NOTIMPL_GETTER(GetBackup)
    NOTIMPL_GETTER(GetUpdater)
    NOTIMPL_GETTER(GetTasker)
    NOTIMPL_GETTER(GetNotifierFacade)
    NOTIMPL_GETTER(GetNotifier)
    NOTIMPL_GETTER(GetOutbreakPreventer)
    NOTIMPL_GETTER(GetEventBroker)
#undef NOTIMPL_GETTER
    HRESULT NoOp(DWORD) override {
        return S_OK;
    }
};

// Registers the Watchdog class object of this process (kept for the process).
inline HRESULT RegisterWatchdog() {
    ComPtr<platform::ClassFactory<Watchdog>> f;
    HRESULT hr = platform::ClassFactory<Watchdog>::CreateObject(f.put());
    if (FAILED(hr)) return hr;
    DWORD cookie = 0;
    // COM holds its own reference to the factory, so it outlives the local pointer.
    // REGCLS_MULTIPLEUSE lets one registration serve any number of activations, and the two
    // context flags cover both in-process and local-server requests. The cookie is dropped because
    // the class is never revoked.
    return CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(f.get()),
                                 CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                 &cookie);
}

}  // namespace scantest

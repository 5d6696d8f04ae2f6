// Engine connections (one engine host instance each) and the client settings of
// section ScanMgr.
#include <algorithm>
#include <cstring>

#include "enginehost/enginerpc.h"
#include "outsidecfg/asscannercfg.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "scanner/scannercore.h"
#include "scanner/scannerevents.h"

namespace scanner {

namespace {
// Reads a scanning client's pool settings and runs the life of one engine host, from creation to a
// forced end. CScanClientSettings loads lazily: its getters call Load, which reads the section
// once and then serves stored values until Reload or a new Attach. CEngineConnection moves between
// state 0 (no engine) and 1 (started), and CreateEngine, StopEngine and ReloadEngine check that
// state first. Both get their configuration through GetLocalConfigSubset.
constexpr int kLocalHostAttempts = 4;
// More engine copies than this in one process is a setting gone wrong, not a pool.
constexpr DWORD kMaxEngineCopies = 256;

using platform::Bstr;
}  // namespace

// The pointer returned is the one for `iid`, although typed IUnknown, so callers may static_cast
// it to that interface. It carries its own reference, which the caller releases; after a failed
// request `out` is null.
HRESULT GetLocalConfigSubset(ICfgMgr* cfg, BOOL forWrite, REFIID iid, IUnknown** out) {
    if (!cfg || !out) return E_UNEXPECTED;
    *out = nullptr;
    Bstr ns(u"local");
    platform::ComPtr<IUnknown> obj;
    FILETIME stamp{};
    HRESULT hr = cfg->RequestObject(ns.get(), iid, forWrite, obj.put(), &stamp);
    if (FAILED(hr)) return hr;
    if (!obj) return E_FAIL;
    return obj->QueryInterface(iid, reinterpret_cast<void**>(out));
}

HRESULT CCfgMgrRef::Attach(ICfgMgr* cfg) {
    m_cfg = platform::ComPtr<ICfgMgr>(cfg);
    // Forces the next Load to read from the new manager instead of keeping values from the old
    // one.
    m_loaded = false;
    m_attached = true;
    return S_OK;
}

HRESULT CCfgMgrRef::AttachUnknown(IUnknown* unk) {
    if (!unk) return E_NOINTERFACE;
    platform::ComPtr<ICfgMgr> cfg;
    if (FAILED(unk->QueryInterface(IID_ICfgMgr, cfg.put_void()))) return E_NOINTERFACE;
    return Attach(cfg.get());
}

// Sets defaults only and reads nothing: no in-process engines, two out of process. The first
// getter call triggers the read.
HRESULT CScanClientSettings::Init(ICfgMgr* cfg, const std::u16string& clientName) {
    Attach(cfg);
    m_name = clientName;
    m_queue = kDefaultQueue;
    m_inProc = 0;
    m_outProc = 2;
    m_engineDll.clear();
    return S_OK;
}

void CScanClientSettings::Load() {
    if (m_loaded) return;
    m_loaded = true;  // a failed read keeps the defaults until the next Reload
    platform::ComPtr<IUnknown> unk;
    if (FAILED(GetLocalConfigSubset(m_cfg.get(), FALSE, IID_IScanMgrCfg, unk.put()))) return;
    auto* section = static_cast<IScanMgrCfg*>(unk.get());
    DWORD queue = 0;
    m_queue = SUCCEEDED(section->getTaskQueue(&queue)) ? queue : kDefaultQueue;
    DWORD count = 0;
    ClientEngineT* records = nullptr;
    if (SUCCEEDED(section->getClientEngines(&count, &records))) {
        for (DWORD i = 0; i < count; ++i) {
            const ClientEngineT& r = records[i];
            std::u16string name = r.Name ? std::u16string(r.Name, SysStringLen(r.Name)) : u"";
            // The loop does not stop at a match, so with two records of the same name the later
            // one wins. Without a match the counts and the DLL name keep their present values.
            if (name != m_name) continue;  // exact, case-sensitive
            m_inProc = r.InProcCount;
            m_outProc = r.OutProcCount;
            m_engineDll =
                r.EngineDll ? std::u16string(r.EngineDll, SysStringLen(r.EngineDll)) : u"";
        }
        FreeClientEngines(records, count);
    }
    // Runs after the loop because it corrects the count found there. A pool of 0 is left alone, so
    // the anti-spam setting cannot switch in-process engines on.
    if (m_name == kSmtpClientName && m_inProc > 0) m_inProc = SpamEngineCopies(m_inProc);
}

// The anti-spam page sets the number of engine copies in the anti-spam scanner's
// section and the SMTP client's pool to the same value; a configuration that lets the
// two disagree (one written by hand) is settled by the copies, the number the
// administrator is shown.
DWORD CScanClientSettings::SpamEngineCopies(DWORD poolCount) {
    platform::ComPtr<IUnknown> unk;
    if (FAILED(GetLocalConfigSubset(m_cfg.get(), FALSE, IID_IASScannerCfg, unk.put())))
        return poolCount;
    DWORD copies = 0;
    if (FAILED(static_cast<IASScannerCfg*>(unk.get())->getEngineNumber(&copies)) || copies == 0)
        return poolCount;
    // With a pool of 4, a setting of 6 gives 6, 1000 gives 256, and 0 or a failed read gives 4.
    return std::min(copies, kMaxEngineCopies);
}

// A getter called after this runs Load against a null manager, which fails, so the zeros stay
// until the next Init.
void CScanClientSettings::Reset() {
    Detach();
    m_name.clear();
    m_queue = m_inProc = m_outProc = 0;
    m_engineDll.clear();
}

// The host, process handle and state are left at their defaults, so a copy starts in state 0 and
// the handle is never closed by two owners.
CEngineConnection::CEngineConnection(const CEngineConnection& o)
    : inProc(o.inProc), setName(o.setName), engineDll(o.engineDll), cfg(o.cfg) {}

CEngineConnection::~CEngineConnection() {
    m_host.reset();
    m_scan.reset();
    if (m_process) CloseHandle(m_process);
}

// Builds the engine in locals and moves them into the members only once START is accepted, so a
// failure leaves the state at 0 and the call can be repeated. The host gets its name, DLL and
// subset before START. A local host is tried at most 4 times, the first call plus attempts 1 to 3;
// an in-process one once.
HRESULT CEngineConnection::CreateEngine() {
    ReportEventNoArgs(ev::kCreateEngine);
    if (m_state != 0) {
        ReportEventWithInt(ev::kAlreadyStarted, E_UNEXPECTED);
        return E_UNEXPECTED;
    }
    platform::ComPtr<IUnknown> unk;
    HRESULT hr = CoCreateInstance(inProc ? CLSID_EngineHostInProc : CLSID_EngineHostLocal, nullptr,
                                  inProc ? CLSCTX_INPROC_SERVER : CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                  unk.put_void());
    // A local-server host serves one object per process; a creation that raced with
    // another client for the same fresh process is refused and simply starts another.
    for (int attempt = 1; !inProc && FAILED(hr) && attempt < kLocalHostAttempts; ++attempt)
        hr = CoCreateInstance(CLSID_EngineHostLocal, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                              unk.put_void());
    if (FAILED(hr) || !unk) {
        ReportEventNoArgs(ev::kHostNotCreated);
        return E_FAIL;
    }
    platform::ComPtr<IEngineHost> host;
    platform::ComPtr<IEngineScan> scan;
    if (FAILED(unk.As(&host)) || FAILED(unk.As(&scan))) return E_NOINTERFACE;
    DWORD pid = 0;
    HANDLE process = nullptr;
    // An in-process host keeps pid 0 and a null handle, which later tells TerminateEngineProcess
    // that there is no process to end.
    if (!inProc) {
        platform::ComPtr<IEngineProcess> proc;
        if (FAILED(unk.As(&proc))) return E_NOINTERFACE;
        hr = proc->GetProcessId(&pid);
        if (FAILED(hr)) return hr;
        // Pin the process now, while it certainly is the engine host we talk to.
        process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    }
    // The ComPtr locals release themselves, but the process handle is raw, so every failure from
    // here on must return through this. The result is E_FAIL whatever is passed in; the detail
    // goes into the event reported before.
    auto fail = [&](HRESULT) {
        if (process) CloseHandle(process);
        return E_FAIL;
    };
    {
        Bstr name(u"SETNAME"), value(setName);
        if (FAILED(host->SetProperty(name.get(), value.get()))) {
            ev::ReportText(ev::kSetNameRefused, setName.c_str());
            return fail(E_FAIL);
        }
    }
    {
        Bstr name(u"ENGINEDll"), value(engineDll);
        if (FAILED(host->SetProperty(name.get(), value.get()))) {
            ev::ReportText(ev::kEngineDllRefused, engineDll.c_str());
            return fail(E_FAIL);
        }
        ev::ReportText(ev::kEngineDllSet, engineDll.c_str());
    }
    DWORD count = 0;
    DWORD* ids = nullptr;
    hr = host->GetSubsets(&count, &ids);
    if (FAILED(hr) || count == 0 || !ids) {
        // A call that succeeds with an empty list is reported as E_FAIL, since its own code would
        // read as success.
        ReportEventWithInt(ev::kNoSubsets, FAILED(hr) ? hr : E_FAIL);
        CoTaskMemFree(ids);
        return fail(E_FAIL);
    }
    // Only the first subset is configured. Its id is copied out before the array is freed.
    DWORD subsetId = ids[0];
    CoTaskMemFree(ids);
    platform::ComPtr<IUnknown> sectionUnk;
    hr = GetLocalConfigSubset(cfg.get(), FALSE, IID_IScanMgrCfg, sectionUnk.put());
    if (FAILED(hr)) {
        ReportEventWithInt(ev::kNoSection, hr);
        return fail(E_FAIL);
    }
    platform::ComPtr<IUnknown> subset;
    {
        Bstr set(setName);
        hr = static_cast<IScanMgrCfg*>(sectionUnk.get())
                 ->getEngineSubset(subsetId, set.get(), subset.put());
    }
    if (FAILED(hr)) {
        ReportEventWithInt(ev::kNoEngineSubset, hr);
        return fail(E_FAIL);
    }
    hr = host->SetSubset(subsetId, subset.get());
    if (FAILED(hr)) {
        ReportEventWithInt(ev::kSubsetRefused, hr);
        return fail(E_FAIL);
    }
    {
        Bstr name(u"START"), value(u"");
        hr = host->SetProperty(name.get(), value.get());
        if (FAILED(hr)) {
            ReportEventWithInt(ev::kStartRefused, hr);
            host->Stop();
            return fail(E_FAIL);
        }
    }
    m_host = std::move(host);
    m_scan = std::move(scan);
    m_pid = pid;
    // StopEngine keeps the old process handle, so a restart replaces it here; without this close
    // each restart would leak one.
    if (m_process) CloseHandle(m_process);
    m_process = process;
    m_state = 1;
    ReportEventNoArgs(ev::kEngineStarted);
    return S_OK;
}

// Stopping an engine that is not started succeeds and changes nothing. The process handle stays
// open, so TerminateEngineProcess still works afterwards.
HRESULT CEngineConnection::StopEngine() {
    ReportEventNoArgs(ev::kStopEngine);
    if (m_state == 1) {
        m_host->Stop();
        m_host.reset();
        m_scan.reset();
        m_state = 0;
    } else if (m_state != 0) {
        return E_UNEXPECTED;
    }
    ReportEventNoArgs(ev::kEngineStopped);
    return S_OK;
}

HRESULT CEngineConnection::ReloadEngine() {
    // In any other state `m_host` is null and must not be called.
    if (m_state != 1) return E_UNEXPECTED;
    return FAILED(m_host->Reload()) ? E_FAIL : S_OK;
}

void CEngineConnection::TerminateEngineProcess() {
    // An in-process engine host has no process of its own (no handle): nothing to end.
    if (!m_process) return;
    // The state is not touched: after this a started connection still needs StopEngine before
    // CreateEngine accepts it again.
    TerminateProcess(m_process, 0xFFFFFFF6);
    // TerminateProcess returns before the process is gone, so this waits for the exit, 10 seconds
    // at most.
    WaitForSingleObject(m_process, 10000);
    CloseHandle(m_process);
    // Keeps the destructor and the next CreateEngine from closing the handle a second time.
    m_process = nullptr;
}

}  // namespace scanner

// Test doubles for the log client's tests: a logger section, a configuration manager
// that hands it out (or fails on request), a Watchdog that gives both, and receivers
// for the forwarding and service sinks that record what reaches them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/cfgmgr.h"
#include "logging/logagent.h"
#include "logging/logiface.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"

namespace logtest {

using TraceCfgView = ITraceCfg;

// The values of one logger section travel from a test into the log client through these classes.
// FakeCfgMgr keeps the current set, copies it under its lock for each request and wraps the copy
// in a new FakeTraceCfg, whose getters hand it out. FakeWatchdog, once registered as a class
// object, gives out the manager and the log object stored in WatchdogParts, so a test sets those
// first. In the other direction RecordingReport copies each reported event into its own list,
// which the test reads afterwards.
struct TraceValues {
    int fileCount = 0;
    int lifeSpan = 0;
    std::u16string path;
    std::vector<FilteringRule> rules;
    bool failFilterSettings = false;
};

class FakeTraceCfg : public platform::ComObject<FakeTraceCfg, TraceCfgView> {
public:
    // The values are fixed here and the setters answer E_NOTIMPL, so a section does not change
    // once it is handed out. Without an argument it has zero counts, an empty path and no rules.
    explicit FakeTraceCfg(TraceValues v = {}) : m_values(std::move(v)) {}
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT setLogPath(BSTR) override { return E_NOTIMPL; }
    // The caller gets a new BSTR and frees it. An empty path comes out as an empty string, not as
    // null.
    HRESULT getLogPath(BSTR* path) override {
        if (!path) return E_INVALIDARG;
        *path = SysAllocString(m_values.path.c_str());
        return S_OK;
    }
    HRESULT getLogFileSettings(INT* count, INT* life) override {
        if (!count || !life) return E_INVALIDARG;
        *count = m_values.fileCount;
        *life = m_values.lifeSpan;
        return S_OK;
    }
    HRESULT setLogFileSettings(INT, INT) override { return E_NOTIMPL; }
    // The rules are copied into a block from CoTaskMemAlloc, which becomes the caller's and may
    // outlive this object. With no rules the count is 0 and the loop writes nothing.
    HRESULT getLogFilterSettings(UINT* count, FilteringRule** rules) override {
        if (!count || !rules) return E_INVALIDARG;
        // This fails before either output is written, while the path and the file settings can
        // still be read. That gives a section that is only partly readable.
        if (m_values.failFilterSettings) return E_FAIL;
        *count = UINT(m_values.rules.size());
        *rules = static_cast<FilteringRule*>(
            CoTaskMemAlloc(m_values.rules.size() * sizeof(FilteringRule)));
        for (std::size_t i = 0; i < m_values.rules.size(); ++i) (*rules)[i] = m_values.rules[i];
        return S_OK;
    }
    HRESULT setLogFilterSettings(DWORD, FilteringRule*) override { return E_NOTIMPL; }

private:
    TraceValues m_values;
};

// Hands out a fresh section made from the current values on every request.
class FakeCfgMgr : public platform::ComObject<FakeCfgMgr, ICfgMgr> {
public:
    // Affects later requests only: a section handed out earlier holds its own copy.
    void Set(TraceValues v) {
        std::lock_guard l(m_lock);
        m_values = std::move(v);
    }
    // The number of coming requests that fail. Each failure takes one off, so a value of 1 fails
    // one request and the next is answered normally.
    std::atomic<int> failNext{0};
    // Counts every request on entry, the refused ones too.
    std::atomic<int> requests{0};
    // When set, called under the lock before each request to bring the values up to date
    // (a section kept outside the process).
    std::function<void(TraceValues&)> refresh;

    // On success the caller owns the reference to the new section; on failure the output is null.
    HRESULT RequestObject(BSTR ns, REFIID subset, BOOL, IUnknown** section, FILETIME*) override {
        ++requests;
        *section = nullptr;
        // Comes before the check of the arguments, so a request with a wrong namespace also uses
        // up a pending failure.
        if (failNext > 0) {
            --failNext;
            return E_FAIL;
        }
        if (!ns || std::u16string(ns) != u"local" || subset != IID_ITraceCfg) return E_INVALIDARG;
        TraceValues v;
        {
            // The lock covers the refresh and the copy, so a request sees one consistent set even
            // if Set is called from another thread. The refresh function must not call Set on this
            // manager, because the mutex is not recursive and the thread would wait for itself.
            std::lock_guard l(m_lock);
            if (refresh) refresh(m_values);
            v = m_values;
        }
        FakeTraceCfg* p = nullptr;
        HRESULT hr = FakeTraceCfg::CreateObject(&p, v);
        if (FAILED(hr)) return hr;
        *section = static_cast<TraceCfgView*>(p);
        // The reference that came with the new object passes to the caller, so nothing is released
        // here.
        return S_OK;
    }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override { return E_NOTIMPL; }
    HRESULT CommitObject(BSTR, IUnknown*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT UnregNotification(DWORD) override { return E_NOTIMPL; }

private:
    std::mutex m_lock;
    TraceValues m_values;
};

// Owns copies of all it shows, so it stays valid after the reporter frees its arguments. hadArgs
// tells a null argument pointer from an empty VARIANT, since args is empty in both cases; a null
// source becomes empty text.
struct ReportedEvent {
    DWORD id;
    FILETIME time;
    std::vector<std::u16string> args;
    bool hadArgs;
    std::u16string source;
};

// An ILogEventReport that records events
// and answers with a chosen result.
class RecordingReport : public platform::ComObject<RecordingReport, ILogEventReport> {
public:
    std::mutex m;
    std::vector<ReportedEvent> events;
    // Atomic, so that a test can change the answer while another thread reports.
    std::atomic<HRESULT> answer{S_OK};

    // The event is recorded before the answer is given, so one that is refused with a failure code
    // is in the list as well.
    HRESULT ReportEvent(DWORD id, DWORD lo, DWORD hi, VARIANT* args, BSTR source) override {
        ReportedEvent e{id, FILETIME{lo, hi}, {}, args != nullptr, source ? source : u""};
        if (args && args->vt == (VT_ARRAY | VT_BSTR)) {
            // The upper bound starts below the lower one, so the loop does nothing if the bounds
            // cannot be read.
            LONG lb = 0, ub = -1;
            SafeArrayGetLBound(args->parray, 1, &lb);
            SafeArrayGetUBound(args->parray, 1, &ub);
            // The upper bound is inclusive: bounds 0 and 1 give two strings.
            for (LONG i = lb; i <= ub; ++i) {
                BSTR s = nullptr;
                // SafeArrayGetElement returns a copy of the string, which has to be freed once its
                // text is taken.
                SafeArrayGetElement(args->parray, &i, &s);
                e.args.emplace_back(s ? s : u"");
                SysFreeString(s);
            }
        }
        std::lock_guard l(m);
        events.push_back(std::move(e));
        return answer.load();
    }
    // Takes the lock because events may still be arriving on another thread.
    std::size_t Count() {
        std::lock_guard l(m);
        return events.size();
    }
};

}  // namespace logtest

namespace logtest {

// What the fake Watchdog hands out; set by the test before the log client starts.
struct WatchdogParts {
    // Static because the class factory creates the FakeWatchdog itself, which leaves a test no way
    // to pass anything to its constructor.
    static inline platform::ComPtr<ICfgMgr> cfg;
    static inline platform::ComPtr<ILogEventReport> log;
};

// Only the configuration manager and the service log can be had from it; the other getters answer
// E_FAIL with a null pointer.
class FakeWatchdog : public platform::ComObject<FakeWatchdog, IWatchdog> {
public:
    HRESULT Reserved(DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT GetScanKeeper(IUnknown** out) override { return Give(nullptr, out); }
    HRESULT GetConfig(IUnknown** out) override { return Give(WatchdogParts::cfg.get(), out); }
    HRESULT GetUpdaterFacade(IUnknown** out) override { return Give(nullptr, out); }
    HRESULT GetServiceLog(IUnknown** out) override { return Give(WatchdogParts::log.get(), out); }
    HRESULT GetLogFacade(IUnknown** out) override { return Give(nullptr, out); }
    HRESULT GetStatMgr(IUnknown** out) override { return Give(nullptr, out); }
    HRESULT GetReportMgr(IUnknown** out) override { return Give(nullptr, out); }
    HRESULT GetReportFacade(IUnknown** out) override { return Give(nullptr, out); }
    HRESULT GetBackup(IUnknown** out) override { return Give(nullptr, out); }
    HRESULT GetUpdater(IUnknown** out) override { return Give(nullptr, out); }
    HRESULT GetTasker(IUnknown** out) override { return Give(nullptr, out); }
    HRESULT GetNotifierFacade(IUnknown** out) override { return Give(nullptr, out); }
    HRESULT GetNotifier(IUnknown** out) override { return Give(nullptr, out); }
    HRESULT GetOutbreakPreventer(IUnknown** out) override { return Give(nullptr, out); }
    HRESULT GetEventBroker(IUnknown** out) override { return Give(nullptr, out); }
    HRESULT NoOp(DWORD) override { return S_OK; }

private:
    // Adds a reference for the caller, while WatchdogParts keeps its own. A part that was not set
    // is reported as E_FAIL, the same as one this fake does not offer.
    static HRESULT Give(IUnknown* p, IUnknown** out) {
        if (!out) return E_POINTER;
        *out = p;
        if (!p) return E_FAIL;
        p->AddRef();
        return S_OK;
    }
};

// Registers the fake as this process's Watchdog class; returns the cookie (0 on failure).
inline DWORD RegisterFakeWatchdog() {
    platform::ClassFactory<FakeWatchdog>* f = nullptr;
    if (FAILED(platform::ClassFactory<FakeWatchdog>::CreateObject(&f))) return 0;
    DWORD cookie = 0;
    // Multiple use lets the one factory answer repeated requests for the class until the cookie is
    // revoked.
    CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(f),
                          CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    // The registration holds its own reference to the factory, so the local one can go.
    f->Release();
    return cookie;
}

}  // namespace logtest

// Test doubles for the service's tests: a notifier that records what it is asked
// to send, a configuration manager that hands out an "Outbreak" section with
// chosen trigger records (or fails), and a task manager that records its calls.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "config/cfgmgr.h"
#include "outsidecfg/outbreakcfg.h"
#include "platform/comobj.h"
#include "service/components.h"

namespace svctest {

// One recorded Notify call. The strings are copies, so they outlast the BSTRs of the caller, which
// may free them as soon as Notify returns.
struct Sent {
    DWORD channel;
    std::u16string from, to, subject, body;
};

// Takes the length from the BSTR, so embedded null characters survive. A null BSTR becomes
// "<null>", which lets a test tell it from an empty one.
inline std::u16string S(BSTR b) {
    return b ? std::u16string(b, SysStringLen(b)) : u"<null>";
}

class FakeNotifier : public platform::ComObject<FakeNotifier, INotifier> {
public:
    HRESULT Init(IUnknown* cfg) override {
        // Counted before the argument check, so a failed Init counts as well.
        inits++;
        return cfg ? S_OK : E_POINTER;
    }
    HRESULT Term() override {
        terms++;
        return S_OK;
    }
    HRESULT Notify(DWORD channel, BSTR from, BSTR to, BSTR subject, BSTR body) override {
        // The outbreak preventer's timer thread may call Notify while the test thread reads the
        // list, so both sides take the lock.
        std::lock_guard lock(mu);
        sent.push_back({channel, S(from), S(to), S(subject), S(body)});
        return answer;
    }
    // Returns a copy, so the caller can index it without the lock, but a copy taken earlier does
    // not show later messages.
    std::vector<Sent> Sent_() {
        std::lock_guard lock(mu);
        return sent;
    }
    std::mutex mu;
    std::vector<Sent> sent;
    // What Notify returns. Setting a failure does not stop the call from being recorded.
    HRESULT answer = S_OK;
    int inits = 0, terms = 0;
};

// Records which tasks are run and how often it is started and stopped. Nothing here is locked, so
// read the fields only when no other thread can be calling it.
class FakeTasker : public platform::ComObject<FakeTasker, ITasker> {
public:
    HRESULT Start() override {
        starts++;
        return startAnswer;
    }
    HRESULT Stop() override {
        stops++;
        return S_OK;
    }
    HRESULT CreateTask(ITaskItem**) override { return E_NOTIMPL; }
    HRESULT AddTask(ITaskItem*) override { return E_NOTIMPL; }
    HRESULT RemoveTask(GUID) override { return E_NOTIMPL; }
    HRESULT RunTaskNow(GUID id) override {
        // Accepts any id, known or not, and keeps the order of the calls.
        ran.push_back(id);
        return S_OK;
    }
    HRESULT UpdateTask(GUID, ITaskItem*) override { return E_NOTIMPL; }
    std::vector<GUID> ran;
    HRESULT startAnswer = S_OK;
    int starts = 0, stops = 0;
};

// One trigger record, owned strings included.
struct TriggerSpec {
    // The defaults describe an enabled trigger of type 1 that needs 3 events within 60 seconds and
    // writes to the event log only. Tests change just the fields they are about.
    DWORD type = 1;
    DWORD enabled = 1;
    DWORD occurences = 3;
    DWORD period = 60;
    DWORD periodType = 1;
    // The macros are filled in when a message is sent. A counting trigger has no single name to
    // report, so %VIRUS_NAME% becomes empty and this gives "Outbreak  x3" with two spaces.
    std::u16string subj = u"Outbreak %VIRUS_NAME% x%OCCURRENCE_NUMBER%";
    std::u16string body = u"%OCCURRENCE_NUMBER% in %PERIOD_LENGTH% %PERIOD_TYPE%";
    DWORD email = 0;
    std::u16string emailTo, emailCc;
    DWORD netsend = 0;
    std::u16string netsendTo;
    DWORD evtlog = 1;
};

// Only GetTriggers does any work; the IDispatch methods and the editing calls answer E_NOTIMPL.
class FakeOutbreakSection : public platform::ComObject<FakeOutbreakSection, IOutbreakCfg> {
public:
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT AddTrigger(OutbreakTriggerT) override { return E_NOTIMPL; }
    HRESULT RemoveTrigger(GUID) override { return E_NOTIMPL; }
    HRESULT UpdateTrigger(GUID, OutbreakTriggerT) override { return E_NOTIMPL; }
    // Builds a new array with newly allocated strings on each call. By the COM rule for out
    // parameters the caller owns both, and frees each string as well as the array.
    HRESULT GetTriggers(DWORD* count, OutbreakTriggerT** out) override {
        *count = DWORD(specs.size());
        // With no triggers it still allocates room for one record, so the caller gets a count of 0
        // with a real block to free.
        auto* a = static_cast<OutbreakTriggerT*>(
            CoTaskMemAlloc(sizeof(OutbreakTriggerT) * (specs.empty() ? 1 : specs.size())));
        for (std::size_t i = 0; i < specs.size(); ++i) {
            const TriggerSpec& t = specs[i];
            // The initialisers go by position, so their order must follow the fields of
            // OutbreakTriggerT; neighbouring DWORDs could be swapped without a compile error.
            a[i] = OutbreakTriggerT{GUID{},
                                    t.type,
                                    SysAllocString(u"n"),
                                    SysAllocString(u"d"),
                                    t.enabled,
                                    t.occurences,
                                    t.period,
                                    t.periodType,
                                    SysAllocString(t.subj.c_str()),
                                    SysAllocString(t.body.c_str()),
                                    t.email,
                                    SysAllocString(t.emailTo.c_str()),
                                    SysAllocString(t.emailCc.c_str()),
                                    t.netsend,
                                    SysAllocString(t.netsendTo.c_str()),
                                    t.evtlog};
        }
        *out = a;
        return S_OK;
    }
    std::vector<TriggerSpec> specs;
};

class FakeCfgMgr : public platform::ComObject<FakeCfgMgr, ICfgMgr, ICfgMgrControl> {
public:
    // A fresh manager offers one infected-objects trigger.
    FakeCfgMgr() { specs.push_back(TriggerSpec{}); }
    // Takes only a VARIANT holding a BSTR, and keeps a copy of the path for the test to compare.
    HRESULT Initialize(VARIANT* path) override {
        if (!path || path->vt != VT_BSTR) return E_INVALIDARG;
        initializedWith = S(path->bstrVal);
        return S_OK;
    }
    HRESULT Shutdown(BOOL, BOOL* flushed) override {
        shutdowns++;
        if (flushed) *flushed = TRUE;
        return S_OK;
    }
    std::u16string initializedWith;
    int shutdowns = 0;
    // Serves one section only, the outbreak settings under "local"; any other request fails. The
    // new section's one reference passes to the caller.
    HRESULT RequestObject(BSTR ns, REFIID subset, BOOL, IUnknown** section, FILETIME*) override {
        requests++;
        if (fail || subset != IID_IOutbreakCfg || S(ns) != u"local") return E_FAIL;
        FakeOutbreakSection* s = nullptr;
        FakeOutbreakSection::CreateObject(&s);
        // The section gets a copy, so a change to specs is seen at the next request, such as a
        // Reload, and not by sections already handed out.
        s->specs = specs;
        *section = static_cast<IOutbreakCfg*>(s);
        return S_OK;
    }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override { return E_NOTIMPL; }
    HRESULT CommitObject(BSTR, IUnknown*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT UnregNotification(DWORD) override { return E_NOTIMPL; }
    std::vector<TriggerSpec> specs;
    // Makes RequestObject fail until it is cleared. Failed requests still count in requests.
    bool fail = false;
    int requests = 0;
};

// CreateObject hands back one reference, and passing false makes the ComPtr take it over without
// adding another. With an extra reference the object would never be freed.
template <class T>
platform::ComPtr<T> Make() {
    T* p = nullptr;
    T::CreateObject(&p);
    return platform::ComPtr<T>(p, false);
}

}  // namespace svctest

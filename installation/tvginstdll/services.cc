// Service control for the custom actions, over the supervisor's service database:
// stopping a service with its running dependents and recording what was stopped, in
// the order to start them again; starting such a list; waiting for a state with the
// service's own wait hint and a budget.
#include <chrono>
#include <thread>

#include "msihelpers.h"
#include "platform/text.h"

namespace tvginst {

namespace {

// Owns one service or manager handle and closes it at scope end; null is allowed and means the
// open failed. Copying is deleted because two owners would close the same handle twice.
struct Sc {
    SC_HANDLE h = nullptr;
    explicit Sc(SC_HANDLE x) : h(x) {}
    ~Sc() {
        if (h) CloseServiceHandle(h);
    }
    Sc(const Sc&) = delete;
    Sc& operator=(const Sc&) = delete;
};

// Must run straight after the failing call, before another call replaces the thread's error code.
// A code of 0 becomes ERROR_GEN_FAILURE, so a failed call is not reported as success; code 5
// becomes 0x80070005.
HRESULT LastError() {
    return Converted(LONG(GetLastError() ? GetLastError() : ERROR_GEN_FAILURE));
}

HRESULT CheckName(LPCWSTR name) {
    if (!name) return E_POINTER;
    if (!*name) return E_INVALIDARG;
    return S_OK;
}

// A service's configuration: display name and dependencies.
HRESULT Config(SC_HANDLE service, std::u16string* display, std::vector<std::u16string>* deps) {
    DWORD needed = 0;
    // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
    // which delivers the needed size. Any other outcome counts as failure.
    if (QueryServiceConfigW(service, nullptr, 0, &needed) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return LastError();
    // 64-bit elements give the structure the alignment its pointers need. The division is rounded
    // up by the extra element: 100 bytes needed gives 13 elements, or 104 bytes. The strings lie
    // inside this buffer, so they are copied out before it goes.
    std::vector<std::uint64_t> buffer(needed / 8 + 1);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, cfg, DWORD(buffer.size() * 8), &needed)) return LastError();
    if (display) *display = cfg->lpDisplayName ? cfg->lpDisplayName : u"";
    if (deps) {
        deps->clear();
        // The dependencies are strings laid end to end, closed by an empty one. For "A\0B\0\0" the
        // step is 2 characters each time, and the loop stops at the final terminator.
        for (const WCHAR* p = cfg->lpDependencies; p && *p; p += std::u16string_view(p).size() + 1)
            deps->emplace_back(p);
    }
    return S_OK;
}

// By key name, or else by display name.
SC_HANDLE OpenByName(SC_HANDLE manager, LPCWSTR name, DWORD access) {
    if (SC_HANDLE s = OpenServiceW(manager, name, access)) return s;
    // Only an unknown key name starts the search by display name; another error, such as denied
    // access, goes back to the caller unchanged.
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return nullptr;
    for (const auto& key : platform::svc::ServiceNames()) {
        Sc s(OpenServiceW(manager, key.c_str(), SERVICE_QUERY_CONFIG));
        std::u16string display;
        if (s.h && SUCCEEDED(Config(s.h, &display, nullptr)) &&
            platform::EqualsNoCase(display, name))
            return OpenServiceW(manager, key.c_str(), access);
    }
    // The queries in the loop have overwritten the error code, so it is set again for the caller's
    // LastError.
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
}

// Turns a display name into the key name, which is the form dependency lists use. A name that
// opens directly is returned as given, and so is one that matches nothing, leaving the error to
// the caller's own open.
std::u16string KeyName(SC_HANDLE manager, LPCWSTR name) {
    if (Sc s(OpenServiceW(manager, name, SERVICE_QUERY_STATUS)); s.h) return name;
    for (const auto& key : platform::svc::ServiceNames()) {
        Sc s(OpenServiceW(manager, key.c_str(), SERVICE_QUERY_CONFIG));
        std::u16string display;
        if (s.h && SUCCEEDED(Config(s.h, &display, nullptr)) &&
            platform::EqualsNoCase(display, name))
            return key;
    }
    return name;
}

}  // namespace

// One set for the whole process, filled by StopServiceByName with key names. It is allocated once
// and not destroyed, so it stays usable while other statics are torn down at exit.
std::set<std::u16string>& StoppedThisRun() {
    static auto* s = new std::set<std::u16string>();
    return *s;
}

// Keeps the order and drops empty parts: "a;;b;" gives "a" and "b". The loop also runs with at
// equal to the size, where it finds an empty part and ends.
std::vector<std::u16string> SplitServiceList(std::u16string_view list) {
    std::vector<std::u16string> out;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t end = list.find(u';', at);
        if (end == std::u16string_view::npos) end = list.size();
        if (end > at) out.emplace_back(list.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// "A" put before "B;C" gives "A;B;C"; an empty list becomes just the name, without a separator.
// Duplicates are not filtered.
void PrependServiceToList(std::u16string* list, std::u16string_view name) {
    *list = list->empty() ? std::u16string(name) : std::u16string(name) + u";" + *list;
}

HRESULT OpenLocalServiceCheck(LPCWSTR name) {
    if (HRESULT hr = CheckName(name); FAILED(hr)) return hr;
    Sc m(OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_CONNECT));
    if (!m.h) return LastError();
    Sc s(OpenByName(m.h, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    return s.h ? S_OK : LastError();
}

// Anything but SERVICE_STOPPED counts as active, so starting, stopping and paused services give 1.
// Both 0 and 1 are success codes: test with FAILED first, then compare the value.
HRESULT IsServiceActive(LPCWSTR name) {
    if (HRESULT hr = CheckName(name); FAILED(hr)) return hr;
    Sc m(OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_CONNECT));
    if (!m.h) return LastError();
    Sc s(OpenByName(m.h, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!s.h) return LastError();
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(s.h, &st)) return LastError();
    return st.dwCurrentState == SERVICE_STOPPED ? 0 : 1;
}

HRESULT GetServiceDisplayName(LPCWSTR name, std::u16string* out) {
    if (HRESULT hr = CheckName(name); FAILED(hr)) return hr;
    Sc m(OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_CONNECT));
    if (!m.h) return LastError();
    Sc s(OpenByName(m.h, name, SERVICE_QUERY_CONFIG));
    if (!s.h) return LastError();
    return Config(s.h, out, nullptr);
}

// Finds direct dependents by reading the dependency list of every service, since that relation is
// stored with the dependent. Services that cannot be opened or queried are left out without an
// error.
HRESULT EnumActiveDependents(LPCWSTR name, std::vector<std::u16string>* keys,
                             std::vector<std::u16string>* displayNames) {
    keys->clear();
    if (displayNames) displayNames->clear();
    Sc m(OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_CONNECT));
    if (!m.h) return LastError();
    std::u16string key = KeyName(m.h, name);
    for (const auto& other : platform::svc::ServiceNames()) {
        Sc s(OpenServiceW(m.h, other.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
        if (!s.h) continue;
        std::u16string display;
        std::vector<std::u16string> deps;
        if (FAILED(Config(s.h, &display, &deps))) continue;
        bool depends = false;
        for (const auto& d : deps) depends = depends || platform::EqualsNoCase(d, key);
        SERVICE_STATUS st{};
        if (!depends || !QueryServiceStatus(s.h, &st) || st.dwCurrentState == SERVICE_STOPPED)
            continue;
        // Both lists grow together, so one index names the same service in each; StopServiceByName
        // relies on this for its failure records.
        keys->push_back(other);
        if (displayNames) displayNames->push_back(display);
    }
    return S_OK;
}

// Polls until the state is reached. The budget is in milliseconds and counts only the sleeps: 0
// checks once, 0xFFFFFFFF sets no limit. With 2500 and no wait hint the sleeps are 1000, 1000 and
// 500, followed by a last check.
HRESULT WaitForServiceState(SC_HANDLE service, DWORD state, DWORD budget) {
    if (!service) return E_INVALIDARG;
    bool first = true;
    SERVICE_STATUS last{};
    for (;;) {
        SERVICE_STATUS st{};
        if (!QueryServiceStatus(service, &st)) return LastError();
        if (st.dwCurrentState == state) return S_OK;
        if (budget == 0) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        // A checkpoint that falls while the state stays the same ends the wait early as a timeout.
        // An unchanged checkpoint is tolerated; the first round has nothing to compare with.
        if (!first && st.dwCurrentState == last.dwCurrentState &&
            st.dwCheckPoint < last.dwCheckPoint)
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        first = false;
        last = st;
        // A tenth of the service's hint, held between 1 and 2 seconds: a hint of 15000 gives 1500,
        // 0 gives 1000, 30000 gives 2000.
        DWORD sleep = std::clamp<DWORD>(st.dwWaitHint / 10, 1000, 2000);
        if (budget != 0xFFFFFFFF) sleep = std::min(sleep, budget);
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
        if (budget != 0xFFFFFFFF) budget -= sleep;
    }
}

HRESULT StartServiceByName(LPCWSTR name, DWORD budget) {
    if (HRESULT hr = CheckName(name); FAILED(hr)) return hr;
    Sc m(OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_CONNECT));
    if (!m.h) return LastError();
    Sc s(OpenByName(m.h, name, SERVICE_START | SERVICE_QUERY_STATUS));
    if (!s.h) return LastError();
    if (!StartServiceW(s.h, 0, nullptr)) {
        // A service already running is success, returned without waiting.
        if (GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) return S_OK;
        return LastError();
    }
    return WaitForServiceState(s.h, SERVICE_RUNNING, budget);
}

// With a policy, active dependents are stopped before the service itself; without one, only the
// service is. Stopped services go to the front of stoppedList: if web depends on db, web is
// recorded first, then db, giving "db;web", which starts db before web.
HRESULT StopServiceByName(LPCWSTR name, DWORD budget, StopPolicy* policy,
                          std::u16string* stoppedList) {
    if (HRESULT hr = CheckName(name); FAILED(hr)) return hr;
    Sc m(OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_CONNECT));
    if (!m.h) return LastError();
    // Records use the key name even when the caller passed a display name, and dependents are
    // found by it.
    std::u16string key = KeyName(m.h, name);
    Sc s(OpenByName(m.h, name, SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!s.h) return LastError();
    std::u16string display;
    Config(s.h, &display, nullptr);
    if (policy) {
        if (policy->failures) policy->failures->clear();
        std::vector<std::u16string> keys, names;
        HRESULT hr = EnumActiveDependents(key.c_str(), &keys, &names);
        if (FAILED(hr)) return hr;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // The null policy keeps this to one level of dependents. Each gets the full budget, so
            // the total wait can be several times that value.
            hr = StopServiceByName(keys[i].c_str(), budget, nullptr, stoppedList);
            if (FAILED(hr)) {
                if (policy->failures) policy->failures->push_back({names[i], hr});
                // When told to continue, the loop goes on with the other dependents and the
                // service itself is still asked to stop.
                if (!policy->continueOnFailure) return hr;
            }
        }
    }
    SERVICE_STATUS st{};
    HRESULT hr = S_OK;
    if (!ControlService(s.h, SERVICE_CONTROL_STOP, &st)) {
        // Returning here skips the recording below, so a service that was already down does not
        // enter the list of those to start again.
        if (GetLastError() == ERROR_SERVICE_NOT_ACTIVE) return S_OK;
        hr = LastError();
    } else {
        hr = WaitForServiceState(s.h, SERVICE_STOPPED, budget);
    }
    if (SUCCEEDED(hr)) {
        StoppedThisRun().insert(key);
        // Each service in front of those stopped before it: the start order.
        if (stoppedList) PrependServiceToList(stoppedList, key);
    }
    return hr;
}

// Flag 1 also stops the active dependents; flag 4 goes on when one of them fails and is valid only
// with flag 1. So 1 and 5 are accepted, 4 alone is not. A stopped service returns S_OK with
// nothing logged and the list untouched.
HRESULT StopServiceWithProgress(MSIHANDLE h, LPCWSTR name, DWORD flags, DWORD budget,
                                std::u16string* list) {
    if (HRESULT hr = CheckName(name); FAILED(hr)) return hr;
    if ((flags & 4) && !(flags & 1)) return E_INVALIDARG;
    HRESULT active = IsServiceActive(name);
    if (FAILED(active)) return active;
    if (active == 0) return S_OK;
    // The progress window's text goes to the installer's log: there is no desktop.
    std::u16string display;
    GetServiceDisplayName(name, &display);
    LogInstallerMessageText(h, 2059, LoadString(14) + u" " + display + u"...");
    if (!(flags & 1)) return StopServiceByName(name, budget, nullptr, list);
    StopPolicy policy;
    policy.continueOnFailure = (flags & 4) != 0;
    return StopServiceByName(name, budget, &policy, list);
}

// Starts the services from left to right, the order StopServiceByName builds. An empty list
// returns E_INVALIDARG, but a failing service throws FW::Exception and the rest are not started,
// so callers must handle both. The budget applies to each service separately.
HRESULT StartServiceList(MSIHANDLE h, const std::u16string& list, DWORD flags, DWORD budget) {
    if (list.empty()) return E_INVALIDARG;
    for (const auto& name : SplitServiceList(list)) {
        std::u16string display;
        // Flag 1 logs the display name before each start; if that name cannot be read, the
        // exception comes before the service is started.
        if (flags & 1) {
            if (HRESULT hr = GetServiceDisplayName(name.c_str(), &display); FAILED(hr))
                throw FW::Exception(hr);
            LogInstallerMessageText(h, 2059, LoadString(12) + u" " + display + u"...");
        }
        HRESULT hr = StartServiceByName(name.c_str(), budget);
        if (FAILED(hr)) throw FW::Exception(hr);
    }
    return S_OK;
}

}  // namespace tvginst

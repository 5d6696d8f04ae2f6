// The component runtime: apartments, class-object registrations, in-process server
// activation from the registry, ProgIDs and per-thread error information.
#include "platform/com.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/comobj.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// ---- Apartments ----

std::atomic<long> g_mtaThreads{0};

// Each thread has one of these. The count is the number of successful CoInitializeEx calls not yet
// balanced, and the model means something only while the count is above zero. However many times a
// multithreaded thread initializes, it adds exactly one to g_mtaThreads, so the destructor takes
// off one and not the count.
struct Apartment {
    int count = 0;
    DWORD model = COINIT_MULTITHREADED;
    ~Apartment() {
        // A thread that ends without CoUninitialize leaves the apartment anyway.
        if (count > 0 && model == COINIT_MULTITHREADED) g_mtaThreads.fetch_sub(1);
    }
};
thread_local Apartment t_apartment;

// A thread that never initialized itself still passes while some thread of the process is in the
// multithreaded apartment. A single-threaded apartment helps only its own thread, because it never
// raises g_mtaThreads.
HRESULT CheckInitialized() {
    if (t_apartment.count > 0 || g_mtaThreads.load() > 0) return S_OK;
    return CO_E_NOTINITIALIZED;
}

// ---- Registered class objects ----

struct Registration {
    DWORD cookie;
    CLSID clsid;
    // The table owns one reference, taken by CoRegisterClassObject and given back by
    // CoRevokeClassObject.
    IUnknown* object;
    DWORD clsctx;
    // Kept without REGCLS_SUSPENDED, so the equality tests against REGCLS_SINGLEUSE also work for
    // a class that was registered suspended.
    DWORD flags;
    bool suspended;
    // Set whenever the object is handed out, but it bars further use only for REGCLS_SINGLEUSE
    // entries.
    bool used;
};

struct ClassTable {
    std::mutex mu;
    std::vector<Registration> entries;
    // Starts at 1, because CoRegisterClassObject writes 0 to the caller's cookie before anything
    // can fail.
    DWORD nextCookie = 1;
};
// Allocated once and never deleted, so code that runs during static destruction can still revoke
// its classes.
ClassTable& Classes() {
    static ClassTable* t = new ClassTable;
    return *t;
}

// ---- In-process server libraries ----

struct ServerLibrary {
    // Holds one LoadLibraryW reference for as long as the entry is in the table.
    // CoFreeUnusedLibraries gives it back.
    HMODULE module;
    PFN_DllGetClassObject getClassObject;
    // Null when the library has no such export. CoFreeUnusedLibraries then keeps the library
    // loaded.
    PFN_DllCanUnloadNow canUnloadNow;
    std::u16string path;  // as the registry named it when it was loaded,
    std::string root;     // under this machine root (TVG_ROOT)
};

std::string RootSetting() {
    const char* env = std::getenv("TVG_ROOT");
    return env ? env : "";
}

struct LibraryTable {
    // It stays locked while DllGetClassObject runs, so a nested activation on the same thread must
    // be able to lock it again.
    std::recursive_mutex mu;  // a library's DllGetClassObject may activate in turn
    std::vector<ServerLibrary> libs;
};
LibraryTable& Libraries() {
    static LibraryTable* t = new LibraryTable;
    return *t;
}

// While this is null, Activate fails requests that name a server or that end at a LocalServer32
// entry.
std::atomic<platform::ServerActivator> g_activator{nullptr};
std::atomic<platform::ClassPublisher> g_publisher{nullptr};

// Tells the cross-process layer which classes this process serves to others.
void Publish(REFCLSID clsid, DWORD clsctx, bool available) {
    // A clsctx of 0 also ends here. The callers rely on that and pass 0 when there is nothing to
    // announce.
    if (!(clsctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER))) return;
    if (platform::ClassPublisher publisher = g_publisher.load()) publisher(clsid, available);
}

std::u16string ClsidText(REFCLSID clsid) {
    return platform::GuidToBracedUpper(clsid);
}

// The default value of HKCR\<path>, or nothing.
std::optional<std::u16string> ReadDefault(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0, size = 0;
    std::optional<std::u16string> out;
    // The first query asks only for the type and the size in bytes, and the second one reads the
    // text.
    if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // One unit more than the reported size. A stored "ab" with its terminator is 6 bytes, so
        // the buffer has 4 units and cb starts at 8. The read sets cb to 6, which leaves 3 units,
        // and dropping the trailing null gives 2.
        std::u16string buf(size / 2 + 1, u'\0');
        DWORD cb = DWORD(buf.size() * 2);
        if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                             &cb) == ERROR_SUCCESS) {
            buf.resize(cb / 2);
            while (!buf.empty() && buf.back() == 0) buf.pop_back();
            out = std::move(buf);
        }
    }
    RegCloseKey(key);
    return out;
}

// With no usable registration this returns S_OK and leaves *found alone, so the caller must test
// *found before it trusts the result. Once *found is true, the result is that of QueryInterface.
HRESULT FromRegistered(REFCLSID clsid, DWORD clsctx, REFIID riid, void** ppv, bool* found) {
    IUnknown* obj = nullptr;
    DWORD withdraw = 0;
    {
        ClassTable& t = Classes();
        std::lock_guard lock(t.mu);
        for (auto& r : t.entries) {
            if (r.clsid != clsid || !(r.clsctx & clsctx) || r.suspended) continue;
            if (r.flags == REGCLS_SINGLEUSE && r.used) continue;
            r.used = true;
            obj = r.object;
            // The reference is taken under the lock. Otherwise a CoRevokeClassObject on another
            // thread could release the object before QueryInterface is called below.
            obj->AddRef();
            // From here on, a nonzero value means the class may have to be withdrawn. The loop
            // below sets it back to 0 when another usable registration remains.
            if (r.flags == REGCLS_SINGLEUSE) withdraw = r.clsctx;
            break;
        }
        // A single-use class object served its one client: other processes must
        // start a server of their own, so the class stops being offered to them
        // unless another registration of this process still serves it.
        for (auto& r : t.entries)
            if (withdraw && r.clsid == clsid && !r.suspended &&
                (r.clsctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) &&
                !(r.flags == REGCLS_SINGLEUSE && r.used))
                withdraw = 0;
    }
    // Called after the lock is released, because the mutex is not recursive and the publisher is
    // foreign code that may come back into this table.
    if (withdraw) Publish(clsid, withdraw, false);
    if (!obj) return S_OK;
    *found = true;
    HRESULT hr = obj->QueryInterface(riid, ppv);
    obj->Release();
    return hr;
}

// The library registered for a class, as last read, with the registry's change stamp
// of that reading: a process that makes the same class again and again (a section
// copied in for every call) reads the registry once, and again after any change.
struct ClassPath {
    std::uint64_t stamp = 0;
    // An absent key is remembered too, as nullopt, so repeated requests for an unregistered class
    // also skip the registry.
    std::optional<std::u16string> path;
};
struct ClassPathCache {
    std::mutex mu;
    std::map<std::u16string, ClassPath> byClsid;
};
ClassPathCache& ClassPaths() {
    static auto* c = new ClassPathCache;
    return *c;
}
// Callers can name any class (a peer's answer names one), so the cache is bounded.
constexpr std::size_t kMaxClassPaths = 256;

std::optional<std::u16string> InprocServerPath(REFCLSID clsid) {
    // Taken before the registry is read. If a change comes in between, the entry carries the older
    // stamp and the next lookup reads again. A stamp taken afterwards could mark an old path as
    // current.
    const std::uint64_t stamp = platform::reg::ChangeStamp();
    const std::u16string key = ClsidText(clsid);
    ClassPathCache& c = ClassPaths();
    {
        std::lock_guard lock(c.mu);
        auto it = c.byClsid.find(key);
        if (it != c.byClsid.end() && it->second.stamp == stamp) return it->second.path;
    }
    // Read without the lock, so a slow registry does not hold up other lookups. Two threads may
    // both read the same class, and the later one simply overwrites the entry.
    auto path = ReadDefault(u"CLSID\\" + key + u"\\InprocServer32");
    std::lock_guard lock(c.mu);
    // The whole cache is emptied once it holds 256 classes. Entries are only copies of registry
    // values, so the cost is a fresh read for each class.
    if (c.byClsid.size() >= kMaxClassPaths) c.byClsid.clear();
    c.byClsid[key] = ClassPath{stamp, path};
    return path;
}

// *found says whether the class has an InprocServer32 key with a text value, not whether
// activation worked. A library that fails to load is therefore found with a failing result, which
// Activate keeps for later.
HRESULT FromInprocServer(REFCLSID clsid, REFIID riid, void** ppv, bool* found) {
    auto path = InprocServerPath(clsid);
    if (!path) return S_OK;
    *found = true;
    if (path->empty()) return REGDB_E_CLASSNOTREG;
    LibraryTable& t = Libraries();
    std::lock_guard lock(t.mu);
    // A library loaded for this (absolute) path under this machine root and still
    // held: no need to load it again. A relative path may name another file after a
    // change of folder.
    const std::u16string& p = *path;
    const std::string root = RootSetting();
    // "C:\a.dll", "/opt/a.so" and "\\host\a.dll" count as absolute. "C:a.dll" does not, as its
    // third character is no separator. Reading p[0] is valid because an empty path has already
    // returned above.
    const bool absolute = (p.size() > 2 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/')) ||
                          p[0] == u'/' || p.rfind(u"\\\\", 0) == 0;
    auto held = std::find_if(t.libs.begin(), t.libs.end(), [&](const ServerLibrary& l) {
        return absolute && l.path == p && l.root == root;
    });
    if (held != t.libs.end()) return held->getClassObject(clsid, riid, ppv);
    HMODULE module = LoadLibraryW(path->c_str());
    if (!module) return HRESULT_FROM_WIN32(GetLastError());
    // Different path texts, or the same text under another root, can lead to a module that is
    // already in the table. Searching by handle keeps one entry, and so one reference, for each
    // module.
    auto it = std::find_if(t.libs.begin(), t.libs.end(),
                           [&](const ServerLibrary& l) { return l.module == module; });
    if (it != t.libs.end()) {
        FreeLibrary(module);  // the table already holds one reference
    } else {
        auto get =
            reinterpret_cast<PFN_DllGetClassObject>(GetProcAddress(module, "DllGetClassObject"));
        auto can = reinterpret_cast<PFN_DllCanUnloadNow>(GetProcAddress(module, "DllCanUnloadNow"));
        // Without DllGetClassObject the library cannot serve classes, so the reference just taken
        // is dropped and no entry is made.
        if (!get) {
            FreeLibrary(module);
            return CO_E_ERRORINDLL;
        }
        t.libs.push_back({module, get, can, *path, root});
        it = t.libs.end() - 1;
    }
    return it->getClassObject(clsid, riid, ppv);
}

// Sources are tried in a fixed order: a server named by the caller, class objects registered in
// this process, the in-process library, then the LocalServer32 entry. *ppv is cleared first, so
// the early failures leave it null.
HRESULT Activate(REFCLSID clsid, DWORD clsctx, COSERVERINFO* server, platform::ActivationKind kind,
                 REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (HRESULT hr = CheckInitialized(); FAILED(hr)) return hr;
    // To make an instance, the local sources are asked for a class factory, and riid is used only
    // in the later CreateInstance. For a class object, riid is asked for directly.
    const REFIID wanted = kind == platform::ActivationKind::Instance ? IID_IClassFactory : riid;
    platform::ServerActivator activator = g_activator.load();

    // A named server goes straight to the activator. Registrations and libraries of this process
    // are not consulted, even if they serve the class.
    if (server && server->pwszName && *server->pwszName) {
        if (!activator) return HRESULT_FROM_WIN32(1722);  // the RPC server is unavailable
        platform::ActivationRequest req{clsid, clsctx, server->pwszName, {}, kind};
        return activator(req, riid, ppv);
    }

    // Takes over the reference in got: it either passes to the caller as the class object, or is
    // released once the instance has been made.
    auto finish = [&](IUnknown* got) -> HRESULT {
        if (kind == platform::ActivationKind::ClassObject) {
            *ppv = got;
            return S_OK;
        }
        // The cast is valid because for this kind the pointer was requested as IID_IClassFactory.
        auto* factory = static_cast<IClassFactory*>(got);
        HRESULT hr = factory->CreateInstance(nullptr, riid, ppv);
        factory->Release();
        return hr;
    };

    IUnknown* got = nullptr;
    bool found = false;
    HRESULT hr = FromRegistered(clsid, clsctx, wanted, reinterpret_cast<void**>(&got), &found);
    // A matching registration is final. If it lacks the wanted interface, that error is returned
    // and no library or other server is tried.
    if (found) return FAILED(hr) ? hr : finish(got);

    // A failed library does not end the search, because a LocalServer32 entry may still serve the
    // class. The failure is returned only when there is no such entry, as it says more than "not
    // registered".
    HRESULT inprocFailure = S_OK;
    if (clsctx & CLSCTX_INPROC_SERVER) {
        hr = FromInprocServer(clsid, wanted, reinterpret_cast<void**>(&got), &found);
        if (found && SUCCEEDED(hr)) return finish(got);
        if (found) inprocFailure = hr;
    }
    if (clsctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
        auto local = ReadDefault(u"CLSID\\" + ClsidText(clsid) + u"\\LocalServer32");
        if (local) {
            if (!activator) return CO_E_SERVER_EXEC_FAILURE;
            platform::ActivationRequest req{clsid, clsctx, {}, *local, kind};
            return activator(req, riid, ppv);
        }
    }
    if (FAILED(inprocFailure)) return inprocFailure;
    return REGDB_E_CLASSNOTREG;
}

// ---- Error information ----

thread_local platform::ComPtr<IErrorInfo> t_errorInfo;

// The object behind CreateErrorInfo: one side fills it through ICreateErrorInfo, the other reads
// it through IErrorInfo. It owns its three strings, and the getters give out copies that the
// caller must free.
class ErrorInfo : public platform::ComObject<ErrorInfo, IErrorInfo, ICreateErrorInfo> {
public:
    ~ErrorInfo() override {
        SysFreeString(source_);
        SysFreeString(description_);
        SysFreeString(helpFile_);
    }
    HRESULT GetGUID(GUID* guid) override {
        if (!guid) return E_INVALIDARG;
        *guid = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* out) override { return Copy(source_, out); }
    HRESULT GetDescription(BSTR* out) override { return Copy(description_, out); }
    HRESULT GetHelpFile(BSTR* out) override { return Copy(helpFile_, out); }
    HRESULT GetHelpContext(DWORD* out) override {
        if (!out) return E_INVALIDARG;
        *out = helpContext_;
        return S_OK;
    }
    HRESULT SetGUID(REFGUID guid) override {
        guid_ = guid;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR s) override { return Set(&source_, s); }
    HRESULT SetDescription(LPOLESTR s) override { return Set(&description_, s); }
    HRESULT SetHelpFile(LPOLESTR s) override { return Set(&helpFile_, s); }
    HRESULT SetHelpContext(DWORD c) override {
        helpContext_ = c;
        return S_OK;
    }

private:
    static HRESULT Copy(BSTR from, BSTR* out) {
        // A field that was never set gives a null string and S_OK. The copy goes by SysStringLen
        // and not by a terminator, so embedded nulls survive.
        if (!out) return E_INVALIDARG;
        *out = from ? SysAllocStringLen(from, SysStringLen(from)) : nullptr;
        return from && !*out ? E_OUTOFMEMORY : S_OK;
    }
    static HRESULT Set(BSTR* field, LPOLESTR s) {
        // The copy is made before the old string is freed. If memory runs out the field keeps its
        // value, and passing in the field's own string works as well. A null s clears the field.
        BSTR copy = s ? SysAllocString(s) : nullptr;
        if (s && !copy) return E_OUTOFMEMORY;
        SysFreeString(*field);
        *field = copy;
        return S_OK;
    }
    GUID guid_ = GUID_NULL;
    BSTR source_ = nullptr, description_ = nullptr, helpFile_ = nullptr;
    DWORD helpContext_ = 0;
};

}  // namespace

// Anything without COINIT_APARTMENTTHREADED counts as multithreaded. Other flag bits are ignored,
// also when a repeated call is compared with the first.
HRESULT CoInitializeEx(LPVOID, DWORD coinit) {
    const DWORD model =
        (coinit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    Apartment& a = t_apartment;
    if (a.count > 0) {
        if (a.model != model) return RPC_E_CHANGED_MODE;
        ++a.count;
        // S_FALSE is a success and has raised the count, so it needs its own CoUninitialize. The
        // RPC_E_CHANGED_MODE return above has not and must not be balanced.
        return S_FALSE;
    }
    a.model = model;
    a.count = 1;
    if (model == COINIT_MULTITHREADED) g_mtaThreads.fetch_add(1);
    return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
    Apartment& a = t_apartment;
    // Surplus calls do nothing, so the count cannot go below zero and g_mtaThreads is not lowered
    // twice.
    if (a.count == 0) return;
    if (--a.count == 0) {
        if (a.model == COINIT_MULTITHREADED) g_mtaThreads.fetch_sub(1);
        // Releases the pending error object when the thread leaves its apartment, not at some
        // later point when the thread ends.
        t_errorInfo.reset();
    }
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, COSERVERINFO* server, REFIID riid,
                         LPVOID* ppv) {
    return Activate(clsid, clsctx, server, platform::ActivationKind::ClassObject, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object must first hand out its own IUnknown, which the outer object keeps to
    // control it. Any other interface is therefore refused.
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    if (!outer)
        return Activate(clsid, clsctx, nullptr, platform::ActivationKind::Instance, riid, ppv);
    // Aggregation: only in-process class objects can take an outer object.
    IClassFactory* factory = nullptr;
    // The mask removes the local and remote server bits, so neither the activator nor
    // LocalServer32 is reached. With no in-process bit in clsctx, nothing matches and the call
    // fails.
    HRESULT hr =
        Activate(clsid, clsctx & CLSCTX_INPROC, nullptr, platform::ActivationKind::ClassObject,
                 IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, riid, ppv);
    factory->Release();
    return hr;
}

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD clsctx, COSERVERINFO* server,
                           DWORD count, MULTI_QI* results) {
    if (count == 0 || !results) return E_INVALIDARG;
    // Gives each entry a defined state before activation. A null pIID stops the call, with the
    // entries before it already reset.
    for (DWORD i = 0; i < count; ++i) {
        if (!results[i].pIID) return E_INVALIDARG;
        results[i].pItf = nullptr;
        results[i].hr = E_NOINTERFACE;
    }
    IUnknown* unk = nullptr;
    HRESULT hr;
    if (outer) {
        if (server && server->pwszName && *server->pwszName) return CLASS_E_NOAGGREGATION;
        hr = CoCreateInstance(clsid, outer, clsctx, IID_IUnknown, reinterpret_cast<void**>(&unk));
    } else {
        // The object is made once, as IUnknown, and each requested interface is then queried from
        // it. All results therefore belong to the same instance.
        hr = Activate(clsid, clsctx, server, platform::ActivationKind::Instance, IID_IUnknown,
                      reinterpret_cast<void**>(&unk));
    }
    if (FAILED(hr)) {
        for (DWORD i = 0; i < count; ++i) results[i].hr = hr;
        return hr;
    }
    DWORD ok = 0;
    for (DWORD i = 0; i < count; ++i) {
        results[i].hr =
            unk->QueryInterface(*results[i].pIID, reinterpret_cast<void**>(&results[i].pItf));
        if (SUCCEEDED(results[i].hr)) ++ok;
    }
    unk->Release();
    // With three interfaces asked for, three successes give S_OK, one or two give
    // CO_S_NOTALLINTERFACES and none gives E_NOINTERFACE. The middle code is a success, so callers
    // must look at each hr.
    return ok == count ? S_OK : ok == 0 ? E_NOINTERFACE : CO_S_NOTALLINTERFACES;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD clsctx, DWORD flags,
                              DWORD* cookie) {
    if (!classObject || !cookie) return E_INVALIDARG;
    *cookie = 0;
    if (HRESULT hr = CheckInitialized(); FAILED(hr)) return hr;
    ClassTable& t = Classes();
    std::unique_lock lock(t.mu);
    classObject->AddRef();
    Registration r{t.nextCookie++,
                   clsid,
                   classObject,
                   clsctx,
                   flags & ~REGCLS_SUSPENDED,
                   (flags & REGCLS_SUSPENDED) != 0,
                   false};
    t.entries.push_back(r);
    *cookie = r.cookie;
    // Released before Publish, which calls foreign code. The local copy r is used from here on,
    // since the vector may change once the lock is gone.
    lock.unlock();
    // A suspended class is announced later, by CoResumeClassObjects.
    if (!r.suspended) Publish(clsid, clsctx, true);
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
    IUnknown* obj = nullptr;
    CLSID clsid{};
    DWORD clsctx = 0;
    {
        ClassTable& t = Classes();
        std::lock_guard lock(t.mu);
        auto it = std::find_if(t.entries.begin(), t.entries.end(),
                               [&](const Registration& r) { return r.cookie == cookie; });
        if (it == t.entries.end()) return CO_E_OBJNOTREG;
        obj = it->object;
        clsid = it->clsid;
        clsctx = it->clsctx;
        t.entries.erase(it);
        for (auto& r : t.entries)
            if (r.clsid == clsid && (r.clsctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)))
                clsctx = 0;  // another registration still serves the class
    }
    Publish(clsid, clsctx, false);
    // Released outside the lock, because the last reference may run a destructor that registers or
    // revokes classes itself.
    obj->Release();
    return S_OK;
}

HRESULT CoResumeClassObjects() {
    ClassTable& t = Classes();
    // Collected under the lock and published after it. Only entries that were suspended are
    // listed, so a second call announces nothing new.
    std::vector<std::pair<CLSID, DWORD>> resumed;
    {
        std::lock_guard lock(t.mu);
        for (auto& r : t.entries) {
            if (r.suspended) resumed.emplace_back(r.clsid, r.clsctx);
            r.suspended = false;
        }
    }
    for (auto& [clsid, clsctx] : resumed) Publish(clsid, clsctx, true);
    return S_OK;
}

void CoFreeUnusedLibraries() {
    std::vector<HMODULE> unload;
    {
        LibraryTable& t = Libraries();
        std::lock_guard lock(t.mu);
        for (auto it = t.libs.begin(); it != t.libs.end();) {
            if (it->canUnloadNow && it->canUnloadNow() == S_OK) {
                unload.push_back(it->module);
                it = t.libs.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Unloading runs the libraries' own cleanup code, so it waits until the table lock is free.
    // The entries are already gone, so a later activation loads the library anew.
    for (HMODULE m : unload) FreeLibrary(m);
}

// Both arguments are ignored, so a requested unload delay has no effect.
void CoFreeUnusedLibrariesEx(DWORD, DWORD) {
    CoFreeUnusedLibraries();
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    if (!progId || !clsid) return E_INVALIDARG;
    std::u16string_view id(progId);
    if (!id.empty() && id[0] == u'{') return CLSIDFromString(progId, clsid);
    // A ProgID is one key name; anything that would walk the tree is no ProgID.
    if (id.empty() || id.find(u'\\') != std::u16string_view::npos) return CO_E_CLASSSTRING;
    std::u16string key(id);
    // CurVer is followed for one step only. If "App.Doc" has CurVer "App.Doc.2", the CLSID under
    // "App.Doc.2" wins. If that is missing or does not parse, the CLSID under "App.Doc" itself is
    // used.
    if (auto cur = ReadDefault(key + u"\\CurVer");
        cur && !cur->empty() && cur->find(u'\\') == std::u16string::npos) {
        if (auto text = ReadDefault(*cur + u"\\CLSID"))
            if (auto g = platform::ParseBracedGuid(*text)) {
                *clsid = *g;
                return S_OK;
            }
    }
    if (auto text = ReadDefault(key + u"\\CLSID"))
        if (auto g = platform::ParseBracedGuid(*text)) {
            *clsid = *g;
            return S_OK;
        }
    return CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
    if (!progId) return E_INVALIDARG;
    *progId = nullptr;
    auto text = ReadDefault(u"CLSID\\" + ClsidText(clsid) + u"\\ProgID");
    if (!text || text->empty()) return REGDB_E_CLASSNOTREG;
    // One unit more than the text, for the terminator written below. The caller owns the block and
    // frees it with CoTaskMemFree.
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((text->size() + 1) * sizeof(OLECHAR)));
    if (!out) return E_OUTOFMEMORY;
    std::copy(text->begin(), text->end(), out);
    out[text->size()] = 0;
    *progId = out;
    return S_OK;
}

// Replaces whatever this thread had pending. Other threads do not see it, as the slot is
// thread-local.
HRESULT SetErrorInfo(DWORD, IErrorInfo* info) {
    t_errorInfo = platform::ComPtr<IErrorInfo>(info);
    return S_OK;
}

// Reading empties the slot and passes its reference to the caller. A second call returns S_FALSE
// until SetErrorInfo is called again.
HRESULT GetErrorInfo(DWORD, IErrorInfo** info) {
    if (!info) return E_INVALIDARG;
    *info = t_errorInfo.detach();
    return *info ? S_OK : S_FALSE;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    ErrorInfo* p = nullptr;
    HRESULT hr = ErrorInfo::CreateObject(&p);
    if (FAILED(hr)) return hr;
    *info = p;
    return S_OK;
}

namespace platform {

// Returns the previous activator, so a caller can put it back later.
ServerActivator SetServerActivator(ServerActivator activator) {
    return g_activator.exchange(activator);
}
ClassPublisher SetClassPublisher(ClassPublisher publisher) {
    return g_publisher.exchange(publisher);
}

// Counts only libraries loaded to serve classes, not modules that were loaded directly through
// LoadLibraryW.
std::size_t LoadedServerLibraryCount() {
    LibraryTable& t = Libraries();
    std::lock_guard lock(t.mu);
    return t.libs.size();
}

}  // namespace platform

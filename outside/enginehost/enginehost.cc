// The engine host's engine session: binds an engine library from the product's
// library folder, starts and stops it with process-wide counting, and scans
// object-store objects through its stream export, giving up after the time limit.
#include "enginehost.h"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace enginehost {

namespace fs = std::filesystem;

// One loaded library with its bound exports. The table owns it for the life of the process, which
// is why sessions and scan threads can hold plain pointers to it. The exports are filled in before
// the entry is published; after that just the started count changes.
struct EngineLibrary {
    std::string path;
    HMODULE module = nullptr;
    engineapi::InitFn init = nullptr;
    engineapi::GetSubsetsFn getSubsets = nullptr;
    engineapi::SetSubsetFn setSubset = nullptr;
    engineapi::CancelCurrentTaskFn cancel = nullptr;
    engineapi::ShutdownFn shutdown = nullptr;
    engineapi::ReloadBasesFn reloadBases = nullptr;
    engineapi::ProcessStreamFn processStream = nullptr;
    // Stays false when the library lacks the optional export, and its timed checks then go through
    // a ScanRunner unless the caller bounds them.
    bool checksEndInTime = false;
    int started = 0;  // started hosts, guarded by Libraries().mu
};

namespace {

// One mutex covers the map and the started counts. Sessions take it while holding their own mu_,
// so code that holds this one must not go on to lock a session.
struct LibraryTable {
    std::mutex mu;
    std::map<std::string, std::unique_ptr<EngineLibrary>> byPath;
};
// The table is allocated and not deleted, so no destructor takes it away at process exit while a
// given-up scan may still be using a library.
LibraryTable& Libraries() {
    static LibraryTable* t = new LibraryTable;  // libraries stay loaded for the process
    return *t;
}

// Engines answer 0, a negative HRESULT, a positive system error code, or a plain
// failure number such as -1. The last kind carries no facility and would read as a
// nonsense code (0xFFFFFFFF), so it becomes the generic failure.
HRESULT FromEngine(int rc) {
    if (rc == 0) return S_OK;
    // -1 is 0xFFFFFFFF and becomes E_FAIL, as does any value from -65536 up to -1. 0x80070005 lies
    // below the bound and passes unchanged; a positive 5 becomes 0x80070005 in the line after.
    if (rc < 0) return DWORD(rc) >= 0xFFFF0000u ? E_FAIL : HRESULT(rc);
    return HRESULT_FROM_WIN32(DWORD(rc));
}

bool EndsWithNoCase(std::u16string_view s, std::u16string_view suffix) {
    // The length is compared first because the subtraction would wrap round for a text shorter
    // than the suffix.
    return s.size() >= suffix.size() &&
           platform::EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// The lock is held across lookup, load and binding, so two sessions asking for the same path share
// one entry. The path is the key, hence it should be the resolved one from ResolveEngineLibrary.
HRESULT LoadEngine(const std::string& path, EngineLibrary** out) {
    auto& t = Libraries();
    std::lock_guard lock(t.mu);
    auto it = t.byPath.find(path);
    if (it != t.byPath.end()) {
        *out = it->second.get();
        return S_OK;
    }
    auto lib = std::make_unique<EngineLibrary>();
    lib->path = path;
    lib->module = LoadLibraryW(platform::FromHostPath(path).c_str());
    if (!lib->module) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    auto bind = [&](auto& fn, const char* name) {
        // decltype(fn) is a reference to the member's pointer type; the reference has to be
        // stripped before the cast.
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
            GetProcAddress(lib->module, name));
        return fn != nullptr;
    };
    // One missing export refuses the library. No table entry is made, so a later request tries the
    // load again.
    if (!bind(lib->init, "init") || !bind(lib->getSubsets, "getSubsets") ||
        !bind(lib->setSubset, "setSubset") || !bind(lib->cancel, "cancelCurrentTask") ||
        !bind(lib->shutdown, "shutdown") || !bind(lib->reloadBases, "reloadBases") ||
        !bind(lib->processStream, "processStream")) {
        // Not an engine library; it stays loaded (its initialisers have run).
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    // This export is optional: a library without it, or one answering 0, is treated as unable to
    // keep the time limit itself.
    engineapi::ChecksEndInTimeFn endInTime = nullptr;
    lib->checksEndInTime = bind(endInTime, "checksEndInTime") && endInTime() != 0;
    *out = lib.get();
    // The caller's pointer had to be taken before this move empties lib; the object itself keeps
    // its address.
    t.byPath.emplace(path, std::move(lib));
    return S_OK;
}

// Releases a result with the name it owns, the name first because it is reached through the block.
// Null is accepted, so failure paths can pass whatever the engine left.
void FreeResult(ScanResultT* r) {
    if (!r) return;
    SysFreeString(r->bsObjectName);
    CoTaskMemFree(r);
}

}  // namespace

// The session's scan thread for checks with a time limit: it lives across checks,
// so a check costs a hand-over rather than a thread. A check given up after its
// limit leaves the thread behind on its own (it frees what that check returns and
// ends); the session makes a new one for the next check.
struct ScanRunner {
    // Guards the fields below, which ScanObject and Loop use to hand over a check and its answer.
    std::mutex mu;
    std::condition_variable cv;
    bool hasJob = false;
    bool done = false;
    // Tells Loop that nobody waits for the answer any more, whereas quit ends a thread that has no
    // job.
    bool abandoned = false;
    bool quit = false;
    EngineLibrary* lib = nullptr;
    platform::ComPtr<IStream> stream;
    DWORD flags = 0;
    DWORD timeLimit = 0;
    int rc = 0;
    ScanResultT* result = nullptr;

    // Takes its own reference to the runner, so the runner outlives a session that drops it while
    // a check is still going on.
    static void Loop(std::shared_ptr<ScanRunner> r) {
        std::unique_lock lock(r->mu);
        for (;;) {
            r->cv.wait(lock, [&] { return r->hasJob || r->quit; });
            // A pending job goes before quit: with both set, the check is still taken up, and
            // abandoned then decides what happens to its result.
            if (!r->hasJob) return;
            EngineLibrary* lib = r->lib;
            platform::ComPtr<IStream> stream = std::move(r->stream);
            DWORD flags = r->flags, timeLimit = r->timeLimit;
            // The engine runs without the lock. The waiting caller has to regain it before
            // wait_for can return, so holding it here would keep the caller beyond its time limit.
            lock.unlock();
            ScanResultT* result = nullptr;
            int rc = lib->processStream(stream.get(), flags, timeLimit, &result);
            // This thread lets go of the object before the answer is announced.
            stream.reset();
            lock.lock();
            r->hasJob = false;
            if (r->abandoned) {
                FreeResult(result);
                return;
            }
            r->rc = rc;
            r->result = result;
            r->done = true;
            r->cv.notify_all();
        }
    }
};

DWORD CurrentProcessId() {
    return GetCurrentProcessId();
}

std::string EngineFolder() {
    std::string self = platform::ModuleHostPath(platform::ThisModule());
    return fs::path(self).parent_path().string();
}

HRESULT ResolveEngineLibrary(std::u16string_view value, const std::string& allowedFolder,
                             std::string* hostPath) {
    if (value.empty() || !hostPath) return E_INVALIDARG;
    std::error_code ec;
    // Links in the folder's own path are resolved first, since the comparisons below are made
    // between canonical paths. A folder that doesn't exist is refused.
    fs::path allowed = fs::canonical(allowedFolder, ec);
    if (ec) return E_ACCESSDENIED;
    auto cut = value.find_last_of(u"\\/");
    std::u16string_view name = cut == std::u16string_view::npos ? value : value.substr(cut + 1);
    if (name.empty() || name == u"." || name == u"..") return E_INVALIDARG;
    if (cut != std::u16string_view::npos) {
        // A path is accepted only when it names the library folder itself.
        fs::path dir = fs::weakly_canonical(platform::ToHostPath(value.substr(0, cut)), ec);
        if (ec || dir != allowed) return E_ACCESSDENIED;
    }
    // "ZimssAdapter.dll" is tried as ZimssAdapter.dll, then libZimssAdapter.so, then
    // ZimssAdapter.so; the first regular file found decides.
    std::vector<std::string> candidates{platform::ToUtf8(name)};
    std::u16string stem(name);
    if (EndsWithNoCase(stem, u".dll")) stem.resize(stem.size() - 4);
    if (EndsWithNoCase(stem, u".so")) stem.resize(stem.size() - 3);
    candidates.push_back("lib" + platform::ToUtf8(stem) + ".so");
    candidates.push_back(platform::ToUtf8(stem) + ".so");
    for (const auto& c : candidates) {
        if (c.find('/') != std::string::npos) continue;
        fs::path p = allowed / c;
        if (!fs::is_regular_file(p, ec)) continue;
        // Following a link may lead out of the folder, which ends the search with a refusal and
        // not with the next candidate. The resolved name is returned, so the registration check
        // sees the link's target.
        fs::path real = fs::canonical(p, ec);
        if (ec || real.parent_path() != allowed) return E_ACCESSDENIED;
        *hostPath = real.string();
        return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
}

HRESULT CheckEngineRegistered(const std::string& hostPath) {
    const std::u16string name = platform::ToUtf16(fs::path(hostPath).filename().string());
    if (name.empty()) return E_ACCESSDENIED;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegisteredEnginesKey, 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return E_ACCESSDENIED;
    // Null buffers ask just whether the value exists; its type and data don't matter. The name
    // looked up is that of the resolved file, not the text given as ENGINEDll.
    LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? S_OK : E_ACCESSDENIED;
}

EngineSession::~EngineSession() {
    // Gives back this session's share in the library's started count. The runner's thread is then
    // told to quit but not waited for; its own reference keeps the runner alive until it has left
    // Loop.
    Stop();
    if (runner_) {
        std::lock_guard lock(runner_->mu);
        runner_->quit = true;
        runner_->cv.notify_all();
    }
}

HRESULT EngineSession::Reload() {
    std::lock_guard lock(mu_);
    if (!started_) return E_UNEXPECTED;
    return FromEngine(lib_->reloadBases());
}

HRESULT EngineSession::GetProperty(BSTR name, BSTR* value) {
    if (!name || !value) return E_INVALIDARG;
    std::lock_guard lock(mu_);
    std::u16string_view n(name, SysStringLen(name));
    const std::u16string* v = nullptr;
    if (n == u"SETNAME")
        v = &setName_;
    else if (n == u"ENGINEDll")
        v = &engineDll_;
    else
        return E_INVALIDARG;
    *value = SysAllocStringLen(v->data(), UINT(v->size()));
    return *value ? S_OK : E_OUTOFMEMORY;
}

// ENGINEDll has to be set before START, while SETNAME can change at any time. Names are compared
// exactly, case included, and a null value counts as empty.
HRESULT EngineSession::SetProperty(BSTR name, BSTR value) {
    if (!name) return E_INVALIDARG;
    std::u16string_view n(name, SysStringLen(name));
    std::u16string v = value ? std::u16string(value, SysStringLen(value)) : std::u16string();
    std::lock_guard lock(mu_);
    if (n == u"SETNAME") {
        setName_ = v;
        return S_OK;
    }
    if (n == u"ENGINEDll") {
        // A started session is counted in its library; switching now would make Stop lower the
        // count of a different one.
        if (started_) return E_UNEXPECTED;
        std::string path;
        HRESULT hr = ResolveEngineLibrary(v, EngineFolder(), &path);
        if (FAILED(hr)) return hr;
        // Comes before the load because loading already runs the library's initialisers. The
        // members change after the last step, so a failed attempt keeps the earlier binding.
        hr = CheckEngineRegistered(path);
        if (FAILED(hr)) return hr;
        EngineLibrary* lib = nullptr;
        hr = LoadEngine(path, &lib);
        if (FAILED(hr)) return hr;
        lib_ = lib;
        engineDll_ = v;
        return S_OK;
    }
    if (n == u"START") {
        if (!lib_) return E_UNEXPECTED;
        if (started_) return S_OK;
        // The store is created before the library is counted, so a failure here leaves nothing to
        // undo.
        platform::ComPtr<IBlobStore> store;
        HRESULT hr = CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IBlobStore, store.put_void());
        if (FAILED(hr)) return hr;
        {
            std::lock_guard libs(Libraries().mu);
            // Two sessions starting one library take the count from 0 over init to 1 and then to
            // 2; their stops bring it to 1 and then to 0 with shutdown. A failed init leaves it at
            // 0, and the next START tries again.
            if (lib_->started == 0) {
                hr = FromEngine(lib_->init());
                if (FAILED(hr)) return hr;
            }
            ++lib_->started;
        }
        store_ = std::move(store);
        started_ = true;
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT EngineSession::SetSubset(DWORD subsetId, IUnknown* subset) {
    std::lock_guard lock(mu_);
    // A bound library is enough here; unlike Reload, this works before START.
    if (!lib_) return E_UNEXPECTED;
    return FromEngine(lib_->setSubset(subsetId, subset));
}

HRESULT EngineSession::GetSubsets(DWORD* count, DWORD** ids) {
    if (!count || !ids) return E_POINTER;
    *count = 0;
    *ids = nullptr;
    std::lock_guard lock(mu_);
    if (!lib_) return E_UNEXPECTED;
    DWORD n = 0;
    // Gives the library room for one entry in case it writes one although the count asked is zero.
    DWORD probe = 0;
    int rc = lib_->getSubsets(&probe, &n);
    if (rc < 0) return FromEngine(rc);
    // A positive answer to the first call leaves the needed number in n: with 3, the second call
    // gets a list of 12 bytes.
    if (rc == 0) n = n ? n : 1;  // the library filled one with a zero count asked
    if (n == 0) return E_FAIL;
    auto* list = static_cast<DWORD*>(CoTaskMemAlloc(sizeof(DWORD) * n));
    if (!list) return E_OUTOFMEMORY;
    DWORD asked = n;
    rc = lib_->getSubsets(list, &asked);
    // Here a positive answer is a failure too, since the list has the size the library asked for.
    if (rc != 0) {
        CoTaskMemFree(list);
        return rc < 0 ? FromEngine(rc) : E_FAIL;
    }
    *count = asked;
    *ids = list;
    return S_OK;
}

HRESULT EngineSession::Stop() {
    std::lock_guard lock(mu_);
    // A repeated stop succeeds without touching the count, so the destructor may follow an
    // explicit Stop. The library stays bound and START can be set again.
    if (!started_) return S_OK;
    {
        std::lock_guard libs(Libraries().mu);
        if (--lib_->started == 0) lib_->shutdown();
    }
    store_.reset();
    started_ = false;
    return S_OK;
}

HRESULT EngineSession::ScanObject(GUID objectId, DWORD flags, DWORD timeLimit,
                                  ScanResultT** result) {
    if (!result) return E_POINTER;
    *result = nullptr;
    EngineLibrary* lib;
    platform::ComPtr<IBlobStore> store;
    {
        // Library and store are copied under the lock and used after it is released, so a long
        // scan doesn't hold up the session's other calls.
        std::lock_guard lock(mu_);
        if (!started_) return E_UNEXPECTED;
        lib = lib_;
        store = store_;
    }
    // An object that cannot be opened is this object's failure, not the engine's.
    platform::ComPtr<IBlobStream> object;
    if (FAILED(store->OpenObject(objectId, object.put()))) return ENGINE_E_OBJECT;
    platform::ComPtr<IStream> stream;
    if (FAILED(object.As(&stream))) return ENGINE_E_OBJECT;

    // These checks run on the calling thread: there is no limit, or the caller or the library
    // itself enforces it.
    if (timeLimit == INFINITE || callerBoundsScans_ || lib->checksEndInTime) {
        ScanResultT* r = nullptr;
        int rc = lib->processStream(stream.get(), flags, timeLimit, &r);
        // Success without a result counts as a failure, and a result that comes with an error code
        // is freed here.
        if (rc != 0 || !r) {
            FreeResult(r);
            return rc == 0 ? E_FAIL : FromEngine(rc);
        }
        *result = r;
        return S_OK;
    }

    // Taken just for checks handed to the runner, which has room for one job. Waiting here doesn't
    // use up the time limit, whose clock starts at wait_for.
    std::lock_guard scanLock(scanMu_);
    if (!runner_) {
        runner_ = std::make_shared<ScanRunner>();
        // Detached because a jthread's destructor would otherwise join, and Loop doesn't return
        // until told to.
        std::jthread(&ScanRunner::Loop, runner_).detach();
    }
    std::shared_ptr<ScanRunner> r = runner_;
    std::unique_lock lock(r->mu);
    r->lib = lib;
    r->stream = stream;
    r->flags = flags;
    r->timeLimit = timeLimit;
    r->done = false;
    r->hasJob = true;
    r->cv.notify_all();
    // The condition is tested once more when the limit passes, so an answer that is ready by then
    // is still used.
    if (!r->cv.wait_for(lock, std::chrono::milliseconds(timeLimit), [&] { return r->done; })) {
        // Set under the lock, so Loop sees it when it comes back from the engine and frees the
        // result. The unlock below lets it get that far, and dropping runner_ makes the next check
        // start a new thread.
        r->abandoned = true;
        r->quit = true;
        lock.unlock();
        runner_.reset();
        lib->cancel();
        return ENGINE_E_TIMEOUT;
    }
    int rc = r->rc;
    // Emptying the slot moves ownership to this call, and the next check finds no old pointer in
    // it.
    ScanResultT* answer = std::exchange(r->result, nullptr);
    if (rc != 0 || !answer) {
        FreeResult(answer);
        return rc == 0 ? E_FAIL : FromEngine(rc);
    }
    *result = answer;
    return S_OK;
}

}  // namespace enginehost

/*
 * Routes logging calls through a table of function pointers that starts with do-nothing entries
 * and is swapped for the real ones once both libraries are loaded. Loading resolves the entry
 * points into a local table, copies it to g_bound and only then points g_current at it; unloading
 * reverses this before freeing the modules. The lock covers loading, unloading and the user count,
 * while the Call functions read just the atomic pointer. CLogPostScope ties one load and one
 * unload to an object's lifetime.
 */
#include "common/logstub.h"

#include <atomic>
#include <mutex>
#include <string>

#include "common/fileutils.h"
#include "platform/hresult.h"

namespace {

HRESULT DefaultStartStop() {
    return S_OK;
}
bool DefaultFilter(DWORD) {
    // True means the event is unwanted: logevent's Deliver returns on it before allocating or
    // reporting.
    return true;
}
void DefaultReport(DWORD, FILETIME, Log::EventArgs*, Log::EventReportingContext) {}
void* DefaultAllocate(UINT) {
    return nullptr;
}
void DefaultDeallocate(void*) {}

constexpr LogEntryTable kDefaultTable = {DefaultStartStop, DefaultStartStop, DefaultFilter,
                                         DefaultReport,    DefaultAllocate,  DefaultDeallocate};

// The bound table is written only while unbound (under the lock) and published by
// the atomic store of the pointer.
LogEntryTable g_bound = kDefaultTable;
std::atomic<const LogEntryTable*> g_current{&kDefaultTable};
std::mutex g_lock;
HMODULE g_logPost = nullptr;
// Kept until the last unload: the plug-in's calls go straight into the log library,
// so it must not depend on the log client happening to hold it.
HMODULE g_log = nullptr;
std::atomic<LONG> g_users{0};

HRESULT LastErrorHResult() {
    // Read the last error before any cleanup call such as FreeLibrary, which may overwrite it. A
    // zero is replaced by ERROR_GEN_FAILURE so that a failed call is not turned into error 0.
    DWORD e = GetLastError();
    return HResultFromWin32(static_cast<LONG>(e ? e : ERROR_GEN_FAILURE));
}

// The folder must not be empty, because back() needs a character; LoadLogLibraries rejects that
// case first.
std::u16string Join(const WCHAR* folder, const char16_t* file) {
    std::u16string path(folder);
    if (path.back() != u'\\' && path.back() != u'/') path += u'\\';
    return path + file;
}

template <class Fn>
HRESULT Bind(HMODULE module, const char* name, Fn* out) {
    FARPROC p = GetProcAddress(module, name);
    if (!p) return LastErrorHResult();
    *out = reinterpret_cast<Fn>(p);
    return S_OK;
}

}  // namespace

HRESULT BindLogEntryPoints(HMODULE logPost, HMODULE log, LogEntryTable* table) {
    if (!logPost || !log || !table) return E_INVALIDARG;
    // Filled locally so the caller's table stays untouched on failure. The first missing name
    // stops the chain, and its error is the one returned.
    LogEntryTable t{};
    HRESULT hr = Bind(logPost, "LogPostStart", &t.LogPostStart);
    if (SUCCEEDED(hr)) hr = Bind(logPost, "LogPostStop", &t.LogPostStop);
    if (SUCCEEDED(hr)) hr = Bind(log, "LogFilterEvent", &t.FilterEvent);
    if (SUCCEEDED(hr)) hr = Bind(log, "LogDoReportEvent", &t.DoReportEvent);
    if (SUCCEEDED(hr)) hr = Bind(log, "LogAllocateMemory", &t.AllocateMemory);
    if (SUCCEEDED(hr)) hr = Bind(log, "LogDeallocateMemory", &t.DeallocateMemory);
    if (SUCCEEDED(hr)) *table = t;
    return hr;
}

HRESULT LoadLogLibraries(const WCHAR* folder) {
    if (!folder) return E_POINTER;
    if (!*folder) return E_INVALIDARG;
    std::lock_guard lock(g_lock);
    if (g_logPost) {
        g_users.fetch_add(1);
        return S_OK;
    }
    std::u16string logPostPath = Join(folder, kLogPostFileName);
    std::u16string logPath = Join(folder, kLogFileName);
    HMODULE logPost = LoadLibraryW(logPostPath.c_str());
    if (!logPost) return LastErrorHResult();
    HMODULE log = LoadLibraryW(logPath.c_str());
    if (!log) {
        HRESULT hr = LastErrorHResult();
        FreeLibrary(logPost);
        return hr;
    }
    LogEntryTable bound{};
    HRESULT hr = BindLogEntryPoints(logPost, log, &bound);
    if (FAILED(hr)) {
        FreeLibrary(log);
        FreeLibrary(logPost);
        return hr;
    }
    g_bound = bound;
    g_logPost = logPost;
    g_log = log;
    // Published last: a caller that loads this pointer sees g_bound completely filled.
    g_current.store(&g_bound);
    g_users.store(1);
    return S_OK;
}

HRESULT UnloadLogLibraries() {
    std::lock_guard lock(g_lock);
    if (!g_logPost) return S_OK;
    // With two users the first unload leaves 1 and returns; the second reaches 0 and goes on to
    // free.
    if (g_users.fetch_sub(1) - 1 > 0) return S_OK;
    // The default table must be back before the modules go, or a new call would jump into unloaded
    // code.
    g_current.store(&kDefaultTable);
    FreeLibrary(g_logPost);
    FreeLibrary(g_log);
    g_logPost = nullptr;
    g_log = nullptr;
    return S_OK;
}

HRESULT CallLogPostStart() {
    return g_current.load()->LogPostStart();
}
HRESULT CallLogPostStop() {
    return g_current.load()->LogPostStop();
}
bool CallFilterEvent(DWORD eventId) {
    return g_current.load()->FilterEvent(eventId);
}
void CallDoReportEvent(DWORD eventId, FILETIME time, Log::EventArgs* args,
                       Log::EventReportingContext context) {
    g_current.load()->DoReportEvent(eventId, time, args, context);
}
void* CallAllocateMemory(UINT size) {
    return g_current.load()->AllocateMemory(size);
}
void CallDeallocateMemory(void* p) {
    g_current.load()->DeallocateMemory(p);
}

CLogPostScope::CLogPostScope() : m_started(true) {
    std::u16string folder;
    WCHAR path[4096];
    DWORD n = GetModuleFileNameW(platform::ThisModule(), path, 4096);
    // A result of 4096 means the path was truncated, so it is discarded. The folder then stays
    // empty and LoadLogLibraries refuses it.
    if (n > 0 && n < 4096) {
        folder.assign(path, n);
        auto cut = folder.find_last_of(u"\\/");
        // The separator is dropped too, as Join adds it back: "C:\App\x.dll" gives "C:\App".
        folder.resize(cut == std::u16string::npos ? 0 : cut);
    }
    if (SUCCEEDED(LoadLogLibraries(folder.c_str()))) CallLogPostStart();
}

CLogPostScope::~CLogPostScope() {
    if (!m_started) return;
    // Stop has to precede the unload, since it is called through the table that the unload resets.
    CallLogPostStop();
    UnloadLogLibraries();
}

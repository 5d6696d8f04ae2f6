// ScriptEngine: an engine library for tests, with the same exports as the real
// engines. What a check answers is written in the object itself: content whose
// first line starts with "#!tvgscript" is a list of commands separated by blanks;
// any other content is clean.
//
//   status=N        answer status N (default 1, clean)
//   name=TEXT       detected name; "@init" gives "init#<number of init calls>" and
//                   "@pid" gives "pid#<process id>", so tests can see restarts
//   verdict=N       spam category
//   fail=0xHHHHHHHH return this failure instead of an answer
//   sleep=MS        wait MS milliseconds first
//   hang            wait until cancelCurrentTask (or ten minutes)
//   crash           end the process at once
//   touch=NAME      create the file scriptengine/NAME below the machine root first,
//                   so a test knows the check has begun
//   cure=TEXT       rewrite the object with TEXT (stream form) and answer cured
//
// init fails while the file "scriptengine/fail_init" exists below the machine root.
//
// Thread-safety: checks may run on any thread; the counters are atomic and the
// cancel flag is guarded by one lock.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "enginehost/engineapi.h"
#include "platform/com.h"
#include "platform/root.h"
#include "platform/text.h"

namespace {

std::atomic<int> g_inits{0};
std::atomic<bool> g_started{false};
std::mutex g_mu;
std::condition_variable g_cv;
unsigned long g_cancelGeneration = 0;

struct Script {
    DWORD status = sresultAvClean;
    DWORD verdict = 0;
    std::string name;
    HRESULT fail = S_OK;
    unsigned sleepMs = 0;
    bool hang = false;
    bool crash = false;
    bool cure = false;
    std::string cureText;
    std::string touch;
};

Script Parse(const std::string& content) {
    Script s;
    constexpr std::string_view kMagic = "#!tvgscript";
    if (content.compare(0, kMagic.size(), kMagic) != 0) return s;
    std::string line = content.substr(kMagic.size(), content.find('\n') - kMagic.size());
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        auto eq = word.find('=');
        std::string key = word.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
        if (key == "status")
            s.status = DWORD(std::stoul(value, nullptr, 0));
        else if (key == "verdict")
            s.verdict = DWORD(std::stoul(value, nullptr, 0));
        else if (key == "fail")
            s.fail = HRESULT(std::stoul(value, nullptr, 0));
        else if (key == "sleep")
            s.sleepMs = unsigned(std::stoul(value, nullptr, 0));
        else if (key == "hang")
            s.hang = true;
        else if (key == "crash")
            s.crash = true;
        else if (key == "touch")
            s.touch = value;
        else if (key == "cure") {
            s.cure = true;
            s.cureText = value;
        } else if (key == "name") {
            if (value == "@init")
                s.name = "init#" + std::to_string(g_inits.load());
            else if (value == "@pid")
                s.name = "pid#" + std::to_string(::getpid());
            else
                s.name = value;
        }
    }
    return s;
}

// Runs the timing commands; false when the check was cancelled.
bool Wait(const Script& s) {
    std::unique_lock lock(g_mu);
    unsigned long generation = g_cancelGeneration;
    auto cancelled = [&] { return g_cancelGeneration != generation; };
    if (s.sleepMs && g_cv.wait_for(lock, std::chrono::milliseconds(s.sleepMs), cancelled))
        return false;
    if (s.hang && g_cv.wait_for(lock, std::chrono::minutes(10), cancelled)) return false;
    return true;
}

int Answer(const Script& s, DWORD context, ScanResultT** result) {
    if (!s.touch.empty() && s.touch.find('/') == std::string::npos) {
        std::string dir = platform::MachineRoot() + "/scriptengine";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::FILE* f = std::fopen((dir + "/" + s.touch).c_str(), "w");
        if (f) std::fclose(f);
    }
    if (s.crash) std::_Exit(3);
    if (!Wait(s)) return ENGINE_E_TIMEOUT;
    if (FAILED(s.fail)) return s.fail;
    auto* r = static_cast<ScanResultT*>(CoTaskMemAlloc(sizeof(ScanResultT)));
    *result = r;
    if (!r) return E_OUTOFMEMORY;
    r->dwContext = context;
    r->dwStatus = s.cure ? DWORD(sresultAvCurred) : s.status;
    r->dwVerdict = s.verdict;
    r->bsObjectName = nullptr;
    if (!s.name.empty()) {
        std::u16string w = platform::ToUtf16(s.name);
        r->bsObjectName = SysAllocStringLen(w.data(), UINT(w.size()));
    }
    return S_OK;
}

}  // namespace

TVG_ENGINE_EXPORT int init() {
    std::error_code ec;
    if (std::filesystem::exists(platform::MachineRoot() + "/scriptengine/fail_init", ec))
        return E_FAIL;
    g_inits.fetch_add(1);
    g_started = true;
    return 0;
}
namespace {
int AcceptSubset(IUnknown*) {
    return 0;
}
}  // namespace

TVG_ENGINE_COMMON_EXPORTS(kAvEngineSubsetId, AcceptSubset)
TVG_ENGINE_EXPORT int cancelCurrentTask() {
    std::lock_guard lock(g_mu);
    ++g_cancelGeneration;
    g_cv.notify_all();
    return 0;
}
TVG_ENGINE_EXPORT_SHUTDOWN(ScriptShutdown);
int ScriptShutdown() {
    g_started = false;
    return 0;
}
TVG_ENGINE_EXPORT int reloadBases() {
    return g_started ? 0 : E_UNEXPECTED;
}

TVG_ENGINE_EXPORT int processMem(DWORD size, const void* data, DWORD, DWORD, DWORD context,
                                 DWORD timeLimit, ScanResultT** result) {
    if (!data || !result) return E_INVALIDARG;
    *result = nullptr;
    if (!g_started) return E_UNEXPECTED;
    Script s = Parse(std::string(static_cast<const char*>(data), size));
    s.cure = false;  // memory cannot be rewritten
    return Answer(s, context, result);
}

TVG_ENGINE_EXPORT int processStream(IStream* stream, DWORD context, DWORD timeLimit,
                                    ScanResultT** result) {
    if (!stream || !result) return E_INVALIDARG;
    *result = nullptr;
    if (!g_started) return E_UNEXPECTED;
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::string content;
    char buf[8192];
    for (;;) {
        ULONG got = 0;
        if (FAILED(stream->Read(buf, sizeof buf, &got)) || got == 0) break;
        content.append(buf, got);
    }
    Script s = Parse(content);
    if (s.cure) {
        ULARGE_INTEGER size{};
        stream->SetSize(size);
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ULONG written = 0;
        if (FAILED(stream->Write(s.cureText.data(), ULONG(s.cureText.size()), &written)))
            return E_FAIL;
    }
    return Answer(s, context, result);
}

TVG_ENGINE_EXPORT int checkFileW(const WCHAR* path, DWORD, DWORD, ScanResultT** result) {
    return E_NOTIMPL;
}
TVG_ENGINE_EXPORT int checkFileA(const char* path, DWORD, DWORD, ScanResultT** result) {
    return E_NOTIMPL;
}

// The anti-spam filter's cost: messages per second through SpamEngineBridge (envelope
// parsing, the daemon's status, the HTTP exchange over kept-alive connections, the
// answer's parsing) beside rspamd asked directly over HTTP with the same request on a
// kept-alive connection, for a 5 KiB ham message and GTUBE, with 1 and 8 parallel
// sessions (BM_Direct_*, BM_Filter_*: items_per_second). BM_Added_* ask both ways in
// turn in every iteration, so both see the same load, and count the time per check of
// each and the difference (rspamd_ms, filter_ms, added_ms). All talk to one rspamd
// (4 scanning processes) started for the run with the product's configuration.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "enginehost/engineapi.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "processes.h"
#include "rspamd_daemon.h"

namespace {

const std::string kEnvelope =
    "HELO: 192.0.2.10\nHELONAME: mail.example.com\nMAIL FROM: alice@example.com\n"
    "RCPT TO: bob@example.org\nDATA\n";
// What the filter sends for that envelope and the default configuration's setting.
const std::vector<std::string> kHeaders = {"Expect:",
                                           "Hostname: unknown",
                                           "IP: 192.0.2.10",
                                           "Helo: mail.example.com",
                                           "From: alice@example.com",
                                           "Rcpt: bob@example.org",
                                           "Content-Type: application/octet-stream",
                                           R"(Settings: {"actions":{"reject":15,"add header":6}})"};

std::string Ham() {
    std::string body;
    for (int i = 0; body.size() < 5000; ++i)
        body += "Item " + std::to_string(i) +
                ": the delivery of the spare parts is planned for the next week.\r\n";
    return "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\nSubject: Delivery plan\r\n"
           "Date: " +
           e2e::MailDateNow() +
           "\r\nMessage-ID: <plan-1@example.com>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
           body;
}

std::string Gtube() {
    return "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\nSubject: test\r\nDate: " +
           e2e::MailDateNow() +
           "\r\nMessage-ID: <gtube-1@example.com>\r\n\r\n"
           "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";
}

class FilterSubset final : public ISpamEngineSubset {
public:
    std::u16string text;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown || riid == IID_ISpamEngineSubset ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Reserved() override { return E_NOTIMPL; }
    HRESULT getFilterSetting(BSTR* out) override {
        *out = SysAllocStringLen(text.data(), UINT(text.size()));
        return S_OK;
    }
};

struct World {
    tvg_rspamd::Daemon daemon;
    std::string work;
    engineapi::ProcessMemFn processMem = nullptr;
    engineapi::ShutdownFn shutdown = nullptr;
    std::string checkUrl;
    std::string ham = Ham(), gtube = Gtube();
    bool ok = false;

    World() {
        char tmpl[] = "/tmp/tvgbench.XXXXXX";
        if (!mkdtemp(tmpl)) return;
        work = tmpl;
        setenv("TVG_ROOT", tmpl, 1);
        if (!daemon.Start(TVG_RSPAMD_CONF, work + "/rspamd", 0, 4)) {
            std::fprintf(stderr, "rspamd did not start:\n%s\n", daemon.Log().c_str());
            return;
        }
        checkUrl = "http://" + daemon.Address() + "/checkv2";
        const std::string bin = platform::ModuleHostPath(nullptr);
        HMODULE lib = LoadLibraryW(
            platform::FromHostPath(bin.substr(0, bin.rfind('/')) + "/libSpamEngineBridge.so")
                .c_str());
        if (!lib) return;
        auto init = reinterpret_cast<engineapi::InitFn>(GetProcAddress(lib, "init"));
        auto setSubset = reinterpret_cast<engineapi::SetSubsetFn>(GetProcAddress(lib, "setSubset"));
        processMem = reinterpret_cast<engineapi::ProcessMemFn>(GetProcAddress(lib, "processMem"));
        shutdown = reinterpret_cast<engineapi::ShutdownFn>(GetProcAddress(lib, "shutdown"));
        if (!init || !setSubset || !processMem || !shutdown) return;
        static FilterSubset subset;
        subset.text = platform::ToUtf16("rspamd=" + daemon.Address() + "; reject=15; add_header=6");
        if (setSubset(kSpamEngineSubsetId, &subset) != 0 || init() != 0) return;
        curl_global_init(CURL_GLOBAL_DEFAULT);
        ok = true;
    }
    ~World() {
        if (shutdown) shutdown();
        daemon.Stop();
        std::error_code ec;
        if (!work.empty()) std::filesystem::remove_all(work, ec);
    }
};

World& W() {
    static World w;
    return w;
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// rspamd asked directly: one kept-alive connection per session, the filter's request.
class DirectSession {
public:
    explicit DirectSession(const std::string& message) {
        c_ = curl_easy_init();
        for (const auto& h : kHeaders) headers_ = curl_slist_append(headers_, h.c_str());
        curl_easy_setopt(c_, CURLOPT_URL, W().checkUrl.c_str());
        curl_easy_setopt(c_, CURLOPT_PROXY, "");
        curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c_, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(c_, CURLOPT_POSTFIELDS, message.data());
        curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(message.size()));
        curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(c_, CURLOPT_WRITEDATA, &answer_);
    }
    ~DirectSession() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(c_);
    }
    // Empty when rspamd answered with the action expected.
    std::string Check(const char* action) {
        answer_.clear();
        long status = 0;
        const CURLcode rc = curl_easy_perform(c_);
        if (rc == CURLE_OK) curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_OK && status == 200 && answer_.find(action) != std::string::npos) return {};
        return "rspamd answered " + std::to_string(status) + " (curl " + std::to_string(int(rc)) +
               "): " + answer_.substr(0, 120);
    }

private:
    CURL* c_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string answer_;
};

// The same message with its envelope lines through the bridge's check.
bool FilterCheck(const std::string& content, DWORD verdict) {
    ScanResultT* r = nullptr;
    int rc = W().processMem(DWORD(content.size()), content.data(), 0, 0, 1, 30000, &r);
    const bool good = rc == 0 && r && r->dwVerdict == verdict;
    if (r) CoTaskMemFree(r);
    return good;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

struct Kind {
    const std::string& message;
    const char* action;
    DWORD verdict;
};
Kind HamKind() {
    return {W().ham, "\"no action\"", 0};
}
Kind GtubeKind() {
    return {W().gtube, "\"reject\"", 9};
}

// Messages per second, rspamd asked directly.
void Direct(benchmark::State& state, Kind k) {
    if (!W().ok) return state.SkipWithError("no rspamd or no bridge");
    DirectSession session(k.message);
    for (auto _ : state) {
        std::string why = session.Check(k.action);
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Messages per second through the filter.
void Filter(benchmark::State& state, Kind k) {
    if (!W().ok) return state.SkipWithError("no rspamd or no bridge");
    const std::string content = kEnvelope + k.message;
    for (auto _ : state) {
        if (!FilterCheck(content, k.verdict)) {
            state.SkipWithError("the check failed or gave another category");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The latency the filter adds: every iteration asks rspamd directly and through the
// filter, in turn first, so both see the same load on the machine.
void Added(benchmark::State& state, Kind k) {
    if (!W().ok) return state.SkipWithError("no rspamd or no bridge");
    DirectSession session(k.message);
    const std::string content = kEnvelope + k.message;
    double direct = 0, filtered = 0;
    bool first = state.thread_index() % 2 == 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            auto start = std::chrono::steady_clock::now();
            if ((turn == 0) == first) {
                std::string why = session.Check(k.action);
                direct += Since(start);
                if (!why.empty()) return state.SkipWithError(why.c_str());
            } else {
                bool good = FilterCheck(content, k.verdict);
                filtered += Since(start);
                if (!good) return state.SkipWithError("the check failed or gave another category");
            }
        }
        first = !first;
    }
    using C = benchmark::Counter;
    state.counters["rspamd_ms"] = C(direct, C::kAvgIterations);
    state.counters["filter_ms"] = C(filtered, C::kAvgIterations);
    state.counters["added_ms"] = C(filtered - direct, C::kAvgIterations);
}

void BM_Direct_Ham(benchmark::State& s) {
    Direct(s, HamKind());
}
void BM_Direct_Gtube(benchmark::State& s) {
    Direct(s, GtubeKind());
}
void BM_Filter_Ham(benchmark::State& s) {
    Filter(s, HamKind());
}
void BM_Filter_Gtube(benchmark::State& s) {
    Filter(s, GtubeKind());
}
void BM_Added_Ham(benchmark::State& s) {
    Added(s, HamKind());
}
void BM_Added_Gtube(benchmark::State& s) {
    Added(s, GtubeKind());
}

// A warm-up: rspamd compiles its expressions in the background after it starts.
void BM_WarmUp(benchmark::State& s) {
    if (!W().ok) return s.SkipWithError("no rspamd or no bridge");
    const std::string content = kEnvelope + W().ham;
    for (auto _ : s) FilterCheck(content, 0);
}

#define TVG_SPAM_BENCH(fn) BENCHMARK(fn)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0)
BENCHMARK(BM_WarmUp)->Iterations(2000)->Threads(4)->UseRealTime();
TVG_SPAM_BENCH(BM_Direct_Ham);
TVG_SPAM_BENCH(BM_Filter_Ham);
TVG_SPAM_BENCH(BM_Direct_Gtube);
TVG_SPAM_BENCH(BM_Filter_Gtube);
TVG_SPAM_BENCH(BM_Added_Ham);
TVG_SPAM_BENCH(BM_Added_Gtube);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // rspamd ends with the thread that started it: this one, not a benchmark's thread.
    W();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The whole SMTP road with both engines, as the run command brings it up: the release
// build installed into a machine root of its own by run.sh's own steps (run_command.h:
// scripts/install.sh, services.sh, welcome.sh), the services run by the supervisor
// (`tvgsc run-all`): the
// SMTP host with the spam filter sink asking rspamd, delivering into the demo Maildir,
// where the store host has every message scanned by libclamav through the service's
// scanner. A client of the benchmark's own sends 10 KiB messages to demo@example.test
// over 10 and over 50 parallel sessions (the virtual server's limit of sessions per
// client address lifted: they all come from 127.0.0.1), keeping every answer; a message
// it got 250 for has gone the road once it is classified (its row in the statistics'
// asscanstat table) and scanned in the store (its row in scanstat).
//
//   BM_WholeRoad     messages per second over the whole road (road_msgs_per_s), and
//                    until the last SMTP answer alone (smtp_msgs_per_s); the share of
//                    the run's statistics rows with category -1 (error_share: a check
//                    that failed and was counted, never to be seen now) and of the
//                    messages answered 4xx because their check failed or was refused
//                    (refused_share); the target of both is 0
//   BM_RspamdAlone   the same messages (as delivered, without the trace header) asked
//                    of the road's rspamd directly over HTTP /checkv2 with the filter's
//                    request headers, 10 sessions on kept-alive connections
//   BM_ClamavAlone   the same messages (as delivered) scanned by libclamav in this
//                    process, configured as the engine adapter configures it, by as
//                    many threads as the default configuration runs engine workers (4)
//
// The summary at the end sets the three figures side by side with their ratios. The
// machine root below /tmp is removed at the end (TVG_BENCH_KEEP_ROOT=1 keeps it). Build the product
// first
// (`cmake --build build/release`); needs rspamd. Figures taken on a busy machine are rough: note
// `uptime`.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bare_clamav.h"
#include "bench_setup.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "processes.h"
#include "rspamd_daemon.h"
#include "run_command.h"
#include "service/svcrpc.h"
#include "tvgstat/istatmgr.h"
#include "tvgstat/tvgstat_rpc.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSessions = 10;  // of the engines alone
constexpr int kMessageBytes = 10 * 1024;
constexpr int kMessages = 1000;    // per iteration of the road
constexpr int kEngineThreads = 4;  // OutProcCount of the default configuration
constexpr char kRecipient[] = "demo@example.test";
constexpr char kSender[] = "sender@example.test";

e2e::Supervisor* g_supervisor = nullptr;

// A failed set-up stops what runs (the supervisor stops its services) and ends.
void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "whole road benchmark set-up failed: %s\n", what.c_str());
        if (g_supervisor) g_supervisor->Interrupt(180s);
        std::exit(1);
    }
}

bool Until(const std::function<bool()>& done, std::chrono::seconds bound) {
    return e2e::Until(done, bound, 5ms);
}

long long Count(const std::string& database, const char* table, const char* where = "") {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        const std::string sql = std::string("SELECT COUNT(*) FROM ") + table + where;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

// The categories the spam filter gave, with their counts ("0:1000").
std::string Categories(const std::string& database) {
    std::string out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(
                db, "SELECT sclrate, COUNT(*) FROM asscanstat GROUP BY sclrate ORDER BY 1", -1, &st,
                nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                if (!out.empty()) out += ' ';
                out += std::to_string(sqlite3_column_int(st, 0));
                out += ':';
                out += std::to_string(sqlite3_column_int(st, 1));
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// The message without the trace header the SMTP host put at its head on delivery.
std::string WithoutTrace(const std::string& stored) {
    if (stored.rfind("Received:", 0) != 0) return stored;
    std::size_t end = stored.find('\n');
    while (end != std::string::npos && end + 1 < stored.size() &&
           (stored[end + 1] == ' ' || stored[end + 1] == '\t'))
        end = stored.find('\n', end + 1);
    return end == std::string::npos ? stored : stored.substr(end + 1);
}

// One blocking SMTP session of the load client; every answer to a message's data is
// kept. A session the server closed is opened again.
class Session {
public:
    explicit Session(int port) : m_port(port) {}
    ~Session() { Close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The code of the answer to the data; 0 when the session broke before it.
    int Send(const std::string& data) {
        if (m_fd < 0 && !Open()) return 0;
        int code = Command(std::string("MAIL FROM:<") + kSender + ">\r\n");
        if (code == 250) code = Command(std::string("RCPT TO:<") + kRecipient + ">\r\n");
        if (code == 250) code = Command("DATA\r\n");
        if (code == 354) code = Command(data);
        if (code == 0 || code == 421) Close();
        return code == 354 ? 0 : code;
    }

private:
    bool Open() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(std::uint16_t(m_port));
        timeval tv{300, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || Reply() != 220 ||
            Command("EHLO bench.example\r\n") != 250) {
            Close();
            return false;
        }
        return true;
    }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        m_in.clear();
    }
    int Command(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::send(m_fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return 0;
            done += std::size_t(n);
        }
        return Reply();
    }
    int Reply() {
        for (;;) {
            std::size_t lf;
            while ((lf = m_in.find('\n')) != std::string::npos) {
                std::string line = m_in.substr(0, lf);
                m_in.erase(0, lf + 1);
                if (line.size() >= 4 && line[3] == ' ') return std::atoi(line.c_str());
            }
            char buf[4096];
            ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) return 0;
            m_in.append(buf, std::size_t(n));
        }
    }
    int m_port;
    int m_fd = -1;
    std::string m_in;
};

// A message of about kMessageBytes, dot-stuffed and ended for the wire.
std::string WireMessage(int n) {
    std::string m = std::string("From: ") + kSender + "\r\nTo: " + kRecipient +
                    "\r\nSubject: bench " + std::to_string(n) + "\r\nMessage-ID: <bench-" +
                    std::to_string(n) + "-" + std::to_string(::getpid()) + "@example.test>\r\n\r\n";
    while (m.size() < std::size_t(kMessageBytes))
        m += "Line " + std::to_string(m.size()) + " of a message of the benchmark's load.\r\n";
    return m + ".\r\n";
}

struct Answers {
    int accepted = 0, refused = 0, failed = 0;
};

struct World {
    std::string root, prog, maildir, database;
    int rspamdPort = 0, smtpPort = 0;
    e2e::Supervisor supervisor;
    long long scanRowsPerMessage = 1;
    std::vector<std::string> delivered;  // the messages as the store holds them
    cl_engine* engine = nullptr;

    ~World() {
        supervisor.Interrupt(180s);
        if (engine) cl_engine_free(engine);
        bench::RemoveRoot(root);
    }

    // One batch over `sessions` sessions: 250s, 4xx (a check that failed or was refused:
    // the message is to be sent again) and anything else.
    Answers Source(int sessions, int messages) {
        std::atomic<int> next{0}, accepted{0}, refused{0}, failed{0};
        std::vector<std::thread> threads;
        for (int s = 0; s < sessions; ++s)
            threads.emplace_back([&] {
                Session session(smtpPort);
                for (int n; (n = next.fetch_add(1)) < messages;) {
                    int code = session.Send(WireMessage(sent + n));
                    (code == 250 ? accepted : code / 100 == 4 ? refused : failed)++;
                }
            });
        for (auto& t : threads) t.join();
        sent += messages;
        return {accepted.load(), refused.load(), failed.load()};
    }
    int sent = 0;
    // Until both roads have counted `messages` more than the counts given.
    bool Counted(long long spamBefore, long long scanBefore, int messages,
                 std::chrono::seconds bound) {
        return Until(
            [&] {
                return Count(database, "asscanstat") >= spamBefore + messages &&
                       Count(database, "scanstat") >= scanBefore + messages * scanRowsPerMessage;
            },
            bound);
    }
};

World& W() {
    static World* w = [] {
        auto* world = new World;
        world->root = bench::MakeTempRoot("tvg-wholeroad");
        Check(!world->root.empty(), "machine root");
        world->prog = world->root + e2e::kRunCommandProg;
        world->maildir = world->root + e2e::kDemoMaildir;
        world->rspamdPort = tvg_rspamd::FreePort();
        const e2e::Output installed = e2e::InstallAsRunCommand(TVG_SOURCE_DIR, bench::BinDir(),
                                                               world->root, world->rspamdPort);
        Check(installed.code == 0, "installation: " + installed.text);
        // Every session of the load comes from 127.0.0.1.
        Check(e2e::Shell(world->prog + "/tvgreg",
                         {"set", "HKLM\\Software\\Microsoft\\SMTPSVC\\VirtualServers\\1",
                          "MaxConnectionsPerClient", "dword", "0"})
                      .code == 0,
              "the limit of sessions per client");
        Check(world->supervisor.Start(world->prog, world->root + "/supervisor.out"), "supervisor");
        g_supervisor = &world->supervisor;
        std::fprintf(stderr, "machine root: %s\n", world->root.c_str());

        world->smtpPort = e2e::SmtpHostPort(world->root + "/svc/tvgsmtphost.out", 300s);
        Check(world->smtpPort != 0, "the SMTP host");
        Check(Until([&] { return tvg_rspamd::Pong(world->rspamdPort); }, 300s), "rspamd");
        Check(e2e::WaitForText(world->root + "/svc/tvgstorehost.out", "watching 1 store(s)", 300s),
              "the store host");

        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            platform::ComPtr<IWatchdog> watchdog;
            Check(CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_LOCAL_SERVER, IID_IWatchdog,
                                   watchdog.put_void()) == S_OK,
                  "the service");
            platform::ComPtr<IUnknown> unk;
            platform::ComPtr<IStatMgr> stat;
            HRESULT hr = watchdog->GetStatMgr(unk.put());
            if (SUCCEEDED(hr)) hr = unk.As(&stat);
            Check(hr == S_OK, "statistics: " + std::to_string(hr));
            BSTR db = nullptr;
            Check(stat->GetDatabasePath(&db) == S_OK, "statistics database");
            world->database = platform::ToHostPath(std::u16string(db, SysStringLen(db)));
            SysFreeString(db);
        }

        // A warm-up batch: the first messages connect the sink and the plug-in to the
        // service, start the engine hosts and let rspamd compile its expressions. It
        // also tells how many objects the store host scans per message.
        constexpr int kWarmUp = 100;
        const Answers warm = world->Source(kSessions, kWarmUp);
        Check(warm.failed == 0, "warm-up: " + std::to_string(warm.failed) + " answers not 2xx/4xx");
        Check(Until([&] { return Count(world->database, "asscanstat") >= warm.accepted; }, 300s),
              "warm-up classified");
        Check(Until([&] { return Count(world->database, "scanstat") >= warm.accepted; }, 300s),
              "warm-up scanned");
        std::this_thread::sleep_for(2s);  // rows of the last messages still on their way
        world->scanRowsPerMessage =
            std::max(1LL, Count(world->database, "scanstat") / std::max(1, warm.accepted));
        std::fprintf(stderr, "objects scanned per message: %lld; categories: %s\n",
                     world->scanRowsPerMessage, Categories(world->database).c_str());

        // The engine as the adapter builds it, on the bases the installation holds.
        const std::string temp = world->root + "/clamtmp";
        fs::create_directories(temp);
        cl_engine* e = bench::BareClamavEngine(world->prog + "/bases", temp);
        Check(e != nullptr, "bare engine");
        world->engine = e;
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return world;
    }();
    return *w;
}

// The delivered messages, read once after the road's runs. The SMTP host delivers into
// unscanned/, and the store host publishes each message into new/ once scanned (a
// clean one as it came): they are read from new/ once unscanned/ holds none.
const std::vector<std::string>& Delivered() {
    static std::once_flag once;
    std::call_once(once, [] {
        Check(Until(
                  [] {
                      std::error_code ec;
                      return fs::directory_iterator(W().maildir + "/unscanned", ec) ==
                             fs::directory_iterator();
                  },
                  300s),
              "every delivered message published");
        for (auto& e : fs::directory_iterator(W().maildir + "/new"))
            W().delivered.push_back(e2e::Slurp(e.path().string()));
        Check(!W().delivered.empty(), "delivered messages");
    });
    return W().delivered;
}

std::map<std::string, double> g_figures;
std::mutex g_figuresLock;

void Keep(const std::string& name, double value) {
    std::lock_guard lock(g_figuresLock);
    g_figures[name] = value;
}

void BM_WholeRoad(benchmark::State& state) {
    World& w = W();
    const int sessions = int(state.range(0));
    double roadSeconds = 0, smtpSeconds = 0;
    long long rows = 0, errors = 0, refused = 0;
    for (auto _ : state) {
        const long long spam = Count(w.database, "asscanstat"),
                        scan = Count(w.database, "scanstat"),
                        spamErrors = Count(w.database, "asscanstat", " WHERE sclrate = -1");
        const auto t0 = Clock::now();
        const Answers a = w.Source(sessions, kMessages);
        if (a.failed != 0) {
            state.SkipWithError(
                (std::to_string(a.failed) + " answers neither 2xx nor 4xx").c_str());
            return;
        }
        smtpSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        if (!w.Counted(spam, scan, a.accepted, 600s)) {
            state.SkipWithError("the messages were not all classified and scanned");
            return;
        }
        roadSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        rows += Count(w.database, "asscanstat") - spam;
        errors += Count(w.database, "asscanstat", " WHERE sclrate = -1") - spamErrors;
        refused += a.refused;
    }
    const double messages = double(state.iterations()) * kMessages;
    const double errorShare = rows ? double(errors) / double(rows) : 0;
    const double refusedShare = double(refused) / messages;
    state.counters["road_msgs_per_s"] = messages / roadSeconds;
    state.counters["smtp_msgs_per_s"] = messages / smtpSeconds;
    state.counters["error_share"] = errorShare;
    state.counters["refused_share"] = refusedShare;
    const std::string key = "road" + std::to_string(sessions);
    Keep(key, messages / roadSeconds);
    Keep(key + "_errors", errorShare);
    Keep(key + "_refused", refusedShare);
    state.SetLabel("categories " + Categories(w.database));
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// rspamd asked directly, with the request the filter makes for these messages.
void BM_RspamdAlone(benchmark::State& state) {
    static std::once_flag once;
    static std::vector<std::string> bodies;
    std::call_once(once, [] {
        for (const auto& m : Delivered()) bodies.push_back(WithoutTrace(m));
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(W().rspamdPort) + "/checkv2";
    const std::vector<std::string> headers = {
        "Expect:",
        "Hostname: unknown",
        "IP: 127.0.0.1",
        "Helo: localhost",
        std::string("From: ") + kSender,
        std::string("Rcpt: ") + kRecipient,
        "Content-Type: application/octet-stream",
        R"(Settings: {"actions":{"reject":15,"add header":6}})"};
    CURL* c = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    std::string answer;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    std::size_t next = std::size_t(state.thread_index());
    for (auto _ : state) {
        const std::string& body = bodies[next % bodies.size()];
        next += std::size_t(state.threads());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        answer.clear();
        long status = 0;
        if (curl_easy_perform(c) != CURLE_OK ||
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200 ||
            answer.find("\"action\"") == std::string::npos) {
            state.SkipWithError(("rspamd answered " + std::to_string(status)).c_str());
            break;
        }
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    state.SetItemsProcessed(state.iterations());
}

// libclamav in this process on the same messages, as the store holds them.
void BM_ClamavAlone(benchmark::State& state) {
    const auto& messages = Delivered();
    cl_scan_options opts = bench::BareClamavOptions();
    std::size_t next = std::size_t(state.thread_index());
    std::string m;
    for (auto _ : state) {
        // A header line of its own makes every scan's bytes fresh, so libclamav's clean
        // cache never answers from an earlier pass over the same messages (the road
        // scans each message once); the copy costs about a microsecond of the scan.
        m = "X-Bench-Scan: " + std::to_string(next) + "\r\n";
        m += messages[next % messages.size()];
        next += std::size_t(state.threads());
        cl_fmap_t* map = cl_fmap_open_memory(m.data(), m.size());
        const char* name = nullptr;
        unsigned long scanned = 0;
        cl_error_t rc =
            cl_scanmap_callback(map, nullptr, &name, &scanned, W().engine, &opts, nullptr);
        cl_fmap_close(map);
        if (rc != CL_CLEAN) {
            state.SkipWithError("libclamav did not answer clean");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Keeps each alone figure (items per second of the whole run) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            const std::string name = r.benchmark_name();
            if (name.rfind("BM_RspamdAlone", 0) == 0) Keep("rspamd", it->second.value);
            if (name.rfind("BM_ClamavAlone", 0) == 0) Keep("clamav", it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void PrintSummary() {
    auto get = [](const char* k) {
        auto it = g_figures.find(k);
        return it == g_figures.end() ? 0.0 : it->second;
    };
    const double road = get("road10"), rspamd = get("rspamd"), clamav = get("clamav");
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf(
        "\nWhole SMTP road, 10 KiB messages (messages per second; share of the messages\n"
        "counted with category -1 / answered 4xx as their check failed or was refused):\n");
    for (int sessions : {10, 50}) {
        const std::string key = "road" + std::to_string(sessions);
        std::printf(
            "  whole road, %2d sessions (SMTP host + spam filter/rspamd + store host/"
            "libclamav): %8.1f  (-1: %.1f%%, 4xx: %.1f%%)\n",
            sessions, get(key.c_str()), 100 * get((key + "_errors").c_str()),
            100 * get((key + "_refused").c_str()));
    }
    std::printf(
        "  rspamd alone (/checkv2, %d sessions, the road's daemon):            %8.1f\n"
        "  libclamav alone (%d threads in one process):                        %8.1f\n",
        kSessions, rspamd, kEngineThreads, clamav);
    if (road > 0 && rspamd > 0 && clamav > 0)
        std::printf(
            "  ratio road / rspamd alone: %.2f; road / libclamav alone: %.2f;\n"
            "  road / both engines in series (1 / (1/rspamd + 1/libclamav)): %.2f\n",
            road / rspamd, road / clamav, road * (1 / rspamd + 1 / clamav));
    std::printf("  load average at the end: %.2f %.2f %.2f on %ld cores\n", load[0], load[1],
                load[2], sysconf(_SC_NPROCESSORS_ONLN));
}

BENCHMARK(BM_WholeRoad)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_RspamdAlone)->Threads(kSessions)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ClamavAlone)->Threads(kEngineThreads)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The supervisor and the service are started from this thread.
    W();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintSummary();
    benchmark::Shutdown();
    delete &W();
    return 0;
}

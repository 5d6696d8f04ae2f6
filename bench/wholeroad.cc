// The whole SMTP road with both engines, as the run command brings it up: the release
// build installed into a machine root of its own by run.sh's own steps (run_command.h:
// scripts/install.sh, services.sh, welcome.sh) with the default configuration, the
// services run by the supervisor (`tvgsc run-all`): the SMTP host with the spam filter
// sink asking rspamd, delivering into the demo Maildir, where the store host has every
// message scanned by libclamav through the service's scanner. A client of the
// benchmark's own sends messages of 1 KiB, 10 KiB, 100 KiB and 1 MiB to
// demo@example.test over 1, 10, 20 and 50 parallel sessions (the virtual server's limit
// of sessions per client address lifted: they all come from 127.0.0.1), keeping every
// answer; a message it got 250 for has gone the road once it is classified (its row in
// the statistics' asscanstat table) and scanned in the store (its row in scanstat).
//
//   BM_WholeRoad     messages per second over the whole road (road_msgs_per_s), and
//                    until the last SMTP answer alone (smtp_msgs_per_s); the share of
//                    the messages without a verdict (no_verdict_share: answered 4xx as
//                    their check failed or was refused, or counted with category -1);
//                    the target is 0. After each run, the CPU time, context switches
//                    and read/write system calls per message of every process below
//                    the supervisor, summed by program, read from /proc
//   BM_RspamdAlone   the same messages (as the filter sends them) asked of the road's
//                    rspamd directly over HTTP /checkv2 with the filter's request
//                    headers, over the Unix socket the filter uses, by as many
//                    sessions as the road's run
//   BM_ClamavAlone   the same messages (as stored) scanned by libclamav in this process,
//                    configured as the engine adapter configures it, by as many threads
//                    as the default configuration runs engine workers (4)
//
// The summary at the end sets each road figure beside its anchors with the ratios.
// TVG_BENCH_TREE=<source tree> measures that tree's release build (its build/release/bin)
// instead of this one's, so that two trees are compared by one benchmark. The machine
// root below /tmp is removed at the end (TVG_BENCH_KEEP_ROOT=1 keeps it). Build the
// product first (`cmake --build build/release`); needs rspamd. Figures taken on a busy
// machine are rough: the summary gives the load.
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
#include <cstring>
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

constexpr int kSessions = 10;      // of the engines alone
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

// A message of `bytes`, dot-stuffed and ended for the wire.
std::string WireMessage(int n, int bytes) {
    std::string m = std::string("From: ") + kSender + "\r\nTo: " + kRecipient +
                    "\r\nSubject: bench " + std::to_string(n) + "\r\nMessage-ID: <bench-" +
                    std::to_string(n) + "-" + std::to_string(::getpid()) + "@example.test>\r\n\r\n";
    m.reserve(std::size_t(bytes) + 100);
    while (m.size() < std::size_t(bytes))
        m += "Line " + std::to_string(m.size()) + " of a message of the benchmark's load.\r\n";
    return m + ".\r\n";
}

// The same message as the spam filter hands it to rspamd and as the store holds it:
// LF line ends, no dot-stuffing (no line of it starts with a dot).
std::string StoredMessage(int n, int bytes) {
    std::string wire = WireMessage(n, bytes);
    wire.resize(wire.size() - 3);
    std::string out;
    out.reserve(wire.size());
    for (std::size_t i = 0; i < wire.size(); ++i)
        if (!(wire[i] == '\r' && i + 1 < wire.size() && wire[i + 1] == '\n')) out += wire[i];
    return out;
}

// Messages of one run: enough for a few seconds at every size, fewer for one session.
int MessagesOfRun(int sessions, int bytes) {
    const long long budget = (sessions == 1 ? 8LL : 32LL) << 20;
    return int(std::clamp<long long>(budget / bytes, sessions == 1 ? 30 : 60, 2000));
}

struct Answers {
    int accepted = 0, refused = 0, failed = 0;
};

// What the processes below the supervisor spent, read from /proc: CPU time (clock
// ticks), context switches of the threads alive (each task's own counts) and the
// read and write system calls (syscr + syscw, counted for the whole process).
struct ProcessCost {
    std::string name;
    double cpuTicks = 0, switches = 0, syscalls = 0;
};

std::string ReadText(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return {};
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

double FieldAfter(const std::string& text, const char* key) {
    const std::size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + std::strlen(key));
}

std::map<int, ProcessCost> CostsBelow(int ancestor) {
    std::map<int, int> parent;
    std::map<int, std::string> stats;
    for (auto& e : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string n = e.path().filename().string();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = ReadText(e.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid);
        parent[std::atoi(n.c_str())] = ppid;
        stats[std::atoi(n.c_str())] = stat;
    }
    std::map<int, ProcessCost> out;
    for (const auto& [pid, stat] : stats) {
        int p = pid;
        while (p > 1 && p != ancestor) p = parent.count(p) ? parent[p] : 0;
        if (p != ancestor || pid == ancestor) continue;
        ProcessCost c;
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        c.name = stat.substr(open + 1, close - open - 1);
        // Fields 14 and 15 (utime, stime), counted from the state (field 3).
        std::vector<std::string> fields;
        std::size_t at = close + 2;
        while (at < stat.size() && fields.size() < 13) {
            std::size_t sp = stat.find(' ', at);
            fields.push_back(stat.substr(at, sp - at));
            at = sp == std::string::npos ? stat.size() : sp + 1;
        }
        if (fields.size() >= 13)
            c.cpuTicks = std::atof(fields[11].c_str()) + std::atof(fields[12].c_str());
        const std::string io = ReadText("/proc/" + std::to_string(pid) + "/io");
        c.syscalls = FieldAfter(io, "syscr:") + FieldAfter(io, "syscw:");
        std::error_code ec;
        for (auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            const std::string st = ReadText(t.path().string() + "/status");
            c.switches += FieldAfter(st, "voluntary_ctxt_switches:") +
                          FieldAfter(st, "nonvoluntary_ctxt_switches:");
        }
        out[pid] = c;
    }
    return out;
}

// The costs between two readings per message, summed by program name.
std::string CostReport(const std::map<int, ProcessCost>& before,
                       const std::map<int, ProcessCost>& after, double messages) {
    std::map<std::string, ProcessCost> byName;
    std::map<std::string, int> count;
    for (const auto& [pid, a] : after) {
        ProcessCost d = a;
        auto it = before.find(pid);
        if (it != before.end()) {
            d.cpuTicks -= it->second.cpuTicks;
            d.switches -= it->second.switches;
            d.syscalls -= it->second.syscalls;
        }
        ProcessCost& sum = byName[a.name];
        sum.cpuTicks += d.cpuTicks;
        sum.switches += d.switches;
        sum.syscalls += d.syscalls;
        ++count[a.name];
    }
    const double tick = 1000.0 / double(sysconf(_SC_CLK_TCK));
    std::string out;
    ProcessCost total;
    char line[256];
    for (const auto& [name, c] : byName) {
        if (c.cpuTicks <= 0 && c.switches <= 0) continue;
        std::snprintf(line, sizeof line,
                      "    %-16s x%-3d %7.3f ms CPU %7.1f switches %7.1f r/w calls\n", name.c_str(),
                      count[name], c.cpuTicks * tick / messages, c.switches / messages,
                      c.syscalls / messages);
        out += line;
        total.cpuTicks += c.cpuTicks;
        total.switches += c.switches;
        total.syscalls += c.syscalls;
    }
    std::snprintf(line, sizeof line, "    %-21s %7.3f ms CPU %7.1f switches %7.1f r/w calls\n",
                  "all", total.cpuTicks * tick / messages, total.switches / messages,
                  total.syscalls / messages);
    return out + line;
}

struct World {
    std::string root, prog, maildir, database;
    int rspamdPort = 0, smtpPort = 0;
    e2e::Supervisor supervisor;
    long long scanRowsPerMessage = 1;
    cl_engine* engine = nullptr;

    ~World() {
        supervisor.Interrupt(180s);
        if (engine) cl_engine_free(engine);
        bench::RemoveRoot(root);
    }

    // One batch over `sessions` sessions: 250s, 4xx (a check that failed or was refused:
    // the message is to be sent again) and anything else.
    Answers Source(int sessions, int messages, int bytes) {
        std::atomic<int> next{0}, accepted{0}, refused{0}, failed{0};
        std::vector<std::jthread> threads;
        for (int s = 0; s < sessions; ++s)
            threads.emplace_back([&] {
                Session session(smtpPort);
                for (int n; (n = next.fetch_add(1)) < messages;) {
                    int code = session.Send(WireMessage(sent + n, bytes));
                    (code == 250 ? accepted : code / 100 == 4 ? refused : failed)++;
                }
            });
        for (auto& t : threads) t.join();
        sent += messages;
        return {accepted.load(), refused.load(), failed.load()};
    }
    int sent = 0;
    // The socket of the root's daemon that the filter asks through (tvg-rspamd.sh).
    std::string RspamdSocket() const {
        return root + "/rspamd/run/normal-" + std::to_string(rspamdPort) + ".sock";
    }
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

// The product measured: this tree's release build, or the tree TVG_BENCH_TREE names
// (its release build in build/release/bin), so that two trees are measured by the
// same benchmark one after the other.
std::string TreeDir() {
    const char* t = std::getenv("TVG_BENCH_TREE");
    return t && *t ? std::string(t) : std::string(TVG_SOURCE_DIR);
}
std::string TreeBin() {
    const char* t = std::getenv("TVG_BENCH_TREE");
    return t && *t ? std::string(t) + "/build/release/bin" : bench::BinDir();
}

World& W() {
    static World* w = [] {
        auto* world = new World;
        world->root = bench::MakeTempRoot("tvg-wholeroad");
        Check(!world->root.empty(), "machine root");
        world->prog = world->root + e2e::kRunCommandProg;
        world->maildir = world->root + e2e::kDemoMaildir;
        world->rspamdPort = tvg_rspamd::FreePort();
        std::fprintf(stderr, "product: %s\n", TreeBin().c_str());
        const e2e::Output installed =
            e2e::InstallAsRunCommand(TreeDir(), TreeBin(), world->root, world->rspamdPort);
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
        Check(fs::is_socket(world->RspamdSocket()), "rspamd's socket " + world->RspamdSocket());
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
        const Answers warm = world->Source(kSessions, kWarmUp, 10 * 1024);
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

// The figures of the summary, by name: "road/<sessions>/<KiB>", "rspamd/...",
// "clamav/<KiB>", "noverdict/...", "refused/...", "errors/...".
std::map<std::string, double> g_figures;
std::mutex g_figuresLock;
std::vector<std::string> g_costs;

void Keep(const std::string& name, double value) {
    std::lock_guard lock(g_figuresLock);
    g_figures[name] = value;
}
std::string Key(const char* what, int sessions, int kib) {
    return std::string(what) + "/" + std::to_string(sessions) + "/" + std::to_string(kib);
}

void BM_WholeRoad(benchmark::State& state) {
    World& w = W();
    const int sessions = int(state.range(0)), kib = int(state.range(1)), bytes = kib * 1024;
    const int perRun = MessagesOfRun(sessions, bytes);
    double roadSeconds = 0, smtpSeconds = 0;
    long long rows = 0, errors = 0, refused = 0;
    std::map<int, ProcessCost> before = CostsBelow(int(w.supervisor.pid()));
    for (auto _ : state) {
        const long long spam = Count(w.database, "asscanstat"),
                        scan = Count(w.database, "scanstat"),
                        spamErrors = Count(w.database, "asscanstat", " WHERE sclrate = -1");
        const auto t0 = Clock::now();
        const Answers a = w.Source(sessions, perRun, bytes);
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
    const double messages = double(state.iterations()) * perRun;
    const std::string costs = CostReport(before, CostsBelow(int(w.supervisor.pid())), messages);
    const double errorShare = rows ? double(errors) / double(rows) : 0;
    const double refusedShare = double(refused) / messages;
    // A message without a verdict: answered 4xx (its check failed or was refused) or
    // counted with category -1.
    const double noVerdict = (double(refused) + double(errors)) / messages;
    state.counters["road_msgs_per_s"] = messages / roadSeconds;
    state.counters["smtp_msgs_per_s"] = messages / smtpSeconds;
    state.counters["no_verdict_share"] = noVerdict;
    state.counters["refused_share"] = refusedShare;
    state.counters["error_share"] = errorShare;
    Keep(Key("road", sessions, kib), messages / roadSeconds);
    Keep(Key("noverdict", sessions, kib), noVerdict);
    {
        std::lock_guard lock(g_figuresLock);
        g_costs.push_back("  " + std::to_string(sessions) + " sessions, " + std::to_string(kib) +
                          " KiB, per message:\n" + costs);
    }
    std::fprintf(stderr, "per process and message:\n%s", costs.c_str());
    state.SetLabel("categories " + Categories(w.database));
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// rspamd asked directly over HTTP /checkv2 with the request the filter makes, by as
// many sessions as the road had, for as many messages as the road's run: over the
// Unix socket the filter asks through and of the road's own daemon and workers, so
// that the two differ only by what the road adds.
void BM_RspamdAlone(benchmark::State& state) {
    const int sessions = int(state.range(0)), kib = int(state.range(1)), bytes = kib * 1024;
    const int perRun = MessagesOfRun(sessions, bytes);
    std::vector<std::string> bodies;
    for (int i = 0; i < 16; ++i) bodies.push_back(StoredMessage(1000000 + i, bytes));
    const std::string url = "http://127.0.0.1:" + std::to_string(W().rspamdPort) + "/checkv2";
    const std::string socket = W().RspamdSocket();
    const std::vector<std::string> headers = {
        "Expect:",
        "Hostname: unknown",
        "IP: 127.0.0.1",
        "Helo: localhost",
        std::string("From: ") + kSender,
        std::string("Rcpt: ") + kRecipient,
        "Content-Type: application/octet-stream",
        R"(Settings: {"actions":{"reject":15,"add header":6}})"};
    double seconds = 0;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        std::atomic<int> next{0};
        std::vector<std::jthread> threads;
        const auto t0 = Clock::now();
        for (int s = 0; s < sessions; ++s)
            threads.emplace_back([&] {
                CURL* c = curl_easy_init();
                curl_slist* list = nullptr;
                for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
                std::string answer;
                curl_easy_setopt(c, CURLOPT_URL, url.c_str());
                curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
                curl_easy_setopt(c, CURLOPT_PROXY, "");
                curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
                curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
                curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
                curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
                curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
                for (int n; (n = next.fetch_add(1)) < perRun;) {
                    const std::string& body = bodies[std::size_t(n) % bodies.size()];
                    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
                    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
                    answer.clear();
                    long status = 0;
                    if (curl_easy_perform(c) != CURLE_OK ||
                        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
                        status != 200 || answer.find("\"action\"") == std::string::npos)
                        ++failures;
                }
                curl_slist_free_all(list);
                curl_easy_cleanup(c);
            });
        for (auto& t : threads) t.join();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (failures) {
        state.SkipWithError((std::to_string(failures) + " checks without an answer").c_str());
        return;
    }
    const double messages = double(state.iterations()) * perRun;
    state.counters["msgs_per_s"] = messages / seconds;
    Keep(Key("rspamd", sessions, kib), messages / seconds);
}

// libclamav in this process on the same messages as the store holds them, by as many
// threads as the default configuration runs engine workers.
void BM_ClamavAlone(benchmark::State& state) {
    const int kib = int(state.range(0));
    static std::mutex lock;
    static std::map<int, std::vector<std::string>> messagesOfSize;
    const std::vector<std::string>* messages;
    {
        std::lock_guard l(lock);
        auto& m = messagesOfSize[kib];
        if (m.empty())
            for (int i = 0; i < 16; ++i) m.push_back(StoredMessage(2000000 + i, kib * 1024));
        messages = &m;
    }
    cl_scan_options opts = bench::BareClamavOptions();
    std::size_t next = std::size_t(state.thread_index());
    std::string m;
    for (auto _ : state) {
        // A header line of its own makes every scan's bytes fresh, so libclamav's clean
        // cache never answers from an earlier pass over the same messages (the road
        // scans each message once); the copy costs about a microsecond of the scan.
        m = "X-Bench-Scan: " + std::to_string(next) + "\r\n";
        m += (*messages)[next % messages->size()];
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

// Keeps each libclamav figure (items per second of the whole run) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            const std::string name = r.benchmark_name();
            if (name.rfind("BM_ClamavAlone/", 0) == 0)
                Keep("clamav/" + std::to_string(std::atoi(name.c_str() + 15)), it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

constexpr int kSessionCounts[] = {1, 10, 20, 50};
constexpr int kSizesKiB[] = {1, 10, 100, 1024};

void PrintSummary() {
    auto get = [](const std::string& k) {
        auto it = g_figures.find(k);
        return it == g_figures.end() ? -1.0 : it->second;
    };
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf(
        "\nWhole SMTP road (SMTP host + spam filter/rspamd + store host/libclamav), messages\n"
        "per second beside rspamd alone with as many sessions (the road's daemon and\n"
        "workers), and the share of mail without a verdict (answered 4xx or counted -1):\n"
        "  %-8s %-8s %10s %12s %7s %11s %14s %7s\n",
        "size", "sessions", "road", "rspamd alone", "ratio", "no verdict", "libclamav (4)",
        "ratio");
    for (int kib : kSizesKiB)
        for (int sessions : kSessionCounts) {
            const double road = get(Key("road", sessions, kib));
            if (road < 0) continue;
            const double rspamd = get(Key("rspamd", sessions, kib));
            const double clamav = get("clamav/" + std::to_string(kib));
            std::printf("  %5d KiB %-8d %10.1f %12.1f %7.2f %10.2f%% %14.1f %7.2f\n", kib, sessions,
                        road, rspamd, rspamd > 0 ? road / rspamd : 0,
                        100 * get(Key("noverdict", sessions, kib)), clamav,
                        clamav > 0 ? road / clamav : 0);
        }
    std::printf("CPU, context switches and read/write system calls per message, by process:\n");
    for (const auto& c : g_costs) std::printf("%s", c.c_str());
    std::printf("  load average at the end: %.2f %.2f %.2f on %ld cores\n", load[0], load[1],
                load[2], sysconf(_SC_NPROCESSORS_ONLN));
}

void RoadArgs(benchmark::internal::Benchmark* b) {
    for (int kib : kSizesKiB)
        for (int sessions : kSessionCounts) b->Args({sessions, kib});
}

BENCHMARK(BM_WholeRoad)
    ->Apply(RoadArgs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_RspamdAlone)
    ->Apply(RoadArgs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_ClamavAlone)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1024)
    ->Threads(kEngineThreads)
    ->UseRealTime()
    ->MinTime(2.0);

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

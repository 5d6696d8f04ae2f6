// Messages per second through the SMTP host (tvgsmtphost) with a null filter bound as
// its sink, driven by Postfix's smtp-source with 10 parallel sessions and 10 KiB
// messages, beside Postfix's smtp-sink driven the same way: the ceiling of SMTP on
// this machine. The ratio host / smtp-sink is the figure to watch (goal: at least 0.5).
//
//   BM_SmtpSinkCeiling         smtp-source -> smtp-sink
//   BM_HostRelayNullSink       smtp-source -> tvgsmtphost (null sink) -> smtp-sink
//   BM_HostMaildirNullSink     smtp-source -> tvgsmtphost (null sink) -> Maildir, fsync'd
//   BM_HostMaildirUnbound      the same with no sink bound
//   BM_OneSession/bound|none   one session, so the time per message shows what the sink
//                              call adds to each message's latency
//   BM_SinkCall/bound|none     the host's end-of-data step in process (binding store read,
//                              sink call) for one 10 KiB message
//   BM_BindingStoreRead        the binding store read alone
//
// Each run makes a machine root of its own below /tmp and removes it afterwards. Needs
// smtp-source and smtp-sink (Debian package postfix) in /usr/sbin.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_setup.h"
#include "mailmsg.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/smtpbindings.h"
#include "platform/text.h"
#include "postfix_instance.h"
#include "processes.h"
#include "sinks.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSessions = 10;
constexpr int kMessageBytes = 10 * 1024;
constexpr int kMessages = 2000;
constexpr char16_t kServerKey[] = u"Software\\Microsoft\\SMTPSVC\\VirtualServers\\1";

// The machine root of this run, with the test sinks registered.
struct Root {
    std::string dir, bin;
    Root() {
        dir = bench::MakeTempRoot("tvgbench-smtp");
        ::chmod(dir.c_str(), 0755);
        bin = bench::BinDir();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::string lib = bin + "/libsmtphost_testsink.so";
        if (!bench::RegisterServer(lib)) std::fprintf(stderr, "cannot register %s\n", lib.c_str());
    }
    ~Root() { bench::RemoveRoot(dir); }
    void Configure(bool bound, const std::string& mode, int nextHop) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServerKey);
        platform::reg::SetString(HKEY_LOCAL_MACHINE, kServerKey, u"LocalDomains", u"example.test");
        platform::reg::SetString(HKEY_LOCAL_MACHINE, kServerKey, u"MaildirRoot",
                                 platform::ToUtf16(dir + "/mail"));
        platform::reg::SetString(HKEY_LOCAL_MACHINE, kServerKey, u"DeliveryMode",
                                 platform::ToUtf16(mode));
        platform::reg::SetDword(HKEY_LOCAL_MACHINE, kServerKey, u"WorkerThreads", 16);
        // The host takes mail only for mailboxes it knows.
        platform::reg::SetString(HKEY_LOCAL_MACHINE, kServerKey, u"Mailboxes",
                                 u"user@example.test");
        if (nextHop)
            platform::reg::SetString(HKEY_LOCAL_MACHINE, kServerKey, u"NextHop",
                                     platform::ToUtf16("127.0.0.1:" + std::to_string(nextHop)));
        platform::smtpbind::RemoveBinding(u"1", platform::smtpbind::kInboundCommandEvent,
                                          u"{BENCH}");
        if (bound) {
            platform::smtpbind::Binding b;
            b.source = u"1";
            b.eventType = platform::smtpbind::kInboundCommandEvent;
            b.id = u"{BENCH}";
            b.enabled = true;
            b.sinkClass = u"SmtpHostTest.NullSink";
            b.rule = u"_EOD";
            platform::smtpbind::AddBinding(b);
        }
    }
};

Root& TheRoot() {
    static Root root;
    return root;
}

// tvgsmtphost serving virtual server 1 on a free port.
struct Host {
    pid_t pid = -1;
    int port = 0;
    Host() {
        const std::string log = TheRoot().dir + "/tvgsmtphost.log";
        pid = e2e::Spawn({TheRoot().bin + "/tvgsmtphost", "--server", "1", "--port", "0"},
                         "/dev/null", log);
        if (pid > 0) port = e2e::SmtpHostPort(log, 10s);
    }
    ~Host() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        e2e::WaitExit(pid);
    }
};

void Drive(benchmark::State& state, int port, int sessions, int messages) {
    double seconds = 0;
    for (auto _ : state) {
        e2e::SmtpSource source;
        source.sessions = sessions;
        source.messages = messages;
        source.bytes = kMessageBytes;
        source.sender = "sender@example.org";
        auto t0 = std::chrono::steady_clock::now();
        const bool ok = source.Send(port, TheRoot().dir + "/smtp-source.log");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) {
            state.SkipWithError(
                ("smtp-source failed: " + e2e::Slurp(TheRoot().dir + "/smtp-source.log")).c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * messages);
    // How long one message takes within its session, from MAIL to the answer to its data.
    state.counters["ms_per_msg"] =
        seconds * 1000.0 * sessions / double(state.iterations() * messages);
}

void BM_SmtpSinkCeiling(benchmark::State& state) {
    e2e::SmtpSink sink(TheRoot().dir + "/smtp-sink.log");
    Drive(state, sink.port(), kSessions, kMessages);
}

void BM_HostRelayNullSink(benchmark::State& state) {
    e2e::SmtpSink sink(TheRoot().dir + "/smtp-sink.log");
    TheRoot().Configure(true, "relay", sink.port());
    Host host;
    Drive(state, host.port, kSessions, kMessages);
}

void BM_HostMaildir(benchmark::State& state, bool bound) {
    TheRoot().Configure(bound, "maildir", 0);
    Host host;
    Drive(state, host.port, kSessions, kMessages);
    std::error_code ec;
    fs::remove_all(TheRoot().dir + "/mail", ec);
}
void BM_HostMaildirNullSink(benchmark::State& state) {
    BM_HostMaildir(state, true);
}
void BM_HostMaildirUnbound(benchmark::State& state) {
    BM_HostMaildir(state, false);
}

void BM_OneSession(benchmark::State& state) {
    e2e::SmtpSink sink(TheRoot().dir + "/smtp-sink.log");
    TheRoot().Configure(state.range(0) != 0, "relay", sink.port());
    Host host;
    state.SetLabel(state.range(0) ? "bound" : "none");
    Drive(state, host.port, 1, 500);
}

// The end-of-data step alone: the binding store read, the sink call, for one message.
void BM_SinkCall(benchmark::State& state) {
    TheRoot().Configure(state.range(0) != 0, "maildir", 0);
    state.SetLabel(state.range(0) ? "bound" : "none");
    smtphost::SinkDispatcher dispatcher("1", [](const std::string&) {});
    std::string content = "Subject: bench\r\n\r\n";
    while (content.size() < size_t(kMessageBytes)) content += std::string(76, 'x') + "\r\n";
    for (auto _ : state) {
        smtphost::MailMessage* m = nullptr;
        smtphost::MailMessage::CreateObject(&m, std::string(content),
                                            std::vector<std::string>{"user@example.test"},
                                            size_t(1) << 20);
        auto s = smtphost::NewSessionBag("127.0.0.1", "h", false);
        smtphost::FillMessageProperties(*m, smtphost::Envelope{"a@b.test", "h", "127.0.0.1", {}});
        smtphost::SinkVerdict v = dispatcher.Run(m, s.get());
        benchmark::DoNotOptimize(v);
        m->Release();
    }
    dispatcher.ReleaseAll();
}

// The binding store read alone, which the host does for every message.
void BM_BindingStoreRead(benchmark::State& state) {
    TheRoot().Configure(state.range(0) != 0, "maildir", 0);
    state.SetLabel(state.range(0) ? "one binding" : "none");
    for (auto _ : state) {
        auto bindings = platform::smtpbind::ListBindings(platform::smtpbind::kInboundCommandEvent);
        benchmark::DoNotOptimize(bindings);
    }
}

BENCHMARK(BM_SmtpSinkCeiling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HostRelayNullSink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HostMaildirNullSink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HostMaildirUnbound)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OneSession)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_SinkCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BindingStoreRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

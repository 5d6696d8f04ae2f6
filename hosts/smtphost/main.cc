// tvgsmtphost: the SMTP service with its protocol events, for one virtual server.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "platform/com.h"
#include "server.h"

namespace {

const char kUsage[] =
    "Usage: tvgsmtphost --server ID [OPTIONS]\n"
    "\n"
    "Serves SMTP for the virtual server ID, configured below\n"
    "HKLM\\Software\\Microsoft\\SMTPSVC\\VirtualServers\\ID of the machine root (TVG_ROOT).\n"
    "At the end of every message the sinks bound to the server's inbound-command event\n"
    "are called; a message they pass is stored in the recipient's Maildir or relayed to\n"
    "the next hop, and acknowledged only then. A sink that fails answers the client with\n"
    "a temporary failure (451), so no mail is accepted unchecked. Runs in the foreground\n"
    "until SIGTERM or SIGINT and logs to standard error.\n"
    "\n"
    "Options:\n"
    "  --server ID          the virtual server (required)\n"
    "  --listen ADDR:PORT   listen here in place of BindAddress and Port ([v6]:PORT)\n"
    "  --port N             listen on this port in place of Port (0: any free port)\n"
    "  --help               this text\n";

std::mutex g_logLock;

// Called from the main thread and the signal thread and also handed to the server; the lock keeps
// each line and its flush together.
void Log(const std::string& line) {
    std::lock_guard lock(g_logLock);
    std::fprintf(stderr, "tvgsmtphost: %s\n", line.c_str());
    std::fflush(stderr);
}

bool ParsePort(const std::string& text, uint16_t* port) {
    // These tests come before std::stoul, which throws on empty or non-numeric text. Five digits
    // always fit an unsigned long, so 65536 gets through here and is refused by the range test
    // below.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long v = std::stoul(text);
    if (v > 65535) return false;
    *port = uint16_t(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string serverId, listen;
    std::string portText;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i past the value so the loop does not take it for an option. Whatever follows is
        // accepted, even if it starts with a dash.
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tvgsmtphost: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--server") {
            serverId = value("--server");
        } else if (a == "--listen") {
            listen = value("--listen");
        } else if (a == "--port") {
            portText = value("--port");
        } else {
            std::fprintf(stderr, "tvgsmtphost: bad argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (serverId.empty()) {
        std::fprintf(stderr, "tvgsmtphost: no virtual server given (see --help)\n");
        return 2;
    }

    // Signals are taken by one thread; every other thread starts with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Must come before the server and the signal thread are created, since a new thread inherits
    // its creator's mask. sigwait also needs the signals blocked, or they would take their default
    // action.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    smtphost::VirtualServer config;
    std::string error;
    // Failures to load the configuration or to listen exit with 1; mistakes on the command line
    // exit with 2.
    if (!smtphost::LoadVirtualServer(serverId, &config, &error)) {
        Log(error);
        return 1;
    }
    if (!listen.empty()) {
        std::string host;
        uint16_t port = 0;
        if (!smtphost::ParseHostPort(listen, &host, &port, true)) {
            std::fprintf(stderr, "tvgsmtphost: --listen takes ADDR:PORT\n");
            return 2;
        }
        config.bindAddress = host;
        config.port = port;
    }
    // Applied after --listen, so --port wins when both are given: --listen with port 25 and --port
    // 2525 keeps the address and uses 2525.
    if (!portText.empty() && !ParsePort(portText, &config.port)) {
        std::fprintf(stderr, "tvgsmtphost: --port takes a number from 0 to 65535\n");
        return 2;
    }

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool clean = true;
    {
        // The enclosing block ends the server's life before the CoUninitialize that follows it.
        smtphost::Server server(config, Log);
        if (!server.Listen(&error)) {
            Log(error);
            CoUninitialize();
            return 1;
        }
        std::string mode =
            config.delivery == smtphost::DeliveryMode::Maildir
                ? "Maildir " + config.maildirRoot
                : "relay to " + config.nextHopHost + ":" + std::to_string(config.nextHopPort);
        Log("virtual server " + config.id + " listening on " + server.ListenText() +
            ", delivering by " + mode);
        // Waiting in a normal thread lets Log take its mutex and Stop run as ordinary code, which
        // a signal handler could not do safely. The lambda holds references to locals, so it must
        // be joined before they go.
        std::jthread signals([&] {
            int sig = 0;
            sigwait(&stopSignals, &sig);
            Log("stopping");
            server.Stop();
        });
        clean = server.Run();
        // Run may also end on its own (a broken event loop); the signal thread then
        // gets its signal from here.
        pthread_kill(signals.native_handle(), SIGTERM);
        // Waits for Stop to return before the server can be destroyed. Until this join the handle
        // stays valid, so the pthread_kill above is allowed even if the thread has already
        // finished.
        signals.join();
        if (!clean) {
            Log("a sink did not return; stopped without waiting for it");
            std::fflush(stderr);
            // Leaves without running destructors, because the sink that is still running may be
            // using the server's objects. _exit does not flush stdio either, hence the flush
            // before it.
            _exit(0);
        }
    }
    CoUninitialize();
    Log("stopped");
    return 0;
}

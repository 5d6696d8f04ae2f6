// tvgstorehost: the mail store's virus-scanning host for Maildir stores.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "maildir.h"
#include "platform/com.h"
#include "platform/text.h"
#include "rescan.h"
#include "storehost.h"

namespace {

// The ranges and defaults quoted here repeat the ones in main's option loop, such as 1 to 64 for
// --threads and --scans, so a change there needs the same change in this text.
const char kUsage[] =
    "Usage: tvgstorehost [OPTIONS]        watch the stores and scan every message that arrives\n"
    "       tvgstorehost scan [OPTIONS]   scan every message the stores hold once, then exit\n"
    "\n"
    "A store is a Maildir or a tree of them (<root>/<domain>/<local>/ with Maildir++\n"
    "folders such as .Junk/); folders made later are watched as they appear. Each\n"
    "message that arrives in a folder's unscanned/ (where the SMTP host delivers, out of\n"
    "IMAP servers' sight) or new/ is shown, item by item (its body parts, its attachments\n"
    "and the files uuencoded in its texts), to the scanning plug-in named by the store's\n"
    "registry value\n"
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan \"Library\".\n"
    "What the plug-in answers is carried out: a changed message is rewritten in place\n"
    "(atomically, with its Maildir size fields kept right), a blocked attachment is taken\n"
    "out, a blocked message is moved to the store's quarantine folder, and a message the\n"
    "plug-in deletes is removed; a message of unscanned/ is then published into new/. A\n"
    "message whose scan fails is tried again later; one that cannot be scanned (too\n"
    "large, too many parts, its retries used up) goes to quarantine, with an event and a\n"
    "notice in its mailbox. A store whose protection the console's store list turns off\n"
    "(its flag HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\<computer>\\\n"
    "Private-<store GUID> \"VirusScanEnabled\" is 0, read again every second) has its\n"
    "mail published as it came and is left out of background rescans. Runs until\n"
    "SIGTERM or SIGINT. The machine root is TVG_ROOT.\n"
    "\n"
    "Options:\n"
    "  --store NAME=ROOT      a store and its root (a Maildir or a tree of mailboxes);\n"
    "                         repeat for several stores; at least one is needed\n"
    "  --quarantine DIR       where blocked messages go (default: MAILDIR/quarantine)\n"
    "  --threads N            scanning threads, 1 to 64 (default: the DWORD ScanningThreads\n"
    "                         of the VirusScan key above, followed while the host runs,\n"
    "                         else 8: the scanner's engines are kept busy while other\n"
    "                         threads read and write messages)\n"
    "  --scans N              of them, how many scan in the plug-in at once, 1 to 64\n"
    "                         (default 8); a scan the scanner's task queue cannot take\n"
    "                         waits within its time limit\n"
    "  --max-size BYTES       larger messages go to quarantine unscanned (default: the\n"
    "                         SMTP host's largest MaxMessageSize and its trace header)\n"
    "  --retry-seconds N      delay before a failed scan is tried again (default 30)\n"
    "  --retries N            attempts before a message is given up (default 20)\n"
    "  --plugin PATH          the plug-in library, in place of the registry value\n"
    "  --scan-existing        also scan what new/ holds at start-up (unscanned/ always is)\n"
    "  --help                 this text\n"
    "\n"
    "Without --store the stores are the text values of\n"
    "HKLM\\Software\\TVG4Exchange\\StoreHost\\Stores (a store's name, its root), and\n"
    "without --scan-existing the DWORD ScanExisting of the key above decides; the\n"
    "installation writes both.\n";

// Formats the whole line in one stdio call, so lines logged from different threads do not mix.
// StoreHost gets this function as its logger too.
void Log(const std::string& line) {
    std::fprintf(stderr, "tvgstorehost: %s\n", line.c_str());
    std::fflush(stderr);
}

// Accepts a decimal number that fills the whole text and lies within low and high, both included.
// On failure *out keeps its value.
bool ParseNumber(const char* text, unsigned long long low, unsigned long long high,
                 unsigned long long* out) {
    char* end = nullptr;
    // strtoull reports overflow through errno alone and does not clear it on success, so an older
    // error would otherwise refuse a good number.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    // "8x" fails because end stops at the x, "" because end never leaves text. "-1" is wrapped by
    // strtoull to the largest 64-bit value and fails against high.
    if (errno || !end || *end || end == text || v < low || v > high) return false;
    *out = v;
    return true;
}

}  // namespace

// Control runs in one line: options, then registry values for what the options left open, then the
// plug-in, then the host, which either works through one queue of messages (scan) or is fed by the
// watcher until a signal comes. The exit code is 2 for a bad command line or no store, 1 when the
// plug-in or the watching fails, and otherwise 0.
int main(int argc, char** argv) {
    storehost::KeepMessageBuffers();
    storehost::HostConfig config;
    bool sizeGiven = false, threadsGiven = false;
    bool scanOnce = false, scanExisting = false, scanExistingGiven = false;
    std::string pluginPath, quarantine;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the option and moves i onto it, so the loop does not read the
        // value as an option of its own. A missing value ends the program with code 2.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tvgstorehost: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        unsigned long long n = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "scan" && i == 1) {
            scanOnce = true;
        } else if (a == "--store") {
            std::string s = value("--store");
            // The split is at the first '=', so a root may contain one: "a=/x=y" is the store "a"
            // with the root "/x=y". An empty name or an empty root is refused.
            auto eq = s.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == s.size()) {
                std::fprintf(stderr, "tvgstorehost: --store takes NAME=MAILDIR\n");
                return 2;
            }
            config.stores.push_back({s.substr(0, eq), s.substr(eq + 1), {}});
        } else if (a == "--quarantine") {
            quarantine = value("--quarantine");
        } else if (a == "--threads" && ParseNumber(value("--threads"), 1, 64, &n)) {
            config.threads = unsigned(n);
            threadsGiven = true;
        } else if (a == "--scans" && ParseNumber(value("--scans"), 1, 64, &n)) {
            config.scansAtOnce = unsigned(n);
        } else if (a == "--max-size" && ParseNumber(value("--max-size"), 1, 1ull << 32, &n)) {
            config.maxMessageBytes = size_t(n);
            sizeGiven = true;
        } else if (a == "--retry-seconds" && ParseNumber(value("--retry-seconds"), 0, 86400, &n)) {
            config.retryDelay = std::chrono::seconds(n);
        } else if (a == "--retries" && ParseNumber(value("--retries"), 1, 1000, &n)) {
            config.maxRetries = unsigned(n);
        } else if (a == "--plugin") {
            pluginPath = value("--plugin");
        } else if (a == "--scan-existing") {
            scanExisting = scanExistingGiven = true;
        } else {
            std::fprintf(stderr, "tvgstorehost: bad argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    // Without stores on the command line, the host runs with what the installation
    // registered.
    if (config.stores.empty()) {
        // One --store is enough to keep the registered stores out: the two lists are not merged.
        // The registered ScanExisting is read in this branch as well, so with --store the
        // command-line flag alone decides.
        storehost::RegisteredSettings registered = storehost::ReadRegisteredSettings();
        for (const std::string& line : registered.refused) Log("registry: " + line);
        config.stores = std::move(registered.stores);
        if (!scanExistingGiven) scanExisting = registered.scanExisting;
    }
    if (config.stores.empty()) {
        std::fprintf(stderr, "tvgstorehost: no store given or registered (see --help)\n");
        return 2;
    }
    // One --quarantine value is given to all the stores, over whatever the entries held before.
    for (auto& s : config.stores) s.quarantine = quarantine;

    // Signals are taken by one thread; every other thread starts with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // A new thread inherits the mask of the thread that starts it, so this must come before the
    // first thread is started. A thread with SIGTERM unblocked could receive it, and its default
    // action would end the process without the orderly stop below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!sizeGiven) config.maxMessageBytes = storehost::SmtpMaxMessageBytes();
    // Zero from RegisteredThreads means there is no count to use, and config.threads keeps its
    // default.
    if (!threadsGiven)
        if (unsigned n = storehost::RegisteredThreads()) config.threads = n;
    storehost::InitMime();
    // The allocator and the plug-in are declared outside the host's block, so they outlive the
    // host that works with them.
    storehost::Allocator allocator;
    storehost::Plugin plugin;
    std::u16string path =
        pluginPath.empty() ? storehost::RegisteredPluginPath() : platform::ToUtf16(pluginPath);
    if (path.empty()) {
        Log("no plug-in: the store's VirusScan \"Library\" registry value is not set");
        return 1;
    }
    std::string error;
    if (FAILED(plugin.Load(path, allocator, &error))) {
        Log(error);
        return 1;
    }
    Log("plug-in " + platform::ToUtf8(path) + " from \"" + plugin.vendor() + "\" loaded");

    // The inner block ends the host's life before plugin.Unload(). Code of an unloaded library
    // must not be called, so nothing that uses the plug-in may move below the block.
    int rc = 0;
    {
        storehost::StoreHost host(config, plugin, allocator, Log);
        host.Start();
        // A store is known by its position in this list: Enqueue, StoreProtected and the watcher
        // all take that index.
        const auto& stores = host.config().stores;
        if (scanOnce) {
            // Both loops fill the queue before Drain is called: first what is pending, then what
            // the folders list. The flag that carries scanExisting in the watching mode is false
            // here, as the folder loop follows.
            for (size_t i = 0; i < stores.size(); ++i) {
                for (const auto& m :
                     storehost::PendingMessages(stores[i].maildir, stores[i].quarantine, false))
                    host.Enqueue(i, m);
                for (const auto& folder :
                     storehost::MaildirFolders(stores[i].maildir, stores[i].quarantine))
                    for (const auto& m : storehost::ListMessages(folder)) host.Enqueue(i, m);
            }
            host.Drain();
        } else {
            // The watches are set up before the waiting messages are listed further down. In the
            // opposite order a message arriving between the two steps would be in neither.
            storehost::Watcher watcher;
            for (size_t i = 0; i < stores.size(); ++i) {
                // The loop goes on after a failure, so the log names each store that cannot be
                // watched. One failure is enough to skip the watching and return 1.
                if (!watcher.Add(i, stores[i].maildir, stores[i].quarantine)) {
                    Log("cannot watch " + stores[i].maildir + ": " + std::strerror(errno));
                    rc = 1;
                }
            }
            if (rc == 0) {
                std::jthread signals([&] {
                    int sig = 0;
                    // sigwait takes a signal that is blocked and pending, so no handler is needed
                    // and watcher.Stop() runs in an ordinary thread. Stop is what makes the Run
                    // call below return.
                    sigwait(&stopSignals, &sig);
                    watcher.Stop();
                });
                // What waits unpublished is always scanned: nothing else ever shows it.
                for (size_t i = 0; i < stores.size(); ++i)
                    for (const auto& m : storehost::PendingMessages(
                             stores[i].maildir, stores[i].quarantine, scanExisting))
                        host.Enqueue(i, m);
                // A background rescan shows every message of every protected store
                // again. What is left of it when its time limit passes is given up.
                storehost::RescanWatch rescan;
                // The console's thread count reaches the running pool.
                unsigned threads = config.threads;
                // A count given with --threads is fixed for the run, so the registry is not
                // followed then.
                if (!threadsGiven)
                    rescan.AlsoOnEachLook([&] {
                        const unsigned n = storehost::RegisteredThreads();
                        // `threads` holds the count last applied. With 8 running and 16 registered
                        // the pool is set to 16 once, and the next look finds both equal. A
                        // registered value that disappears reads as 0 and leaves the pool alone.
                        if (n == 0 || n == threads) return;
                        threads = n;
                        host.SetThreads(n);
                        Log("scanning threads: " + std::to_string(n));
                    });
                std::mutex rescanLock;
                // The paths the rescan has queued. They let the time limit drop the rescan's
                // messages and leave other queued mail in place.
                std::set<std::string> rescanned;
                rescan.Start(
                    [&] {
                        Log("background rescan");
                        for (size_t i = 0; i < stores.size(); ++i) {
                            // Protection is asked for when the rescan reaches the store, so a
                            // store switched off since start-up is left out.
                            if (!host.StoreProtected(i)) {
                                Log("background rescan: store " + stores[i].name +
                                    " is not protected, left out");
                                continue;
                            }
                            for (const auto& folder :
                                 storehost::MaildirFolders(stores[i].maildir, stores[i].quarantine))
                                for (const auto& m : storehost::ListMessages(folder)) {
                                    {
                                        // The path is recorded before it is queued. The other way
                                        // round, the time limit could pass between the two steps
                                        // and leave a message queued that the set does not know.
                                        // The lock covers the insertion alone.
                                        std::lock_guard lock(rescanLock);
                                        rescanned.insert(m);
                                    }
                                    host.Enqueue(i, m);
                                }
                        }
                    },
                    [&] {
                        std::lock_guard lock(rescanLock);
                        size_t n = host.DropQueued(
                            [&](const std::string& p) { return rescanned.count(p) > 0; });
                        rescanned.clear();
                        Log("background rescan stopped at its time limit, " + std::to_string(n) +
                            " message(s) left unscanned");
                    });
                Log("watching " + std::to_string(config.stores.size()) + " store(s)");
                // Run holds the main thread until Stop is called or watching fails, and hands each
                // arriving message to the queue.
                if (!watcher.Run(
                        [&](size_t store, const std::string& p) { host.Enqueue(store, p); })) {
                    Log(std::string("watching failed: ") + std::strerror(errno));
                    rc = 1;
                    // After a failure no signal may ever come, and the join below would wait for
                    // good. The thread has SIGTERM blocked, so this one wakes its sigwait and does
                    // not kill the process.
                    pthread_kill(signals.native_handle(), SIGTERM);
                }
                signals.join();
            }
        }
        // Reached from the scan, the watching and the failed set-up alike, since the host was
        // started before the mode was chosen.
        host.Stop();
    }
    plugin.Unload();
    CoUninitialize();
    Log("stopped");
    return rc;
}

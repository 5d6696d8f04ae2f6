// The mail store's scanning host: for every message that arrives in a watched Maildir
// (and for every message of a background scan) it shows each item of the message to
// the scanning plug-in and carries out what the plug-in answers: leave it, change it
// (new content, name or type), block it (an attachment is taken out of the message; a
// blocked message goes to the store's quarantine folder), or delete the message.
// A changed message is rewritten atomically; an untouched message is never written.
//
// A scan that fails (the service out of reach, the plug-in's error) leaves the message
// as it is and queues it again after the retry delay, a bounded number of times; then
// the message is withheld: moved to quarantine, with an event and a notice in the
// mailbox, as is every message that cannot be scanned at all (larger than the SMTP
// host accepts, more parts or deeper nesting than the host shows). A message of
// unscanned/ is published into new/ once scanned and its action applied; in a store
// the protection does not cover, or with the protection switched off, it is published
// unscanned. Whatever is no regular file (a folder, a FIFO, a link) is skipped with
// its reason logged.
//
// Thread-safety: ProcessMessage may run on several threads at once; the plug-in is
// shared, each message is handled by one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"
#include "plugin.h"
#include "storeflags.h"

namespace storehost {

struct StoreConfig {
    std::string name;        // the store's name (shown to the plug-in as the database)
    std::string maildir;     // the store's root: a Maildir, or a tree of mailboxes
    std::string quarantine;  // where blocked messages go; default <maildir>/quarantine
    // The console's store list names the store by the GUID that follows from its name
    // (platform/localstores.h). The host makes the store's key when it takes the store
    // up; a store whose flag is 0 has its new mail published as it came and is left
    // out of background rescans.
};

// The store host's settings as the installation registers them below
// HKLM\Software\TVG4Exchange\StoreHost: the value ScanExisting (1: what new/ holds at
// start-up is scanned too) and, in its subkey Stores, one text value a store, named
// after the store and holding its root (a Windows path of the machine root, or a host
// path). The command line's --store and --scan-existing take their place.
inline constexpr char16_t kStoreHostKey[] = u"Software\\TVG4Exchange\\StoreHost";
struct RegisteredSettings {
    std::vector<StoreConfig> stores;
    bool scanExisting = false;
    // What was registered but cannot be used, one line each.
    std::vector<std::string> refused;
};
RegisteredSettings ReadRegisteredSettings();

// Room for what the SMTP host puts in front of the content (its trace header).
inline constexpr size_t kTraceHeaderRoom = 4096;
// The size limit that follows the SMTP host's: the largest MaxMessageSize of the
// virtual servers the registry holds (each at its default when unset), with the room
// for the trace header. A message the SMTP host accepts is never too large to scan.
size_t SmtpMaxMessageBytes();

// Scanning threads when none are configured: 8, twice the scanner manager's engines
// of the default configuration, so that the engines are kept busy while other threads
// parse messages and write them back. How many of them are inside the plug-in at once
// is HostConfig::scansAtOnce.
unsigned DefaultThreads();
// The most scanning threads a host runs.
inline constexpr unsigned kMaxThreads = 64;

struct HostConfig {
    std::vector<StoreConfig> stores;
    unsigned threads = DefaultThreads();
    // Plug-in calls under way at once, each one scan of the scanner manager at most.
    // The default configuration's manager queues 5 scans beside its 4 engines' and
    // refuses a scan beyond that, even while its engines are only between two scans;
    // the plug-in asks a refused scan again within its time limit, so a call past what
    // the manager admits waits a moment instead of failing. By default every thread
    // may be inside the plug-in: fewer calls at once left the engines waiting.
    unsigned scansAtOnce = DefaultThreads();
    size_t maxMessageBytes = 10u * 1024 * 1024 + kTraceHeaderRoom;
    std::chrono::milliseconds retryDelay{30000};
    unsigned maxRetries = 20;
};

enum class Outcome {
    Untouched,    // every item left as it was
    Rewritten,    // items changed or taken out; the message was written anew
    Quarantined,  // the message itself was blocked
    Deleted,      // the plug-in asked to delete the whole message
    Gone,         // the file was no longer there (a reader took it away)
    Failed,       // a scan failed or the file could not be handled; nothing changed
    Skipped,      // not a message file (a folder, a FIFO, a link): left alone for good
    Withheld,     // it cannot be scanned: moved to quarantine, the mailbox told
};

// The event the host reports when it withholds a message: the message's path, where
// it went and why.
inline constexpr DWORD kEventWithheld = 0x80040101;
const char* OutcomeName(Outcome o);

// Called from the pool's threads, several at once.
using LogFn = std::function<void(const std::string&)>;

// Sets the process's allocator up for messages of a few MiB handled one after another
// (the host program calls it first thing). glibc hands such blocks out as fresh
// mappings, or trims them off the heap when they are freed, and every page then faults
// in again for the next message: some 600 faults, 10 ms, for a 1 MiB attachment.
// Blocks of up to 16 MiB stay in the heap, and up to 32 MiB of freed room stays with it.
void KeepMessageBuffers();

class StoreHost {
public:
    StoreHost(HostConfig config, Plugin& plugin, Allocator& allocator, LogFn log);
    ~StoreHost();

    // One message, on the calling thread.
    Outcome ProcessMessage(size_t store, const std::string& path);

    // The pool: messages queued here are processed by `threads` threads; failed ones
    // come back after the retry delay.
    void Start();
    void Enqueue(size_t store, const std::string& path, unsigned attempt = 0);
    // Waits until the queue is empty and no message is in work (retries included).
    void Drain();
    // Grows or shrinks the running pool to `threads` (1 to kMaxThreads): new threads
    // start at once; surplus ones end once the message in hand is done, and what is
    // queued waits for the others. No message is dropped or taken twice.
    void SetThreads(unsigned threads);
    // The pool's threads that are not ending.
    unsigned Threads();
    // Takes the queued messages that `which` names off the queue (those in work finish);
    // how many. A background rescan given up ends so.
    size_t DropQueued(const std::function<bool(const std::string& path)>& which);
    void Stop();

    const HostConfig& config() const { return m_config; }
    // Whether the protection covers the store now (read again at most once a second).
    bool StoreProtected(size_t store) { return m_flags->Protected(store); }

private:
    struct Job {
        size_t store;
        std::string path;
        unsigned attempt;
        std::chrono::steady_clock::time_point due;
    };
    void Worker();
    // Quarantines a message that cannot be scanned, reports the event and leaves a
    // notice in its mailbox.
    Outcome Withhold(const StoreConfig& store, const std::string& path, const std::string& why);
    Outcome Publish(const std::string& path);
    void NoteOwnWrite(const std::string& path);
    void ForgetOwnWrite(const std::string& path);
    static constexpr std::chrono::seconds kOwnWriteMemory{300};

    HostConfig m_config;
    Plugin& m_plugin;
    Allocator& m_allocator;
    LogFn m_log;
    std::u16string m_serverName;
    std::unique_ptr<StoreFlags> m_flags;
    std::unique_ptr<std::counting_semaphore<>> m_scans;  // scansAtOnce plug-in calls

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Job> m_queue;
    // Paths queued or in work: one arrival seen twice (the watch and the listing of a
    // new folder) is one job.
    std::set<std::string> m_pending;
    // Messages this host has just written into new/ itself: their arrival is our own
    // rewrite, already scanned, and is not queued again (the time bounds entries whose
    // arrival is never seen).
    std::map<std::string, std::chrono::steady_clock::time_point> m_ownWrites;
    unsigned m_busy = 0;
    bool m_stopping = false;
    bool m_started = false;
    unsigned m_target = 0;  // threads wanted
    unsigned m_live = 0;    // threads running and not ending
    std::vector<std::jthread> m_threads;
    std::vector<std::thread::id> m_ended;  // ended surplus threads, to be joined
};

}  // namespace storehost

#include "storehost.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "maildir.h"
#include "platform/com.h"
#include "platform/computer.h"
#include "platform/eventlog.h"
#include "platform/localstores.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "rescan.h"

namespace storehost {
namespace {

std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", unsigned(hr));
    return buf;
}

// A name from the file system as printable text for a notice or the log.
std::string Printable(const std::string& s, size_t max = 200) {
    std::string out;
    for (char c : s.substr(0, max)) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    return out;
}

void ReportWithheld(const std::string& path, const std::string& moved, const std::string& why) {
    HANDLE log = RegisterEventSourceW(nullptr, u"TVGStoreHost");
    if (!log) return;
    std::u16string texts[3] = {platform::ToUtf16(path), platform::ToUtf16(moved),
                               platform::ToUtf16(why)};
    LPCWSTR strings[3] = {texts[0].c_str(), texts[1].c_str(), texts[2].c_str()};
    ReportEventW(log, EVENTLOG_WARNING_TYPE, 0, kEventWithheld, nullptr, 3, 0, strings, nullptr);
    DeregisterEventSource(log);
}

// The notice a mailbox gets for a message withheld from it, written as a delivery is
// (tmp/, then renamed into new/); its path, or the errno value of the step that failed.
PathResult WriteNotice(const std::string& folder, const std::string& fileName,
                       const std::string& why,
                       const std::function<void(const std::string&)>& beforeRename) {
    using Failed = platform::Failure<int>;
    static std::atomic<unsigned> sequence{0};
    const std::string text =
        "From: TVG4Exchange <postmaster@localhost>\n"
        // "Сообщение помещено в карантин"
        "Subject: "
        "=?UTF-8?B?0KHQvtC+0LHRidC10L3QuNC1INC/0L7QvNC10YnQtdC90L4g0LIg0LrQsNGA0LDQvdGC0LjQvQ==?=\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: 8bit\n\n"
        "Сообщение не проверено на вирусы и не доставлено: оно помещено в карантин.\n"
        "A message was not scanned for viruses and was not delivered: it is in quarantine.\n\n"
        "File: " +
        Printable(fileName) + "\nReason: " + why + "\n";
    const std::string name = std::to_string(::time(nullptr)) + ".N" + std::to_string(::getpid()) +
                             "Q" + std::to_string(sequence++) +
                             ".tvgstorehost,S=" + std::to_string(text.size());
    const std::string tmp = folder + "/tmp/" + name;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Failed(errno);
    const ssize_t written = ::write(fd, text.data(), text.size());
    int error = written < 0 ? errno : EIO;  // a short write sets no errno
    bool ok = written == ssize_t(text.size());
    if (ok && ::fsync(fd) != 0) {
        error = errno;
        ok = false;
    }
    ::close(fd);
    const std::string path = folder + "/new/" + name;
    if (ok) beforeRename(path);
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return Failed(error);
    }
    return path;
}

}  // namespace

RegisteredSettings ReadRegisteredSettings() {
    RegisteredSettings r;
    r.scanExisting =
        platform::reg::GetDword(HKEY_LOCAL_MACHINE, kStoreHostKey, u"ScanExisting").value_or(0) ==
        1;
    // The same list the store protection section shows, so the console names the
    // stores this host serves.
    auto registered = platform::stores::RegisteredStores();
    if (!registered) return r;
    r.refused = std::move(registered->refused);
    for (const auto& s : registered->stores) {
        const std::u16string& text = s.root;
        const std::string storeName = platform::ToUtf8(s.name);
        std::string host =
            !text.empty() && text[0] == u'/' ? platform::ToUtf8(text) : platform::ToHostPath(text);
        while (host.size() > 1 && host.back() == '/') host.pop_back();
        if (host.empty()) {
            r.refused.push_back("store " + storeName + ": its root is not a usable path");
            continue;
        }
        r.stores.push_back({storeName, host, {}});
    }
    return r;
}

size_t SmtpMaxMessageBytes() {
    // The SMTP host's own default when no virtual server sets the value.
    DWORD largest = 10u * 1024 * 1024;
    HKEY servers = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\SMTPSVC\\VirtualServers", 0,
                      KEY_READ, &servers) == ERROR_SUCCESS) {
        for (DWORD i = 0; i < 1000; ++i) {
            WCHAR name[256] = {};
            DWORD length = 256;
            if (RegEnumKeyExW(servers, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            HKEY server = nullptr;
            if (RegOpenKeyExW(servers, name, 0, KEY_QUERY_VALUE, &server) != ERROR_SUCCESS)
                continue;
            DWORD value = 0, type = 0, size = sizeof value;
            if (RegQueryValueExW(server, u"MaxMessageSize", nullptr, &type,
                                 reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                type == REG_DWORD)
                largest = std::max(largest, value);
            RegCloseKey(server);
        }
        RegCloseKey(servers);
    }
    return size_t(largest) + kTraceHeaderRoom;
}

const char* OutcomeName(Outcome o) {
    switch (o) {
        case Outcome::Untouched:
            return "untouched";
        case Outcome::Rewritten:
            return "rewritten";
        case Outcome::Quarantined:
            return "quarantined";
        case Outcome::Deleted:
            return "deleted";
        case Outcome::Gone:
            return "gone";
        case Outcome::Failed:
            return "failed";
        case Outcome::Skipped:
            return "skipped";
        case Outcome::Withheld:
            return "withheld";
    }
    return "?";
}

unsigned DefaultThreads() {
    return 8;
}

StoreHost::StoreHost(HostConfig config, Plugin& plugin, Allocator& allocator, LogFn log)
    : m_config(std::move(config)), m_plugin(plugin), m_allocator(allocator), m_log(std::move(log)) {
    for (auto& s : m_config.stores)
        if (s.quarantine.empty()) s.quarantine = s.maildir + "/quarantine";
    m_config.scansAtOnce = std::max(1u, m_config.scansAtOnce);
    m_target = std::clamp(m_config.threads, 1u, kMaxThreads);
    m_scans = std::make_unique<std::counting_semaphore<>>(std::ptrdiff_t(m_config.scansAtOnce));
    WCHAR name[64] = {};
    DWORD size = 64;
    if (GetComputerNameW(name, &size)) m_serverName.assign(name, size);
    // The store's key is where the console's store list keeps its protection flag.
    std::vector<GUID> ids;
    for (const auto& s : m_config.stores) {
        ids.push_back(platform::stores::StoreGuid(platform::ToUtf16(s.name)));
        if (!platform::stores::MountStoreKey(m_serverName, ids.back()))
            m_log("store " + s.name + ": cannot make its key " +
                  platform::ToUtf8(platform::stores::StoreKeyPath(m_serverName, ids.back())) +
                  "; it stays protected");
    }
    m_flags = std::make_unique<StoreFlags>(m_serverName, std::move(ids));
}

StoreHost::~StoreHost() {
    Stop();
}

void KeepMessageBuffers() {
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

Outcome StoreHost::Withhold(const StoreConfig& store, const std::string& path,
                            const std::string& why) {
    PathResult moved = QuarantineMessage(path, store.quarantine);
    if (!moved) {
        if (moved.error() == ENOENT) return Outcome::Gone;
        m_log(path + ": cannot move to quarantine (" + std::strerror(moved.error()) + ")");
        return Outcome::Failed;
    }
    m_log(path + ": not scanned (" + why + "), withheld in " + *moved);
    ReportWithheld(path, *moved, why);
    const std::string mailbox = MailboxOf(MaildirFolderOf(path));
    // Our own text: its arrival in new/ is not queued.
    PathResult notice = WriteNotice(mailbox, NameOf(path), why,
                                    [this](const std::string& made) { NoteOwnWrite(made); });
    if (!notice)
        m_log(mailbox + ": cannot leave the notice of the withheld message (" +
              std::strerror(notice.error()) + ")");
    return Outcome::Withheld;
}

Outcome StoreHost::Publish(const std::string& path) {
    PathResult published = PublishMessage(path);
    // The message itself gone (not new/ missing): nothing is left to publish.
    if (!published && published.error() == ENOENT && ::access(path.c_str(), F_OK) != 0 &&
        errno == ENOENT)
        return Outcome::Gone;
    if (!published) {
        m_log(path + ": cannot publish into new/ (" + std::strerror(published.error()) + ")");
        return Outcome::Failed;
    }
    return Outcome::Untouched;
}

Outcome StoreHost::ProcessMessage(size_t storeIndex, const std::string& path) {
    const StoreConfig& store = m_config.stores.at(storeIndex);
    const bool unscanned = IsUnscanned(path);
    // With the store's protection switched off, or for a store that the protection does
    // not cover, mail reaches its readers as it came, as the store delivers it then.
    const bool switchedOff = ScanningSwitchedOff();
    if (switchedOff || !m_flags->Protected(storeIndex)) {
        if (!unscanned) return Outcome::Untouched;
        PathResult published = PublishMessage(path);
        if (!published && published.error() == ENOENT) return Outcome::Gone;
        if (!published) {
            m_log(path + ": cannot publish into new/ (" + std::strerror(published.error()) + ")");
            return Outcome::Failed;
        }
        m_log(path +
              (switchedOff ? ": the store's protection is off"
                           : ": store " + store.name + " is not protected") +
              "; published unscanned");
        return Outcome::Untouched;
    }
    FILETIME modified{};
    auto read = MailMessage::ReadFile(path, m_config.maxMessageBytes, &modified);
    if (!read) {
        const int error = read.error();
        if (error == ENOENT) return Outcome::Gone;
        if (NotAMessageFile(error)) {
            m_log(path + ": not a message file (" + std::strerror(error) + "); skipped");
            return Outcome::Skipped;
        }
        if (error == EFBIG)
            return Withhold(store, path,
                            "larger than the " + std::to_string(m_config.maxMessageBytes) +
                                " bytes that can be scanned");
        m_log(path + ": cannot read (" + std::strerror(error) + "); left as it is");
        return Outcome::Failed;
    }
    std::unique_ptr<MailMessage> message = std::move(read).value();
    // Parts the host does not show would reach the reader unscanned.
    if (message->limitHit())
        return Withhold(store, path,
                        "more than " + std::to_string(kMaxItems) +
                            " parts or nesting deeper than " + std::to_string(kMaxDepth) +
                            " levels");

    StoreInfo info;
    info.serverName = m_serverName;
    info.databaseName = platform::ToUtf16(store.name);
    info.mailboxName = platform::ToUtf16(NameOf(MailboxOf(MaildirFolderOf(path))));
    info.fileName = platform::ToUtf16(NameOf(path));
    info.deliveryTime = modified;

    bool deleteWhole = false;
    // One turn inside the plug-in for all the items of the message: the bound is on
    // calls at once, and the items' calls come one after another on this thread, so a
    // turn taken and handed on per item would only wake a waiting thread more often.
    struct Turn {
        std::counting_semaphore<>& scans;
        explicit Turn(std::counting_semaphore<>& s) : scans(s) { scans.acquire(); }
        ~Turn() { scans.release(); }
    };
    std::optional<Turn> turn;
    for (Item& item : message->items()) {
        HostItem object(item, message->envelope(), info, m_allocator, m_config.maxMessageBytes);
        LONG result = vsapi::kLeave;
        if (!turn) turn.emplace(*m_scans);
        HRESULT hr = m_plugin.Scan(&object, &result);
        if (FAILED(hr)) {
            m_log(path + ": scan failed with " + Hex(hr) + "; left as it is");
            return Outcome::Failed;
        }
        switch (result) {
            case vsapi::kLeave:
                // Whatever the plug-in wrote without saying so does not count.
                item.contentReplaced = false;
                item.newFileName.reset();
                item.newMimeType.reset();
                item.newMark.reset();
                break;
            case vsapi::kBlock:
                item.blocked = true;
                break;
            case vsapi::kChanged:
                break;
            case vsapi::kDeleteMessage:
                deleteWhole = true;
                break;
            default:
                m_log(path + ": the plug-in answered an unknown result " + std::to_string(result) +
                      "; the item is blocked");
                item.blocked = true;
                break;
        }
        if (deleteWhole) break;
    }
    turn.reset();

    const bool blocked = message->WholeMessageBlocked();
    const bool changed = message->AnyChange();
    // Nothing to write: a message of new/ stays as it is wherever a reader took it, and
    // one of unscanned/ (which nothing reads) is published, or found gone then.
    if (!deleteWhole && !blocked && !changed) return unscanned ? Publish(path) : Outcome::Untouched;

    // A reader (an IMAP server) may have moved the file from new/ to cur/ meanwhile;
    // nothing reads unscanned/.
    std::string current = path;
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) {
        if (unscanned) return Outcome::Gone;
        current = LocateMessage(MaildirFolderOf(path), UniqueOf(NameOf(path)));
        if (current.empty()) return Outcome::Gone;
    }
    if (deleteWhole) {
        if (::unlink(current.c_str()) != 0 && errno != ENOENT) {
            m_log(current + ": cannot delete (" + std::strerror(errno) + ")");
            return Outcome::Failed;
        }
        m_log(current + ": deleted at the plug-in's request");
        return Outcome::Deleted;
    }
    if (blocked) {
        PathResult moved = QuarantineMessage(current, store.quarantine);
        if (!moved) {
            m_log(current + ": cannot move to quarantine (" + std::strerror(moved.error()) + ")");
            return Outcome::Failed;
        }
        m_log(current + ": blocked, moved to " + *moved);
        return Outcome::Quarantined;
    }
    std::string rewritten = message->Serialize();
    // The rename into new/ (or unscanned/) is seen by the watcher as an arrival: note
    // the name first, so the watcher never queues our own rewrite before we have noted
    // it.
    std::string folder = current.substr(0, current.rfind('/'));
    std::string expected = folder + "/" + WithSizes(NameOf(current), rewritten);
    bool watched = unscanned || NameOf(folder) == "new";
    if (watched) NoteOwnWrite(expected);
    PathResult newPath = RewriteMessage(MaildirFolderOf(current), current, rewritten);
    if (!newPath) {
        if (watched) ForgetOwnWrite(expected);
        m_log(current + ": cannot rewrite (" + std::strerror(newPath.error()) + "); left as it is");
        return Outcome::Failed;
    }
    m_log(current + ": rewritten as " + *newPath);
    if (unscanned && Publish(*newPath) == Outcome::Failed) return Outcome::Failed;
    return Outcome::Rewritten;
}

void StoreHost::Start() {
    std::lock_guard lock(m_lock);
    m_stopping = false;
    m_started = true;
    for (; m_live < m_target; ++m_live) m_threads.emplace_back([this] { Worker(); });
}

void StoreHost::SetThreads(unsigned threads) {
    std::vector<std::jthread> ended;
    {
        std::lock_guard lock(m_lock);
        // Threads that ended since the last change are joined now (they are past their
        // last message, so the wait is short).
        for (std::thread::id id : m_ended) {
            auto it = std::find_if(m_threads.begin(), m_threads.end(),
                                   [&](const std::jthread& t) { return t.get_id() == id; });
            if (it == m_threads.end()) continue;
            ended.push_back(std::move(*it));
            m_threads.erase(it);
        }
        m_ended.clear();
        m_target = std::clamp(threads, 1u, kMaxThreads);
        if (m_started && !m_stopping)
            for (; m_live < m_target; ++m_live) m_threads.emplace_back([this] { Worker(); });
    }
    // Waiting threads look again: the surplus ones end.
    m_wake.notify_all();
    for (auto& t : ended) t.join();
}

unsigned StoreHost::Threads() {
    std::lock_guard lock(m_lock);
    return m_live;
}

void StoreHost::NoteOwnWrite(const std::string& path) {
    std::lock_guard lock(m_lock);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(m_ownWrites, [&](const auto& e) { return now - e.second > kOwnWriteMemory; });
    m_ownWrites[path] = now;
}

void StoreHost::ForgetOwnWrite(const std::string& path) {
    std::lock_guard lock(m_lock);
    m_ownWrites.erase(path);
}

void StoreHost::Enqueue(size_t store, const std::string& path, unsigned attempt) {
    {
        std::lock_guard lock(m_lock);
        if (attempt == 0 && m_ownWrites.erase(path)) return;
        if (attempt == 0 && !m_pending.insert(path).second) return;
        auto due = std::chrono::steady_clock::now();
        if (attempt) due += m_config.retryDelay;
        m_queue.push_back({store, path, attempt, due});
    }
    m_wake.notify_one();
}

void StoreHost::Worker() {
    // The plug-in reaches the service through the component runtime on this thread.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    struct Uninit {
        ~Uninit() { CoUninitialize(); }
    } uninit;
    std::unique_lock lock(m_lock);
    for (;;) {
        if (m_stopping) return;
        if (m_live > m_target) {
            // Surplus after a shrink: this thread ends between two messages. A wake-up
            // meant for a queued message goes on to another thread.
            --m_live;
            m_ended.push_back(std::this_thread::get_id());
            m_wake.notify_one();
            return;
        }
        auto now = std::chrono::steady_clock::now();
        auto ready = std::find_if(m_queue.begin(), m_queue.end(),
                                  [&](const Job& j) { return j.due <= now; });
        if (ready == m_queue.end()) {
            if (m_queue.empty())
                m_wake.wait(lock);
            else {
                // A copy: another worker may take the job (and free it) while this
                // one waits.
                const auto due =
                    std::min_element(m_queue.begin(), m_queue.end(),
                                     [](const Job& a, const Job& b) { return a.due < b.due; })
                        ->due;
                m_wake.wait_until(lock, due);
            }
            continue;
        }
        Job job = *ready;
        m_queue.erase(ready);
        ++m_busy;
        lock.unlock();
        Outcome o = ProcessMessage(job.store, job.path);
        const bool last = job.attempt + 1 >= m_config.maxRetries;
        if (o == Outcome::Failed && last && !m_stopping) {
            // Never left readable unscanned: the message goes to quarantine.
            m_log(job.path + ": given up after " + std::to_string(job.attempt + 1) +
                  " failed attempts");
            o = Withhold(m_config.stores.at(job.store), job.path,
                         "its scan failed " + std::to_string(job.attempt + 1) + " times");
        }
        lock.lock();
        --m_busy;
        if (o == Outcome::Failed && !m_stopping && !last) {
            m_queue.push_back({job.store, job.path, job.attempt + 1,
                               std::chrono::steady_clock::now() + m_config.retryDelay});
            m_wake.notify_one();
        } else {
            m_pending.erase(job.path);
        }
        if (m_queue.empty() && m_busy == 0) m_idle.notify_all();
    }
}

void StoreHost::Drain() {
    std::unique_lock lock(m_lock);
    m_idle.wait(lock, [&] { return (m_queue.empty() && m_busy == 0) || m_stopping; });
}

void StoreHost::Stop() {
    std::vector<std::jthread> all;
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
        all = std::move(m_threads);
        m_threads.clear();
        m_ended.clear();
    }
    m_wake.notify_all();
    m_idle.notify_all();
    for (auto& t : all) t.join();
    std::lock_guard lock(m_lock);
    m_live = 0;
    m_started = false;
}

size_t StoreHost::DropQueued(const std::function<bool(const std::string& path)>& which) {
    size_t dropped = 0;
    {
        std::lock_guard lock(m_lock);
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (!which(it->path)) {
                ++it;
                continue;
            }
            m_pending.erase(it->path);
            it = m_queue.erase(it);
            ++dropped;
        }
    }
    // Drain waits for an empty queue.
    m_idle.notify_all();
    return dropped;
}

}  // namespace storehost

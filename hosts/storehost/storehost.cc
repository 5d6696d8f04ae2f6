#include "storehost.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "maildir.h"
#include "platform/com.h"
#include "platform/computer.h"
#include "platform/text.h"

namespace storehost {
namespace {

FILETIME ModificationTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FILETIME{};
    ULONGLONG t = (ULONGLONG(st.st_mtim.tv_sec) + 11644473600ULL) * 10000000ULL +
                  ULONGLONG(st.st_mtim.tv_nsec) / 100;
    return FILETIME{DWORD(t), DWORD(t >> 32)};
}

std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", unsigned(hr));
    return buf;
}

}  // namespace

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
    m_scans = std::make_unique<std::counting_semaphore<>>(std::ptrdiff_t(m_config.scansAtOnce));
    WCHAR name[64] = {};
    DWORD size = 64;
    if (GetComputerNameW(name, &size)) m_serverName.assign(name, size);
}

StoreHost::~StoreHost() {
    Stop();
}

void KeepMessageBuffers() {
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

Outcome StoreHost::ProcessMessage(size_t storeIndex, const std::string& path) {
    const StoreConfig& store = m_config.stores.at(storeIndex);
    auto message = MailMessage::ParseFile(path, m_config.maxMessageBytes);
    if (!message) {
        if (errno == ENOENT) return Outcome::Gone;
        m_log(path + ": cannot read (" + std::strerror(errno) + "); left as it is");
        return Outcome::Failed;
    }

    StoreInfo info;
    info.serverName = m_serverName;
    info.databaseName = platform::ToUtf16(store.name);
    std::string mailbox = store.maildir;
    while (mailbox.size() > 1 && mailbox.back() == '/') mailbox.pop_back();
    info.mailboxName = platform::ToUtf16(NameOf(mailbox));
    info.fileName = platform::ToUtf16(NameOf(path));
    info.deliveryTime = ModificationTime(path);

    bool deleteWhole = false;
    for (Item& item : message->items()) {
        HostItem object(item, message->envelope(), info, m_allocator, m_config.maxMessageBytes);
        LONG result = vsapi::kLeave;
        m_scans->acquire();
        HRESULT hr = m_plugin.Scan(&object, &result);
        m_scans->release();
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

    // A reader (an IMAP server) may have moved the file from new/ to cur/ meanwhile.
    std::string current = path;
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) {
        current = LocateMessage(store.maildir, UniqueOf(NameOf(path)));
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
    if (message->WholeMessageBlocked()) {
        std::string moved;
        if (!QuarantineMessage(current, store.quarantine, &moved)) {
            m_log(current + ": cannot move to quarantine (" + std::strerror(errno) + ")");
            return Outcome::Failed;
        }
        m_log(current + ": blocked, moved to " + moved);
        return Outcome::Quarantined;
    }
    if (!message->AnyChange()) return Outcome::Untouched;
    std::string rewritten = message->Serialize();
    // The rename into new/ is seen by the watcher as an arrival: note the name first, so
    // the watcher never queues our own rewrite before we have noted it.
    std::string folder = current.substr(0, current.rfind('/'));
    std::string expected = folder + "/" + WithSizes(NameOf(current), rewritten);
    bool inNew = folder.size() >= 4 && folder.compare(folder.size() - 4, 4, "/new") == 0;
    if (inNew) NoteOwnWrite(expected);
    std::string newPath;
    if (!RewriteMessage(store.maildir, current, rewritten, &newPath)) {
        int saved = errno;
        if (inNew) ForgetOwnWrite(expected);
        m_log(current + ": cannot rewrite (" + std::strerror(saved) + "); left as it is");
        return Outcome::Failed;
    }
    m_log(current + ": rewritten as " + newPath);
    return Outcome::Rewritten;
}

void StoreHost::Start() {
    std::lock_guard lock(m_lock);
    m_stopping = false;
    for (unsigned i = 0; i < std::max(1u, m_config.threads); ++i)
        m_threads.emplace_back([this] { Worker(); });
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
        auto now = std::chrono::steady_clock::now();
        auto ready = std::find_if(m_queue.begin(), m_queue.end(),
                                  [&](const Job& j) { return j.due <= now; });
        if (ready == m_queue.end()) {
            if (m_queue.empty())
                m_wake.wait(lock);
            else {
                auto next =
                    std::min_element(m_queue.begin(), m_queue.end(),
                                     [](const Job& a, const Job& b) { return a.due < b.due; });
                m_wake.wait_until(lock, next->due);
            }
            continue;
        }
        Job job = *ready;
        m_queue.erase(ready);
        ++m_busy;
        lock.unlock();
        Outcome o = ProcessMessage(job.store, job.path);
        lock.lock();
        --m_busy;
        if (o == Outcome::Failed && !m_stopping) {
            if (job.attempt + 1 < m_config.maxRetries) {
                m_queue.push_back({job.store, job.path, job.attempt + 1,
                                   std::chrono::steady_clock::now() + m_config.retryDelay});
                m_wake.notify_one();
            } else {
                m_log(job.path + ": given up after " + std::to_string(job.attempt + 1) +
                      " failed attempts; left unscanned");
            }
        }
        if (m_queue.empty() && m_busy == 0) m_idle.notify_all();
    }
}

void StoreHost::Drain() {
    std::unique_lock lock(m_lock);
    m_idle.wait(lock, [&] { return (m_queue.empty() && m_busy == 0) || m_stopping; });
}

void StoreHost::Stop() {
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_idle.notify_all();
    for (auto& t : m_threads) t.join();
    m_threads.clear();
}

}  // namespace storehost

#include "delivery.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "address.h"

namespace smtphost {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<unsigned long> g_fileSequence{0};

std::string HeaderSafe(std::string_view text, size_t max) {
    std::string out;
    for (char c : text.substr(0, max)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
        out.push_back(ok ? c : '_');
    }
    return out.empty() ? "unknown" : out;
}

// Appends `text` with each CR LF as LF; the runs between CRs are copied whole.
void AppendLf(std::string* out, const std::string& text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* cr = static_cast<const char*>(std::memchr(p, '\r', size_t(end - p)));
        if (!cr) {
            out->append(p, size_t(end - p));
            break;
        }
        const bool crlf = cr + 1 < end && cr[1] == '\n';
        out->append(p, size_t(cr - p) + (crlf ? 0 : 1));
        p = cr + 1;
    }
}

bool SyncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int rc = ::fsync(fd);
    ::close(fd);
    return rc == 0;
}

// The flushes of the Maildir folders messages are moved into, shared by the workers.
FolderFlusher& MovedIntoFlusher() {
    static FolderFlusher* flusher = new FolderFlusher(SyncDir);  // workers may outlive exit
    return *flusher;
}

std::string ParentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the folder and its missing parents (0700); each parent that gained an entry
// is flushed, so the new folders survive a crash together with the message.
bool MakeFolders(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    std::string parent = ParentOf(path);
    if (parent != path && !MakeFolders(parent)) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    SyncDir(parent);
    return true;
}

bool EnsureMaildir(const std::string& dir, bool plusFolder) {
    if (!MakeFolders(dir)) return false;
    for (const char* sub : {"tmp", "new", "cur", kUnscannedFolder}) {
        std::string p = dir + "/" + sub;
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    if (plusFolder) {
        // Maildir++ readers know a subfolder by this file.
        std::string marker = dir + "/maildirfolder";
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Cleared once the file system or the process cannot name a file made without a name.
std::atomic<bool> g_unnamedFiles{true};

// A new file in the folder `folder`, holding `text` and named `path` (in that folder),
// open for writing; -1 with errno when it cannot be made, written or named. The file
// is made without a name first and named once it is written: on a busy file system
// making a file's inode can take a millisecond, and a file made by name keeps its
// folder locked meanwhile, for every other delivery into the same folder.
int WriteNewFile(const std::string& folder, const std::string& path, const std::string& text) {
    if (g_unnamedFiles.load(std::memory_order_relaxed)) {
        int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (!WriteAll(fd, text.data(), text.size())) {
                int e = errno;
                ::close(fd);
                errno = e;
                return -1;
            }
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return fd;
            int e = errno;
            ::close(fd);
            if (e == EEXIST || e == ENOENT || e == ENOSPC || e == EDQUOT || e == EIO) {
                errno = e;
                return -1;
            }
            g_unnamedFiles = false;  // no /proc, or a file system that refuses the link
        } else if (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL) {
            g_unnamedFiles = false;  // no unnamed files here: files are made by name
        } else {
            return -1;
        }
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (!WriteAll(fd, text.data(), text.size())) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

std::string UniqueName(const std::string& hostName, size_t size) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::string host;
    for (char c : hostName) {
        if (c == '/')
            host += "\\057";
        else if (c == ':')
            host += "\\072";
        else
            host.push_back(c);
    }
    return std::to_string(tv.tv_sec) + ".M" + std::to_string(tv.tv_usec) + "P" +
           std::to_string(::getpid()) + "Q" + std::to_string(g_fileSequence.fetch_add(1)) + "." +
           host + ",S=" + std::to_string(size);
}

std::string Reply(int code, const std::string& text) {
    return std::to_string(code) + " " + text + "\r\n";
}

}  // namespace

std::string ReceivedHeader(const TraceInfo& t) {
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t secs = std::chrono::system_clock::to_time_t(t.when);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char date[64];
    std::snprintf(date, sizeof date, "%s, %d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    std::string ip = t.clientAddress.find(':') != std::string::npos ? "IPv6:" + t.clientAddress
                                                                    : t.clientAddress;
    std::string h = "Received: from " + HeaderSafe(t.helo, 64) + " ([" + HeaderSafe(ip, 64) +
                    "])\r\n\tby " + HeaderSafe(t.hostName, 253) + " (tvgsmtphost) with " +
                    (t.esmtp ? "ESMTP" : "SMTP") + " id " + HeaderSafe(t.queueId, 32);
    if (t.spamLevel) {
        h += "\r\n\t(spam level " +
             (*t.spamLevel == 0xFFFFFFFFu ? std::string("not filtered")
                                          : std::to_string(*t.spamLevel)) +
             ")";
    }
    h += ";\r\n\t";
    h += date;
    h += "\r\n";
    return h;
}

std::string MaildirOf(const std::string& root, const std::string& recipient, bool junk) {
    std::string local, domain;
    SplitAddress(AsciiLower(recipient), &local, &domain);
    std::string dir = root + "/" + domain + "/" + local;
    if (junk) dir += "/.Junk";
    return dir;
}

FolderFlusher::FolderFlusher(SyncFn sync) : m_sync(std::move(sync)) {}

bool FolderFlusher::Flush(const std::string& folder) {
    std::shared_ptr<Folder> f;
    {
        std::lock_guard lock(m_lock);
        auto& slot = m_folders[folder];
        if (!slot) {
            // Folders nobody waits on go, so the map does not grow with every mailbox.
            if (m_folders.size() > 1024)
                for (auto it = m_folders.begin(); it != m_folders.end();)
                    it = it->second && it->second->users == 0 && it->first != folder
                             ? m_folders.erase(it)
                             : std::next(it);
            slot = std::make_shared<Folder>();
        }
        f = slot;
        std::lock_guard folderLock(f->lock);
        ++f->users;
    }
    std::unique_lock lock(f->lock);
    // What this caller moved is covered by every flush that begins from now on.
    const std::uint64_t needed = f->started + 1;
    while (f->finished < needed) {
        if (f->running) {
            f->done.wait(lock);
            continue;
        }
        f->running = true;
        const std::uint64_t mine = ++f->started;
        lock.unlock();
        const bool ok = m_sync(folder);
        const int error = errno;
        lock.lock();
        f->running = false;
        f->finished = mine;
        f->lastOk = ok;
        f->lastErrno = error;
        f->done.notify_all();
    }
    const bool ok = f->lastOk;
    const int error = f->lastErrno;
    lock.unlock();
    {
        std::lock_guard mapLock(m_lock);
        std::lock_guard folderLock(f->lock);
        --f->users;
    }
    errno = error;
    return ok;
}

DeliveryResult DeliverToMaildirs(const std::string& root,
                                 const std::vector<std::string>& recipients, bool junk,
                                 const std::string& header, const std::string& content,
                                 const std::string& queueId, const std::string& hostName) {
    DeliveryResult result;
    std::string text;
    text.reserve(header.size() + content.size());
    AppendLf(&text, header);
    AppendLf(&text, content);
    std::set<std::string> seen;
    std::vector<std::pair<std::string, std::string>> written;  // tmp path, new path
    // The Maildirs this thread completed are not made again for every message (four
    // mkdir calls that fail): a folder gone meanwhile shows in the open of the file or
    // its move, after which they are all made again.
    thread_local std::set<std::string> complete;
    auto undo = [&] {
        for (const auto& w : written) ::unlink(w.first.c_str());
    };
    for (const auto& r : recipients) {
        std::string local, domain;
        SplitAddress(AsciiLower(r), &local, &domain);
        if (!IsSafeMailboxName(local, domain)) {
            // Refused at RCPT already; a second guard before the name meets the file system.
            undo();
            result.reply = Reply(451, "4.3.0 Error: cannot store the message");
            result.note = "unsafe mailbox name " + CleanText(r, 100);
            return result;
        }
        if (!seen.insert(local + "@" + domain).second) continue;
        std::string dir = MaildirOf(root, r, junk);
        const bool known = complete.count(dir) != 0;
        if (!known && !EnsureMaildir(dir, junk)) {
            int e = errno;
            undo();
            result.reply = Reply(451, "4.3.0 Error: cannot store the message");
            result.note = "cannot make " + dir + ": " + std::strerror(e);
            return result;
        }
        std::string name = UniqueName(hostName, text.size());
        const std::string tmpFolder = dir + "/tmp";
        std::string tmp = tmpFolder + "/" + name;
        int fd = WriteNewFile(tmpFolder, tmp, text);
        if (fd < 0 && errno == ENOENT && known) {
            complete.erase(dir);
            if (EnsureMaildir(dir, junk)) fd = WriteNewFile(tmpFolder, tmp, text);
        }
        if (fd >= 0 && !known) {
            if (complete.size() >= 4096) complete.clear();
            complete.insert(dir);
        }
        bool ok = fd >= 0 && ::fsync(fd) == 0;
        int e = errno;
        if (fd >= 0) ::close(fd);
        if (!ok) {
            ::unlink(tmp.c_str());
            undo();
            result.reply = Reply(451, "4.3.0 Error: cannot store the message");
            result.note = "cannot write " + tmp + ": " + std::strerror(e);
            return result;
        }
        // Out of IMAP servers' sight until the store host has scanned it and publishes
        // it into new/.
        written.push_back({tmp, dir + "/" + kUnscannedFolder + "/" + name});
    }
    for (size_t i = 0; i < written.size(); ++i) {
        if (::rename(written[i].first.c_str(), written[i].second.c_str()) != 0) {
            int e = errno;
            complete.clear();
            // Take back what was already placed, so a retry by the client gives no copy twice.
            for (size_t j = 0; j < i; ++j) ::unlink(written[j].second.c_str());
            for (size_t j = i; j < written.size(); ++j) ::unlink(written[j].first.c_str());
            result.reply = Reply(451, "4.3.0 Error: cannot store the message");
            result.note = "cannot move into " + written[i].second + ": " + std::strerror(e);
            return result;
        }
    }
    for (const auto& w : written) {
        if (!MovedIntoFlusher().Flush(ParentOf(w.second))) {
            int e = errno;
            result.reply = Reply(451, "4.3.0 Error: cannot store the message");
            result.note = "cannot flush " + ParentOf(w.second) + ": " + std::strerror(e);
            for (const auto& x : written) ::unlink(x.second.c_str());
            return result;
        }
    }
    result.ok = true;
    result.reply = Reply(250, "2.0.0 Ok: queued as " + queueId);
    result.note =
        "stored for " + std::to_string(written.size()) + " mailbox(es)" + (junk ? " in .Junk" : "");
    return result;
}

// ---- Relay ------------------------------------------------------------------------

RelayConnection::RelayConnection(std::string host, uint16_t port, std::string hostName,
                                 std::chrono::seconds timeout)
    : m_host(std::move(host)), m_port(port), m_hostName(std::move(hostName)), m_timeout(timeout) {}

RelayConnection::~RelayConnection() {
    if (m_fd >= 0) {
        WriteAll("QUIT\r\n");
        Close();
    }
}

void RelayConnection::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_in.clear();
}

bool RelayConnection::WriteAll(const std::string& data) {
    size_t done = 0;
    auto deadline = Clock::now() + m_timeout;
    while (done < data.size()) {
        ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

int RelayConnection::ReadReply(std::string* text, std::vector<std::string>* lines) {
    auto deadline = Clock::now() + m_timeout;
    size_t count = 0;
    for (;;) {
        size_t lf;
        while ((lf = m_in.find('\n')) != std::string::npos) {
            std::string line = m_in.substr(0, lf);
            m_in.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() < 3 || line[0] < '1' || line[0] > '5' || line[1] < '0' ||
                line[1] > '9' || line[2] < '0' || line[2] > '9' || ++count > 100)
                return 0;
            if (lines) lines->push_back(line.size() > 4 ? line.substr(4) : std::string());
            if (line.size() == 3 || line[3] == ' ') {
                *text = line.size() > 4 ? line.substr(4) : std::string();
                return std::stoi(line.substr(0, 3));
            }
            if (line[3] != '-') return 0;
        }
        if (m_in.size() > 4096) return 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{m_fd, POLLIN, 0};
        int rc = ::poll(&p, 1, int(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return 0;
        char buf[4096];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return 0;
        m_in.append(buf, size_t(n));
    }
}

int RelayConnection::Command(const std::string& line, std::string* text) {
    if (!WriteAll(line + "\r\n")) return 0;
    return ReadReply(text);
}

bool RelayConnection::Connect(std::string* why) {
    Close();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string port = std::to_string(m_port);
    int rc = ::getaddrinfo(m_host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        *why = std::string("cannot resolve the next hop: ") + ::gai_strerror(rc);
        return false;
    }
    *why = "cannot connect to the next hop";
    for (addrinfo* a = list; a && m_fd < 0; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, int(std::chrono::milliseconds(m_timeout).count())) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_fd = fd;
    }
    ::freeaddrinfo(list);
    if (m_fd < 0) return false;
    std::string text;
    int code = ReadReply(&text);
    if (code / 100 != 2) {
        *why = code ? "next hop greeting " + std::to_string(code) + " " + CleanText(text, 200)
                    : "no greeting from the next hop";
        Close();
        return false;
    }
    std::vector<std::string> lines;
    if (!WriteAll("EHLO " + m_hostName + "\r\n")) {
        Close();
        return false;
    }
    code = ReadReply(&text, &lines);
    if (code / 100 == 2) {
        m_8bit = false;
        for (const auto& l : lines)
            if (AsciiLower(l.substr(0, 8)) == "8bitmime") m_8bit = true;
    } else if (code != 0 && Command("HELO " + m_hostName, &text) / 100 == 2) {
        m_8bit = false;
    } else {
        *why = "the next hop refused our greeting";
        Close();
        return false;
    }
    m_lastUse = Clock::now();
    return true;
}

bool RelayConnection::Usable() {
    if (m_fd < 0) return false;
    if (Clock::now() - m_lastUse > std::chrono::seconds(60)) {
        WriteAll("QUIT\r\n");
        Close();
        return false;
    }
    // Anything the next hop says unasked (a 421, or the end of the connection) ends it.
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0 || !m_in.empty()) {
        Close();
        return false;
    }
    return true;
}

DeliveryResult RelayConnection::Send(const Transaction& tx, const std::string& header,
                                     const std::string& queueId) {
    bool retry = false;
    DeliveryResult r = Attempt(tx, header, queueId, &retry);
    if (!r.ok && retry) r = Attempt(tx, header, queueId, &retry);
    return r;
}

DeliveryResult RelayConnection::Attempt(const Transaction& tx, const std::string& header,
                                        const std::string& queueId, bool* retry) {
    DeliveryResult result;
    *retry = false;
    bool reused = Usable();
    if (!reused) {
        std::string why;
        if (!Connect(&why)) {
            result.reply = Reply(451, "4.4.1 Error: next hop not reachable");
            result.note = why;
            return result;
        }
    }
    // A refusal of the next hop goes to the client with its code; a complaint about
    // our own syntax or a closing channel becomes a temporary failure of ours.
    auto refused = [&](int code, const std::string& text, const std::string& step) {
        DeliveryResult f;
        if (code == 0) {
            f.reply = Reply(451, "4.4.1 Error: next hop not reachable");
            f.note = "next hop lost at " + step;
        } else if (code == 421 || (code >= 500 && code <= 504) || code / 100 < 4) {
            f.reply = Reply(451, "4.3.0 Error: next hop failed, try again later");
            f.note = "next hop answered " + step + " with " + std::to_string(code) + " " +
                     CleanText(text, 200);
        } else {
            f.reply = Reply(code, CleanText(text, 400));
            f.note = "next hop refused " + step + ": " + std::to_string(code) + " " +
                     CleanText(text, 200);
        }
        Close();
        return f;
    };
    std::string text;
    std::string mail = "MAIL FROM:<" + tx.sender + ">";
    if (tx.bodyType == "8BITMIME" && m_8bit) mail += " BODY=8BITMIME";
    int code = Command(mail, &text);
    if (code == 0 && reused) {
        // The kept connection had gone stale; one fresh attempt.
        Close();
        *retry = true;
        result.reply = Reply(451, "4.4.1 Error: next hop not reachable");
        return result;
    }
    if (code / 100 != 2) return refused(code, text, "MAIL");
    for (const auto& r : tx.recipients) {
        code = Command("RCPT TO:<" + r + ">", &text);
        if (code / 100 != 2) return refused(code, text, "RCPT");
    }
    code = Command("DATA", &text);
    if (code != 354) return refused(code, text, "DATA");
    // Line ends are made CR LF and every line is dot-stuffed, so no byte sequence of
    // the content can end the data early at the next hop.
    std::string out;
    out.reserve(header.size() + tx.content.size() + tx.content.size() / 50 + 8);
    auto add = [&out](const std::string& text) {
        bool lineStart = true;
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (lineStart && c == '.') out.push_back('.');
            lineStart = false;
            if (c == '\n') {
                if (out.empty() || out.back() != '\r') out.push_back('\r');
                out.push_back('\n');
                lineStart = true;
                continue;
            }
            out.push_back(c);
        }
        if (!text.empty() && !lineStart) out += "\r\n";
    };
    add(header);
    add(tx.content);
    out += ".\r\n";
    if (!WriteAll(out)) return refused(0, "", "the data");
    code = ReadReply(&text);
    if (code / 100 != 2) return refused(code, text, "the data");
    m_lastUse = Clock::now();
    result.ok = true;
    result.reply = Reply(250, "2.0.0 Ok: queued as " + queueId);
    result.note = "relayed: " + CleanText(text, 200);
    return result;
}

}  // namespace smtphost

#include "maildir.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace storehost {
namespace {

std::atomic<unsigned> g_sequence{0};

std::string DirOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool WriteAllTo(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool SyncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int rc = ::fsync(fd);
    ::close(fd);
    return rc == 0;
}

std::string Field(const std::string& name, const char* key, size_t* pos, size_t* len) {
    // Fields live between the unique part and the ":2," flags.
    size_t end = name.find(':');
    if (end == std::string::npos) end = name.size();
    std::string needle = std::string(",") + key + "=";
    size_t at = name.find(needle);
    if (at == std::string::npos || at >= end) return {};
    size_t start = at + needle.size();
    size_t stop = start;
    while (stop < end && name[stop] >= '0' && name[stop] <= '9') ++stop;
    *pos = start;
    *len = stop - start;
    return name.substr(start, stop - start);
}

}  // namespace

std::string NameOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string UniqueOf(const std::string& fileName) {
    size_t cut = fileName.find_first_of(",:");
    return cut == std::string::npos ? fileName : fileName.substr(0, cut);
}

std::string WithSizes(const std::string& fileName, const std::string& text) {
    size_t lfs = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ++lfs;
    std::string name = fileName;
    size_t pos = 0, len = 0;
    if (!Field(name, "S", &pos, &len).empty() || len)
        name.replace(pos, len, std::to_string(text.size()));
    pos = len = 0;
    if (!Field(name, "W", &pos, &len).empty() || len)
        name.replace(pos, len, std::to_string(text.size() + lfs));
    return name;
}

bool ReadMessageFile(const std::string& path, size_t maxBytes,
                     const std::function<char*(size_t n)>& resize, timespec* modified) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, and
    // hold the thread for good.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENXIO || errno == ENODEV) errno = ENODEV;
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    if (!S_ISREG(st.st_mode) || size_t(st.st_size) > maxBytes) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? ENODEV : EFBIG;
        return false;
    }
    if (modified) *modified = st.st_mtim;
    // Straight into the buffer, in one read when the file keeps the size it had (one
    // byte more is asked, to see its end); a file that grows meanwhile is read on,
    // within the limit.
    size_t have = 0, room = std::min(size_t(st.st_size) + 1, maxBytes + 1);
    bool cleared = false;
    char* data = resize(room);
    for (;;) {
        if (have == room) {
            if (have > maxBytes) {
                ::close(fd);
                errno = EFBIG;
                return false;
            }
            room = std::min(have * 2 + 4096, maxBytes + 1);
            data = resize(room);
        }
        ssize_t n = ::read(fd, data + have, room - have);
        if (n < 0 && errno == EINTR) continue;
        // A regular file reads the same with or without O_NONBLOCK; a file system that
        // answers EAGAIN all the same gets the flag cleared (not asked of every file:
        // two calls a message).
        if (n < 0 && errno == EAGAIN && !cleared) {
            cleared = true;
            if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) continue;
        }
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        have += size_t(n);
    }
    ::close(fd);
    if (have > maxBytes) {
        errno = EFBIG;
        return false;
    }
    resize(have);
    return true;
}

bool NotAMessageFile(int error) {
    return error == ELOOP || error == EISDIR || error == ENODEV;
}

bool ReadMessageFile(const std::string& path, size_t maxBytes, std::string* text) {
    return ReadMessageFile(path, maxBytes, [text](size_t n) {
        text->resize(n);
        return text->data();
    });
}

std::string LocateMessage(const std::string& maildir, const std::string& unique) {
    for (const char* sub : {"/new", "/cur"}) {
        std::string dir = maildir + sub;
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        std::string found;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (UniqueOf(e->d_name) == unique) {
                found = dir + "/" + e->d_name;
                break;
            }
        }
        ::closedir(d);
        if (!found.empty()) return found;
    }
    return {};
}

PathResult RewriteMessage(const std::string& maildir, const std::string& path,
                          const std::string& text) {
    using Failed = platform::Failure<int>;
    struct stat old {};
    if (::stat(path.c_str(), &old) != 0) return Failed(errno);
    std::string tmp = maildir + "/tmp/" + UniqueOf(NameOf(path)) + ".rewrite." +
                      std::to_string(::getpid()) + "." + std::to_string(g_sequence.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Failed(errno);
    // The new file keeps the mode and owner of the message it replaces.
    bool ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    if (ok && ::geteuid() == 0) ok = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    ok = ok && WriteAllTo(fd, text) && ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        return Failed(saved);
    }
    std::string target = DirOf(path) + "/" + WithSizes(NameOf(path), text);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        saved = errno;
        ::unlink(tmp.c_str());
        return Failed(saved);
    }
    if (target != path) ::unlink(path.c_str());
    SyncDir(DirOf(path));
    return target;
}

PathResult QuarantineMessage(const std::string& path, const std::string& folder) {
    ::mkdir(folder.c_str(), 0700);
    std::string target = folder + "/" + NameOf(path);
    if (::rename(path.c_str(), target.c_str()) != 0) return platform::Failure<int>(errno);
    SyncDir(folder);
    SyncDir(DirOf(path));
    return target;
}

std::string MaildirFolderOf(const std::string& path) {
    return DirOf(DirOf(path));
}

bool IsUnscanned(const std::string& path) {
    return NameOf(DirOf(path)) == kUnscannedFolder;
}

std::string MailboxOf(const std::string& folder) {
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    return NameOf(f).rfind('.', 0) == 0 ? DirOf(f) : f;
}

std::string PublishedPath(const std::string& path) {
    return MaildirFolderOf(path) + "/new/" + NameOf(path);
}

PathResult PublishMessage(const std::string& path) {
    const std::string target = PublishedPath(path);
    // No message of new/ is ever replaced: a name taken there (another delivery's, or a
    // copy placed by hand) keeps its file, and this one waits. The name taken by this
    // very file is an earlier publication that ended before its unscanned name went (a
    // crash between the two): that one only has to go.
    if (::link(path.c_str(), target.c_str()) != 0) {
        const int error = errno;
        struct stat from {
        }, to{};
        if (error != EEXIST || ::lstat(path.c_str(), &from) != 0 ||
            ::lstat(target.c_str(), &to) != 0 || from.st_dev != to.st_dev ||
            from.st_ino != to.st_ino)
            return platform::Failure<int>(error);
    }
    // The new name is on the disk before the old one goes, so that a crash leaves the
    // message under both names, never under neither.
    SyncDir(DirOf(target));
    ::unlink(path.c_str());
    SyncDir(DirOf(path));
    return target;
}

std::vector<std::string> ListMessages(const std::string& maildir) {
    std::vector<std::string> out;
    for (const char* sub : {"/new", "/cur"}) {
        std::string dir = maildir + sub;
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    return out;
}

namespace {

// Folders below which no Maildir folder lies.
bool IsLeafFolder(const std::string& name) {
    return name == "tmp" || name == "new" || name == "cur" || name == kUnscannedFolder;
}

bool IsArrivalFolder(const std::string& name) {
    return name == "new" || name == kUnscannedFolder;
}

std::vector<std::string> Subfolders(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // d_type may be unknown on some file systems; lstat never follows a link, so a
        // link to a folder elsewhere is not walked into.
        struct stat st {};
        if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            out.push_back(name);
    }
    ::closedir(d);
    return out;
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    ::closedir(d);
    return out;
}

void WalkFolders(const std::string& dir, const std::string& skip, int depth,
                 std::vector<std::string>* out) {
    if (depth > kMaxTreeDepth || (!skip.empty() && dir == skip)) return;
    const std::vector<std::string> subs = Subfolders(dir);
    if (std::find(subs.begin(), subs.end(), "new") != subs.end()) out->push_back(dir);
    for (const std::string& name : subs)
        if (!IsLeafFolder(name)) WalkFolders(dir + "/" + name, skip, depth + 1, out);
}

std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::vector<std::string> MaildirFolders(const std::string& root, const std::string& skip) {
    std::vector<std::string> out;
    WalkFolders(Trimmed(root), Trimmed(skip), 0, &out);
    return out;
}

std::vector<std::string> PendingMessages(const std::string& root, const std::string& skip,
                                         bool withNew) {
    std::vector<std::string> out;
    for (const std::string& folder : MaildirFolders(root, skip)) {
        for (auto& f : FilesIn(folder + "/" + kUnscannedFolder)) out.push_back(std::move(f));
        if (withNew)
            for (auto& f : FilesIn(folder + "/new")) out.push_back(std::move(f));
    }
    return out;
}

Watcher::Watcher() {
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Watcher::~Watcher() {
    if (m_inotify >= 0) ::close(m_inotify);
    if (m_wake >= 0) ::close(m_wake);
}

bool Watcher::Add(size_t store, const std::string& root, const std::string& skip) {
    if (m_inotify < 0) return false;
    if (m_skip.size() <= store) m_skip.resize(store + 1);
    m_skip[store] = Trimmed(skip);
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return AddTree(store, Trimmed(root), 0, nullptr);
}

bool Watcher::AddTree(size_t store, const std::string& dir, int depth, const Callback* report) {
    if (depth > kMaxTreeDepth || (!m_skip[store].empty() && dir == m_skip[store])) return true;
    const bool arrivals = depth > 0 && IsArrivalFolder(NameOf(dir));
    const uint32_t mask =
        arrivals ? IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR : IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
    // The watch comes first and the listing after it, so nothing that arrives between
    // the two is missed (what arrives meanwhile may be reported twice).
    int wd = ::inotify_add_watch(m_inotify, dir.c_str(), mask);
    if (wd < 0) return false;
    m_watches[wd] = Watch{store, dir, depth, arrivals};
    if (arrivals) {
        if (report)
            for (const std::string& f : FilesIn(dir)) (*report)(store, f);
        return true;
    }
    bool ok = true;
    for (const std::string& name : Subfolders(dir))
        if (name != "tmp" && name != "cur")
            ok = AddTree(store, dir + "/" + name, depth + 1, report) && ok;
    return ok;
}

bool Watcher::Run(const Callback& onArrival) {
    if (m_inotify < 0 || m_wake < 0) return false;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        if (fds[1].revents) return true;
        ssize_t n = ::read(m_inotify, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: every watched arrival folder is listed again.
                std::vector<std::pair<size_t, std::string>> folders;
                for (const auto& [wd, w] : m_watches)
                    if (w.arrivals) folders.push_back({w.store, w.path});
                for (const auto& [store, dir] : folders)
                    for (const std::string& f : FilesIn(dir)) onArrival(store, f);
                continue;
            }
            auto w = m_watches.find(ev->wd);
            if (w == m_watches.end()) continue;
            if (ev->mask & IN_IGNORED) {
                m_watches.erase(w);
                continue;
            }
            if (ev->len == 0) continue;
            const std::string name = ev->name;
            const Watch watch = w->second;
            if (watch.arrivals) {
                // A folder moved in is reported too: the host skips it and says why.
                if (name[0] != '.') onArrival(watch.store, watch.path + "/" + name);
                continue;
            }
            // A folder made (or moved in) below the root: a new mailbox, a Maildir++
            // folder, or a Maildir's own new/ or unscanned/.
            if ((ev->mask & IN_ISDIR) && name != "tmp" && name != "cur" && name != "." &&
                name != "..")
                AddTree(watch.store, watch.path + "/" + name, watch.depth + 1, &onArrival);
        }
    }
}
void Watcher::Stop() {
    if (m_wake < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
}

}  // namespace storehost

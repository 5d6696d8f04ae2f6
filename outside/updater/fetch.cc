// Downloading an update set with libcurl, or copying it from a folder.
#include "fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace updater {
namespace {

// Fetches master.xml first, reads the stored copy back for the names it lists, then fetches those
// files one after another and stops at the first failure. FetchSet drives this through Source,
// whose Get creates the destination file and picks libcurl or a plain file copy by the form of the
// source. Both ways end in OnData, which writes to the descriptor and enforces the size limit
// through a Sink that also records why it stopped. Nothing is rolled back: files written before a
// failure, even partial ones, stay in the folder.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice, perhaps hitting an unrelated file that had
    // since reused the number.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    std::size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// Adds a slash only where none ends the string, so applying it twice is harmless; an empty string
// becomes "/".
std::string WithSlash(std::string s) {
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

// State of one file's transfer. The descriptor is borrowed, and the two flags let the caller tell
// an exceeded limit from a failed write, since OnData returns 0 for both.
struct Sink {
    int fd;
    std::size_t limit;
    std::size_t written = 0;
    bool tooLarge = false;
    bool failed = false;
};

// Has libcurl's write callback signature; Copy calls it directly too. Any return other than size *
// count makes libcurl abort the transfer.
size_t OnData(char* p, size_t size, size_t count, void* user) {
    auto* s = static_cast<Sink*>(user);
    std::size_t n = size * count;
    // Tested before writing, so the file never grows past the limit: with limit 100 and 90
    // written, a block of 20 is refused whole and the file stays at 90.
    if (s->written + n > s->limit) {
        s->tooLarge = true;
        return 0;
    }
    std::size_t done = 0;
    while (done < n) {
        // write may take only part of the block, so the loop goes on from `done` until all of it
        // is stored.
        ssize_t w = ::write(s->fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            s->failed = true;
            return 0;
        }
        done += std::size_t(w);
    }
    s->written += n;
    return n;
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Keeps a reference to the options and borrows the folder descriptor, so both must outlive it.
class Source {
public:
    Source(const FetchOptions& o, SetKind kind, int dest) : m_o(o), m_dest(dest) {
        m_base = WithSlash(WithSlash(o.source) + SetFolderName(kind));
    }

    // One file of the set into dest/<name>.
    bool Get(const std::string& name, std::size_t limit, std::string* why) {
        // O_EXCL makes an existing name an error, so nothing is overwritten; a second Get of the
        // same name fails, and so does a retry into a folder that still holds the first attempt's
        // files.
        Fd out(::openat(m_dest, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
        if (out.fd < 0) {
            *why = "не удается записать файл " + name;
            return false;
        }
        return IsNetworkSource(m_o.source) ? Download(name, out.fd, limit, why)
                                           : Copy(name, out.fd, limit, why);
    }

private:
    bool Download(const std::string& name, int fd, std::size_t limit, std::string* why) {
        GlobalInit();
        CURL* c = curl_easy_init();
        if (!c) {
            *why = "нет памяти";
            return false;
        }
        Sink sink{fd, limit};
        const std::string url = m_base + name;
        char error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
        // Narrower than the list for the first address: a redirect to FTP is refused.
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        // Without this an HTTP error page, such as that of a 404, would be stored as the file and
        // reported as success.
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process
        // with several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, m_o.timeoutSeconds);
        // A transfer that stalls for the time-out ends; a slow one that moves goes on.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, m_o.timeoutSeconds);
        // Stops early when the server announces too large a size; when the size is not known
        // beforehand, the count in OnData sets the bound.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limit));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        // Active FTP: the server connects back to the address of the control connection.
        if (!m_o.passiveFtp) curl_easy_setopt(c, CURLOPT_FTPPORT, "-");
        // The proxy is the setting's alone: "" keeps libcurl from taking one from the
        // environment.
        const std::string proxy = m_o.proxy.empty() ? std::string() : "http://" + m_o.proxy;
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
        if (!proxy.empty() && m_o.proxyAuth) {
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, m_o.proxyUser.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, m_o.proxyPassword.c_str());
            // Lets libcurl choose among the methods the proxy offers. The cast matters because
            // curl_easy_setopt is variadic and reads a long here.
            curl_easy_setopt(c, CURLOPT_PROXYAUTH, long(CURLAUTH_ANY));
        }
        CURLcode rc = curl_easy_perform(c);
        curl_easy_cleanup(c);
        if (rc == CURLE_OK && !sink.failed) return true;
        // The sink's flag is needed besides the result code: when OnData refuses a block, libcurl
        // reports a general write error, not an exceeded size.
        if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
            *why = "файл " + name + " слишком велик";
        else if (rc == CURLE_OPERATION_TIMEDOUT)
            *why = "истекло время ожидания источника";
        else if (rc == CURLE_HTTP_RETURNED_ERROR || rc == CURLE_REMOTE_FILE_NOT_FOUND)
            *why = "нет файла " + name + " в источнике";
        else
            *why = "не удается получить " + name + ": " +
                   (error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
        return false;
    }

    bool Copy(const std::string& name, int fd, std::size_t limit, std::string* why) {
        // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test then
        // rejects it, along with folders and devices.
        Fd in(::open((WithSlash(m_base) + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            *why = "нет файла " + name + " в источнике";
            return false;
        }
        Sink sink{fd, limit};
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(in.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *why = "ошибка чтения файла " + name;
                return false;
            }
            // End of file is the only success, so an empty source file gives an empty copy.
            if (n == 0) return true;
            if (OnData(buf, 1, std::size_t(n), &sink) != std::size_t(n)) {
                *why = sink.tooLarge ? "файл " + name + " слишком велик"
                                     : "не удается записать файл " + name;
                return false;
            }
        }
    }

    const FetchOptions& m_o;
    int m_dest;
    std::string m_base;
};

}  // namespace

bool IsNetworkSource(const std::string& source) {
    return StartsWithNoCase(source, "http://") || StartsWithNoCase(source, "https://") ||
           StartsWithNoCase(source, "ftp://");
}

bool FetchSet(SetKind kind, const FetchOptions& options, int dest, std::string* why) {
    if (options.source.empty()) {
        *why = "не задан источник обновлений";
        return false;
    }
    if (options.source.find("://") != std::string::npos && !IsNetworkSource(options.source)) {
        *why = "источник обновлений должен быть HTTP-, FTP-сервером или каталогом";
        return false;
    }
    Source src(options, kind, dest);
    if (!src.Get(kMasterFile, kMaxInfoFile, why)) return false;
    std::string master;
    // Reads back the copy just stored in `dest`, so the names come from the same bytes the caller
    // will find there.
    if (!ReadAll(dest, kMasterFile, kMaxInfoFile, &master)) {
        *why = "нет файла master.xml";
        return false;
    }
    // Only the anti-virus set has this second information file. It is fetched by its fixed name,
    // before the listed files.
    if (kind == SetKind::AntiVirus && !src.Get(kRecordsFile, kMaxInfoFile, why)) return false;
    // The list is read unchecked here: what it names is only downloaded, and the
    // service refuses the whole set when the checked list differs.
    for (const std::string& name : ListedNames(kind, master))
        if (!src.Get(name, kMaxSetFile, why)) return false;
    return true;
}

}  // namespace updater

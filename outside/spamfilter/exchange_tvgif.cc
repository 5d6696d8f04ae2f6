// exchange_tvgif: the anti-spam filter's interface library. It holds what the filter
// shares with the outside world: the "port" to the engine daemon, a pool of libcurl
// handles whose HTTP connections to rspamd stay open between messages, and the
// filter's log.
//
// Thread-safety: the pool is guarded by its own lock and shared by reference, so an
// exchange that outlives ExchASIf_Release (a check its host gave up on) finishes on
// the pool it started with; the log count is atomic.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon.h"
#include "platform/text.h"
#include "spamfilter/control.h"
#include "spamfilter/spamapi.h"
#include "tvgif.h"

namespace {

// Idle connections kept; more parallel checks than this open connections of their own
// and close the surplus when they end.
constexpr std::size_t kMaxIdle = 64;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Handle = std::unique_ptr<CURL, CurlDeleter>;

class Pool {
public:
    Handle Take() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                Handle h = std::move(idle_.back());
                idle_.pop_back();
                return h;
            }
        }
        return Handle(curl_easy_init());
    }
    void Give(Handle h) {
        std::lock_guard lock(mu_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
    }
    void Clear() {
        std::vector<Handle> drop;
        std::lock_guard lock(mu_);
        drop.swap(idle_);
    }

private:
    std::mutex mu_;
    std::vector<Handle> idle_;
};

struct State {
    std::mutex mu;
    std::shared_ptr<Pool> pool;
};
State& S() {
    static State* s = new State;  // outlives every thread that may still exchange
    return *s;
}

std::atomic<int> g_logOpen{0};

// libcurl's global set-up is done once for the process and never undone: the library
// stays loaded (it is linked not to unload), and undoing it while another thread of
// the process uses libcurl would break that thread.
bool GlobalInit() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

std::shared_ptr<Pool> CurrentPool() {
    std::lock_guard lock(S().mu);
    return S().pool;
}

struct SinkCall {
    TvgifSink sink;
    void* context;
    bool stopped = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* call = static_cast<SinkCall*>(user);
    const size_t n = size * count;
    if (!call->sink(call->context, data, n)) {
        call->stopped = true;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    return n;
}

HRESULT FromCurl(CURLcode rc, const SinkCall& call) {
    switch (rc) {
        case CURLE_OK:
            return S_OK;
        case CURLE_COULDNT_CONNECT:
            return kHrRefused;
        case CURLE_OPERATION_TIMEDOUT:
            return kHrTimeout;
        case CURLE_WRITE_ERROR:
            return call.stopped ? E_ABORT : E_FAIL;
        default:
            return E_FAIL;
    }
}

}  // namespace

TVG_SPAM_EXPORT int ExchASIf_Init() {
    if (!GlobalInit()) return E_FAIL;
    std::lock_guard lock(S().mu);
    if (!S().pool) S().pool = std::make_shared<Pool>();
    return S_OK;
}

// The kept connections are closed; the next exchanges connect anew (to rspamd
// restarted, or at another address).
TVG_SPAM_EXPORT int ExchASIf_ReloadPort() {
    std::shared_ptr<Pool> pool = CurrentPool();
    if (!pool) return E_UNEXPECTED;
    pool->Clear();
    return S_OK;
}

TVG_SPAM_EXPORT int ExchASIf_Release() {
    std::shared_ptr<Pool> pool;
    {
        std::lock_guard lock(S().mu);
        pool = std::move(S().pool);
    }
    if (pool) pool->Clear();
    return S_OK;
}

TVG_SPAM_EXPORT int ExchASIf_OpenSyslog() {
    g_logOpen.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
}

TVG_SPAM_EXPORT int ExchASIf_CloseSyslog() {
    int n = g_logOpen.load(std::memory_order_relaxed);
    while (n > 0 && !g_logOpen.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    return S_OK;
}

// The process's own log identity (openlog) is left alone: it belongs to the program
// that loaded the filter.
void ExchASIf_Log(int level, const char* text) {
    if (!text || g_logOpen.load(std::memory_order_relaxed) <= 0) return;
    int priority = level == kTvgifLogError     ? LOG_ERR
                   : level == kTvgifLogWarning ? LOG_WARNING
                                               : LOG_INFO;
    syslog(LOG_MAIL | priority, "tvg-spamfilter: %s", text);
}

// A control program's line goes where the daemon writes its own, in its format, so that
// the administrator reads both in order; the file is never created here (no daemon ran
// in the folder: the system log takes the line). One write per line, appended.
TVG_SPAM_EXPORT void ExchASIf_DoSyslog(int level, const WCHAR* message) {
    if (!message) return;
    std::string text = platform::ToUtf8(message);
    for (char& c : text)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = ' ';
    if (level < LOG_EMERG || level > LOG_DEBUG) level = LOG_INFO;
    char stamp[32] = {};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    const std::string line = std::string(stamp) + " #" + std::to_string(::getpid()) + "(" +
                             program_invocation_short_name + ") <tvgif>; tvgif; " + text + "\n";
    const std::string path = spamdaemon::Folder() + "/log/rspamd.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        ::close(fd);
        if (n == ssize_t(line.size())) return;
    }
    syslog(LOG_MAIL | level, "tvg-spamfilter: %s", text.c_str());
}

int ExchASIf_Exchange(const TvgifRequest* request, long* httpStatus) {
    if (!request || !request->url || !request->sink || !httpStatus ||
        (request->headerCount && !request->headers) || (request->bodySize && !request->body))
        return E_INVALIDARG;
    *httpStatus = 0;
    std::shared_ptr<Pool> pool = CurrentPool();
    if (!pool) return E_UNEXPECTED;
    Handle h = pool->Take();
    if (!h) return E_OUTOFMEMORY;
    CURL* c = h.get();

    curl_slist* headers = nullptr;
    // No "Expect: 100-continue" wait before the body, and no chunked upload.
    headers = curl_slist_append(headers, "Expect:");
    for (std::size_t i = 0; headers && i < request->headerCount; ++i)
        headers = curl_slist_append(headers, request->headers[i]);
    if (!headers) return E_OUTOFMEMORY;

    SinkCall call{request->sink, request->sinkContext};
    curl_easy_setopt(c, CURLOPT_URL, request->url);
    // The engine is reached directly on loopback: never through a proxy named in the
    // environment, never anywhere a redirect points, never by another protocol.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (request->body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request->body);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request->bodySize));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(std::max(1u, request->connectTimeoutMs)));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::max(1u, request->timeoutMs)));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);

    struct stat socketStat {};
    const bool local = request->unixSocket && ::lstat(request->unixSocket, &socketStat) == 0 &&
                       S_ISSOCK(socketStat.st_mode) && socketStat.st_uid == ::geteuid();
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, local ? request->unixSocket : nullptr);
    CURLcode rc = curl_easy_perform(c);
    if (local && rc == CURLE_COULDNT_CONNECT) {
        // A socket left by a daemon that ended: the address may have another by now.
        curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, nullptr);
        rc = curl_easy_perform(c);
    }
    HRESULT hr = FromCurl(rc, call);
    if (SUCCEEDED(hr)) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, httpStatus);
    // The handle keeps no pointer into this call's buffers once it is back in the pool.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    curl_slist_free_all(headers);
    // A connection that failed is dropped with its handle: what the engine would send
    // on it next belongs to the failed exchange.
    if (SUCCEEDED(hr)) pool->Give(std::move(h));
    return hr;
}

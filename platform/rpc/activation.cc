// Activation of local servers: endpoints below the machine root, the listener that
// checks each peer's credentials before serving it, the client side that connects
// (starting the server when nothing listens) and the hook into the runtime.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "engine.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/text.h"

extern char** environ;

namespace platform::rpc {
namespace {

using internal::ConnectionPtr;

std::mutex g_settingsMu;
std::optional<std::string> g_adminGroup;  // set by SetAdministratorsGroup
std::atomic<ServiceStarter> g_starter{nullptr};
std::atomic<unsigned> g_startTimeoutMs{30000};

std::string GuidFileName(REFCLSID clsid) {
    return ToUtf8(GuidToPlainLower(clsid));
}

std::optional<std::u16string> ReadString(HKEY root, const std::u16string& path,
                                         const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0, size = 0;
    std::optional<std::u16string> out;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::u16string buf(size / 2 + 1, u'\0');
        DWORD cb = DWORD(buf.size() * 2);
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &cb) ==
            ERROR_SUCCESS) {
            buf.resize(cb / 2);
            while (!buf.empty() && buf.back() == 0) buf.pop_back();
            out = std::move(buf);
        }
    }
    RegCloseKey(key);
    return out;
}

std::optional<DWORD> ReadDword(HKEY root, const std::u16string& path, const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0, value = 0, size = sizeof value;
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string FileNamed(HKEY root, const std::u16string& path, const char16_t* name) {
    auto file = ReadString(root, path, name);
    return file && !file->empty() ? ReadWholeFile(ToUtf8(*file)) : std::string();
}

std::string AdministratorsGroup() {
    {
        std::lock_guard lock(g_settingsMu);
        if (g_adminGroup) return *g_adminGroup;
    }
    auto v = ReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TVGPlatform\\Rpc", u"AdministratorsGroup");
    return v ? ToUtf8(*v) : std::string();
}

std::string UserName(uid_t uid) {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return pw.pw_name;
    return std::to_string(uid);
}

// The service's own user, and members of the administrators' group.
bool PeerAllowed(int fd, const ucred& cred) {
    if (cred.uid == geteuid()) return true;
    std::string group = AdministratorsGroup();
    if (group.empty()) return false;
    struct group gr, *res = nullptr;
    char buf[16384];
    if (getgrnam_r(group.c_str(), &gr, buf, sizeof buf, &res) != 0 || !res) return false;
    gid_t admin = gr.gr_gid;
    if (cred.gid == admin) return true;
    gid_t groups[256];
    socklen_t len = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) == 0) {
        for (socklen_t i = 0; i < len / sizeof(gid_t); ++i)
            if (groups[i] == admin) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------
// Listener: one thread polls every published endpoint
// ---------------------------------------------------------------------------------

// A refused peer is answered without a thread or a connection: the listener reads
// its first message (the request for the gateway), answers it with the typed refusal
// and closes. Refusals pending at once are bounded; a peer that sends nothing in time,
// or more than that request, is closed without an answer.
struct Refusal {
    int fd = -1;
    const char* reason = "";
    std::string received;
    std::chrono::steady_clock::time_point deadline;
};
constexpr std::size_t kMaxPendingRefusals = 64;
constexpr std::size_t kMaxRefusalRequestBytes = 4096;
constexpr auto kRefusalTimeout = std::chrono::seconds(10);
// An authorised peer's first bytes tell a connection (a Cap'n Proto message) from a
// direct link of one it has (its greeting); until they come it waits, bounded in
// number and time like a refusal.
struct Undecided {
    int fd = -1;
    ucred cred{};
    std::chrono::steady_clock::time_point deadline;
    bool linksOnly = false;  // came in on a withdrawn class's socket
};
constexpr std::size_t kMaxUndecided = 64;
constexpr auto kUndecidedTimeout = std::chrono::seconds(10);
// After the process or the system ran out of descriptors, accepting pauses this long
// (the pending peers wait in the backlog) instead of polling again at once.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

struct Listener {
    std::mutex mu;
    std::map<GUID, int, bool (*)(const GUID&, const GUID&)> endpoints{
        [](const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) < 0; }};
    int wake[2] = {-1, -1};
    std::jthread thread;
    bool stopping = false;
    int remoteFd = -1;  // TCP, when remote access is on
    unsigned remotePort = 0;
    std::shared_ptr<const internal::TlsSettings> remoteTls;
    bool remoteChecked = false;
    // Withdrawn endpoints that take direct links only, and their names of this process.
    std::vector<std::pair<int, std::string>> linksOnly;
    // Listener thread only.
    std::deque<Refusal> refusals;
    std::deque<Undecided> undecided;
    std::chrono::steady_clock::time_point acceptAfter{};
};
Listener& TheListener() {
    static Listener* l = new Listener;
    return *l;
}

// A connection needs a few more descriptors on its own thread (its event loop, its
// wake-up): accepting one the process cannot give them would only fail it half-made.
bool DescriptorsToSpare(int probeFd) {
    constexpr int kNeeded = 16;
    int spare[kNeeded];
    int n = 0;
    while (n < kNeeded && (spare[n] = fcntl(probeFd, F_DUPFD_CLOEXEC, 0)) >= 0) ++n;
    for (int i = 0; i < n; ++i) close(spare[i]);
    return n == kNeeded;
}

void PauseAccepting() {
    TheListener().acceptAfter = std::chrono::steady_clock::now() + kAcceptBackoff;
}

void CloseRefusal(Refusal& r) {
    if (r.fd >= 0) close(r.fd);
    r.fd = -1;
}

void Refuse(int fd, const char* reason) {
    Listener& l = TheListener();
    if (l.refusals.size() >= kMaxPendingRefusals) {
        CloseRefusal(l.refusals.front());
        l.refusals.pop_front();
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    Refusal r;
    r.fd = fd;
    r.reason = reason;
    r.deadline = std::chrono::steady_clock::now() + kRefusalTimeout;
    l.refusals.push_back(std::move(r));
}

// Reads what the refused peer sent; once its first message is whole, answers it and
// closes. Returns false when the refusal is finished (closed).
bool ServeRefusal(Refusal& r) {
    char buf[1024];
    for (;;) {
        ssize_t n = read(r.fd, buf, sizeof buf);
        if (n > 0) {
            r.received.append(buf, std::size_t(n));
            if (r.received.size() > kMaxRefusalRequestBytes) return false;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        return false;  // closed or failed
    }
    auto answer = internal::AnswerRefusal(r.received, r.reason);
    if (!answer) return true;  // not whole yet
    if (!answer->empty()) (void)!write(r.fd, answer->data(), answer->size());
    return false;
}

void AcceptRemote(int listenFd, std::shared_ptr<const internal::TlsSettings> tls) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            PauseAccepting();
        return;
    }
    if (!DescriptorsToSpare(fd)) {
        close(fd);
        PauseAccepting();
        return;
    }
    // Authenticated only during the handshake: each waiting handshake counts.
    if (!internal::MayAcceptConnection(nullptr)) {
        close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    internal::ConnectionOptions options;
    options.side = internal::Side::Server;
    options.allowed = true;  // decided by the client certificate during the handshake
    options.tls = std::move(tls);
    options.label = "remote";
    ConnectionPtr conn;
    if (SUCCEEDED(internal::StartConnection(fd, options, &conn)))
        internal::AdoptServerConnection(std::move(conn));
}

void Serve(int fd, const ucred& cred) {
    if (!internal::MayAcceptConnection(&cred.uid)) {
        Refuse(fd, internal::kTooManyReason);
        return;
    }
    if (!DescriptorsToSpare(fd)) {
        close(fd);
        PauseAccepting();
        return;
    }
    internal::ConnectionOptions options;
    options.side = internal::Side::Server;
    options.peer.valid = true;
    options.peer.uid = cred.uid;
    options.peer.gid = cred.gid;
    options.peer.pid = cred.pid;
    options.peer.name = UserName(cred.uid);
    options.allowed = true;
    options.label = "local:" + std::to_string(cred.pid);
    ConnectionPtr conn;
    if (SUCCEEDED(internal::StartConnection(fd, options, &conn)))
        internal::AdoptServerConnection(std::move(conn));
}

// Looks at what the peer sent so far without taking it; false while nothing came.
bool Decide(Undecided& u) {
    char first[internal::kLinkGreetingBytes];
    const ssize_t n = recv(u.fd, first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n <= 0) {
        close(u.fd);
        return true;
    }
    const std::size_t seen = std::min(std::size_t(n), sizeof internal::kLinkMagic);
    if (std::memcmp(first, internal::kLinkMagic, seen) != 0) {
        // The class is no longer offered here: no new connection to it.
        if (u.linksOnly)
            close(u.fd);
        else
            Serve(u.fd, u.cred);
        return true;
    }
    // A link sends its greeting in one write: a part of one is not waited for (it
    // would keep the socket readable, and the listener busy, until the deadline).
    if (std::size_t(n) < sizeof first ||
        recv(u.fd, first, sizeof first, MSG_DONTWAIT) != ssize_t(sizeof first)) {
        close(u.fd);
        return true;
    }
    internal::AcceptDirectLink(u.fd, u.cred.uid, u.cred.gid, std::uint32_t(u.cred.pid),
                               first + sizeof internal::kLinkMagic);
    return true;
}

void Accept(int listenFd, bool linksOnly) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            PauseAccepting();
        return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        close(fd);
        return;
    }
    // A refused peer gets a typed refusal (closing the socket would only look like a
    // broken connection), and nothing else: no thread, no connection.
    if (!PeerAllowed(fd, cred)) {
        Refuse(fd, internal::kRefusedReason);
        return;
    }
    Undecided u{fd, cred, std::chrono::steady_clock::now() + kUndecidedTimeout, linksOnly};
    if (Decide(u)) return;  // its first bytes are usually there already
    Listener& l = TheListener();
    if (l.undecided.size() >= kMaxUndecided) {
        close(l.undecided.front().fd);
        l.undecided.pop_front();
    }
    l.undecided.push_back(u);
}

void ListenLoop() {
    Listener& l = TheListener();
    for (;;) {
        std::vector<pollfd> fds;
        std::shared_ptr<const internal::TlsSettings> tls;
        int remote = -1;
        std::size_t linksFrom = 0;
        const auto now = std::chrono::steady_clock::now();
        const bool accepting = now >= l.acceptAfter;
        {
            std::lock_guard lock(l.mu);
            if (l.stopping) break;
            fds.push_back({l.wake[0], POLLIN, 0});
            remote = l.remoteFd;
            tls = l.remoteTls;
            if (accepting) {
                if (remote >= 0) fds.push_back({remote, POLLIN, 0});
                for (auto& [clsid, fd] : l.endpoints) fds.push_back({fd, POLLIN, 0});
                for (auto& [fd, path] : l.linksOnly) fds.push_back({fd, POLLIN, 0});
                linksFrom = fds.size() - l.linksOnly.size();
            }
        }
        const std::size_t listening = fds.size();
        auto wakeAt = accepting ? std::chrono::steady_clock::time_point::max() : l.acceptAfter;
        for (auto& r : l.refusals) {
            fds.push_back({r.fd, POLLIN, 0});
            wakeAt = std::min(wakeAt, r.deadline);
        }
        const std::size_t refusing = fds.size();
        for (auto& u : l.undecided) {
            fds.push_back({u.fd, POLLIN, 0});
            wakeAt = std::min(wakeAt, u.deadline);
        }
        int timeout = -1;
        if (wakeAt != std::chrono::steady_clock::time_point::max())
            timeout = int(std::max<long long>(
                0,
                std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1));
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            char b[64];
            while (read(l.wake[0], b, sizeof b) > 0) {
            }
        }
        // Refusals first: they are answered or dropped before new peers are taken in.
        const auto after = std::chrono::steady_clock::now();
        std::deque<Refusal> open;
        for (std::size_t i = 0; i < l.refusals.size(); ++i) {
            Refusal& r = l.refusals[i];
            bool keep = after < r.deadline;
            if (keep && fds[listening + i].revents) keep = ServeRefusal(r);
            if (keep)
                open.push_back(std::move(r));
            else
                CloseRefusal(r);
        }
        l.refusals.swap(open);
        std::deque<Undecided> waiting;
        for (std::size_t i = 0; i < l.undecided.size(); ++i) {
            Undecided& u = l.undecided[i];
            if (after >= u.deadline)
                close(u.fd);
            else if (!fds[refusing + i].revents || !Decide(u))
                waiting.push_back(u);
        }
        l.undecided.swap(waiting);
        for (std::size_t i = 1; i < listening; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            if (fds[i].fd == remote)
                AcceptRemote(remote, tls);
            else
                Accept(fds[i].fd, i >= linksFrom);
        }
    }
    for (auto& r : l.refusals) CloseRefusal(r);
    l.refusals.clear();
    for (auto& u : l.undecided) close(u.fd);
    l.undecided.clear();
}

void WakeListener() {
    Listener& l = TheListener();
    if (l.wake[1] >= 0) {
        char c = 1;
        (void)!write(l.wake[1], &c, 1);
    }
}

// ---------------------------------------------------------------------------------
// Client side
// ---------------------------------------------------------------------------------

std::mutex g_clientMu;
std::map<std::string, ConnectionPtr>* g_clients = new std::map<std::string, ConnectionPtr>;

HRESULT ConnectEndpoint(const std::string& path, ConnectionPtr* out) {
    {
        std::lock_guard lock(g_clientMu);
        auto it = g_clients->find(path);
        if (it != g_clients->end() && internal::ConnectionAlive(it->second)) {
            *out = it->second;
            return S_OK;
        }
    }
    int fd = internal::ConnectUnix(path);
    if (fd < 0) return CO_E_SERVER_EXEC_FAILURE;
    internal::ConnectionOptions options;
    options.side = internal::Side::Client;
    options.label = path;
    options.endpoint = path;
    ucred server{};
    socklen_t serverLen = sizeof server;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &serverLen) == 0 && server.pid > 0)
        options.serverPid = std::uint32_t(server.pid);
    ConnectionPtr conn;
    HRESULT hr = internal::StartConnection(fd, options, &conn);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(g_clientMu);
    (*g_clients)[path] = conn;
    *out = std::move(conn);
    return S_OK;
}

void ForgetEndpoint(const std::string& path, const ConnectionPtr& conn) {
    std::lock_guard lock(g_clientMu);
    auto it = g_clients->find(path);
    if (it != g_clients->end() && it->second == conn) g_clients->erase(it);
}

std::mutex g_remoteMu;
std::map<std::u16string, RemoteClientSettings>* g_remoteServers =
    new std::map<std::u16string, RemoteClientSettings>;

std::optional<RemoteClientSettings> RemoteSettingsFor(const std::u16string& name) {
    std::u16string lower = AsciiLower(name);
    {
        std::lock_guard lock(g_remoteMu);
        auto it = g_remoteServers->find(lower);
        if (it != g_remoteServers->end()) return it->second;
    }
    std::u16string key = u"SOFTWARE\\TVGPlatform\\Rpc\\Servers\\" + name;
    RemoteClientSettings r;
    r.serverCertificatePem = FileNamed(HKEY_LOCAL_MACHINE, key, u"CertificateFile");
    if (r.serverCertificatePem.empty()) return std::nullopt;  // nothing pinned: no trust
    if (auto a = ReadString(HKEY_LOCAL_MACHINE, key, u"Address")) r.address = ToUtf8(*a);
    if (auto p = ReadDword(HKEY_LOCAL_MACHINE, key, u"Port")) r.port = *p;
    r.certificatePem = FileNamed(HKEY_LOCAL_MACHINE, key, u"ClientCertificateFile");
    r.keyPem = FileNamed(HKEY_LOCAL_MACHINE, key, u"ClientKeyFile");
    return r;
}

bool IsThisComputer(const std::u16string& name) {
    if (name.empty() || EqualsNoCase(name, u"localhost") || name == u"127.0.0.1" || name == u".")
        return true;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::u16string mine = ToUtf16(host);
    if (EqualsNoCase(name, mine)) return true;
    auto dot = mine.find(u'.');
    return dot != std::u16string::npos && EqualsNoCase(name, mine.substr(0, dot));
}

int ConnectTcp(const std::string& host, unsigned port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

HRESULT ConnectRemote(const std::u16string& name, ConnectionPtr* out) {
    std::u16string host;
    std::optional<unsigned> port;
    if (!SplitHostPort(name, &host, &port)) return E_INVALIDARG;
    std::string cacheKey = "tcp:" + ToUtf8(AsciiLower(name));
    {
        std::lock_guard lock(g_clientMu);
        auto it = g_clients->find(cacheKey);
        if (it != g_clients->end() && internal::ConnectionAlive(it->second)) {
            *out = it->second;
            return S_OK;
        }
    }
    auto settings = RemoteSettingsFor(host);
    if (!settings) return E_ACCESSDENIED;  // no pinned certificate: never trust blindly
    if (port) settings->port = *port;
    int fd =
        ConnectTcp(settings->address.empty() ? ToUtf8(host) : settings->address, settings->port);
    if (fd < 0) return HRESULT_FROM_WIN32(1722);  // the RPC server is unavailable
    auto tls = std::make_shared<internal::TlsSettings>();
    tls->certificatePem = settings->certificatePem;
    tls->keyPem = settings->keyPem;
    tls->trustedPem = settings->serverCertificatePem;
    tls->hostname = ToUtf8(host);
    internal::ConnectionOptions options;
    options.side = internal::Side::Client;
    options.tls = std::move(tls);
    options.label = cacheKey;
    ConnectionPtr conn;
    HRESULT hr = internal::StartConnection(fd, options, &conn);
    // A server that drops us during or right after the handshake did not accept our
    // credential.
    if (hr == RPC_E_DISCONNECTED) hr = E_ACCESSDENIED;
    if (FAILED(hr)) return hr;
    std::lock_guard lock(g_clientMu);
    (*g_clients)[cacheKey] = conn;
    *out = std::move(conn);
    return S_OK;
}

HRESULT ActivateRemote(const ActivationRequest& req, REFIID riid, void** ppv) {
    ConnectionPtr conn;
    HRESULT hr = ConnectRemote(req.server, &conn);
    if (FAILED(hr)) return hr;
    bool instance = req.kind == ActivationKind::Instance;
    hr = internal::GatewayActivate(conn, req.clsid, riid, instance, ppv);
    if (hr == RPC_E_DISCONNECTED) {
        ForgetEndpoint("tcp:" + ToUtf8(AsciiLower(req.server)), conn);
        if (SUCCEEDED(ConnectRemote(req.server, &conn)))
            hr = internal::GatewayActivate(conn, req.clsid, riid, instance, ppv);
    }
    return hr;
}

std::string BinaryDir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&BinaryDir), &info) && info.dli_fname) {
        std::string p = info.dli_fname;
        auto slash = p.rfind('/');
        if (slash != std::string::npos) return p.substr(0, slash);
    }
    return ".";
}

// Splits a command line the way the platform does: a quoted or unquoted program,
// then arguments separated by blanks.
std::vector<std::string> SplitCommand(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any) out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) out.push_back(cur);
    return out;
}

HRESULT Spawn(std::vector<std::string> argv, bool wait = false) {
    if (argv.empty()) return CO_E_SERVER_EXEC_FAILURE;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return CO_E_SERVER_EXEC_FAILURE;
    if (wait) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? S_OK : CO_E_SERVER_EXEC_FAILURE;
    }
    // The server outlives this call; only its exit status is collected here.
    std::jthread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return S_OK;
}

HRESULT StartServer(const ActivationRequest& req) {
    std::u16string clsidText = GuidToBracedUpper(req.clsid);
    auto appId = ReadString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsidText, u"AppID");
    if (appId) {
        auto service = ReadString(HKEY_CLASSES_ROOT, u"AppID\\" + *appId, u"LocalService");
        if (service && !service->empty()) {
            if (ServiceStarter starter = g_starter.load()) return starter(*service);
            // The supervisor command returns once the service runs (or has stopped).
            std::string tvgsc = BinaryDir() + "/tvgsc";
            if (access(tvgsc.c_str(), X_OK) != 0) return CO_E_SERVER_EXEC_FAILURE;
            return Spawn({tvgsc, "start", ToUtf8(*service)}, true);
        }
    }
    auto args = SplitCommand(ToUtf8(req.localServer));
    if (args.empty()) return CO_E_SERVER_EXEC_FAILURE;
    args.push_back("-Embedding");
    return Spawn(std::move(args));
}

HRESULT Activator(const ActivationRequest& req, REFIID riid, void** ppv) {
    *ppv = nullptr;
    if (internal::InGatewayActivation()) return CO_E_SERVER_EXEC_FAILURE;
    if (!req.server.empty() && !IsThisComputer(req.server)) return ActivateRemote(req, riid, ppv);
    if (req.localServer.empty() && !internal::IsPublished(req.clsid)) {
        // Named as this computer: the local server, wherever the registry says it is.
        ActivationRequest local = req;
        local.server.clear();
        auto cmd =
            ReadString(HKEY_CLASSES_ROOT,
                       u"CLSID\\" + GuidToBracedUpper(req.clsid) + u"\\LocalServer32", nullptr);
        if (cmd) local.localServer = *cmd;
        return Activator(local, riid, ppv);
    }
    std::string path = EndpointPath(req.clsid);
    bool instance = req.kind == ActivationKind::Instance;
    ConnectionPtr conn;
    HRESULT hr = ConnectEndpoint(path, &conn);
    // A server that answered and refused us is running: starting another cannot help.
    if (hr == E_ACCESSDENIED || hr == internal::kServerTooBusy) return hr;
    if (FAILED(hr)) {
        hr = StartServer(req);
        if (FAILED(hr)) {
            // Another client may have started it meanwhile.
            if (FAILED(ConnectEndpoint(path, &conn))) return CO_E_SERVER_EXEC_FAILURE;
            return internal::GatewayActivate(conn, req.clsid, riid, instance, ppv);
        }
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(g_startTimeoutMs.load());
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            hr = ConnectEndpoint(path, &conn);
        } while (FAILED(hr) && std::chrono::steady_clock::now() < deadline);
        if (FAILED(hr)) return CO_E_SERVER_EXEC_FAILURE;
    }
    hr = internal::GatewayActivate(conn, req.clsid, riid, instance, ppv);
    static thread_local bool reconnecting = false;
    if (hr == RPC_E_DISCONNECTED && !reconnecting) {
        // A cached connection to a server that has gone (a call on it can learn of the
        // loss before the connection is marked dead): the activation starts over, which
        // reconnects to a server started meanwhile or starts one when nobody listens.
        ForgetEndpoint(path, conn);
        reconnecting = true;
        hr = Activator(req, riid, ppv);
        reconnecting = false;
    }
    static thread_local int withdrawnRetries = 0;
    if (hr == REGDB_E_CLASSNOTREG && !req.localServer.empty() && withdrawnRetries < 3) {
        // A cached connection to a server that no longer offers the class (a single-use
        // server that has served its one client): the activation starts over, which
        // starts a server of its own.
        ForgetEndpoint(path, conn);
        ++withdrawnRetries;
        hr = Activator(req, riid, ppv);
        --withdrawnRetries;
    }
    return hr;
}

void OnClassPublished(REFCLSID clsid, bool available) {
    if (available)
        PublishClass(clsid);
    else
        WithdrawClass(clsid);
}

// The runtime learns about this layer as soon as the platform library is loaded.
[[maybe_unused]] const bool g_installed = [] {
    SetServerActivator(&Activator);
    SetClassPublisher(&OnClassPublished);
    return true;
}();

}  // namespace

bool SplitHostPort(const std::u16string& name, std::u16string* host,
                   std::optional<unsigned>* port) {
    const auto colon = name.rfind(u':');
    *host = name;
    port->reset();
    if (colon == std::u16string::npos) return true;
    const std::u16string digits = name.substr(colon + 1);
    if (colon == 0 || digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + unsigned(c - u'0');
    }
    if (value == 0 || value > 65535) return false;
    *host = name.substr(0, colon);
    *port = value;
    return true;
}

namespace internal {
bool IsPublished(REFCLSID clsid) {
    Listener& l = TheListener();
    std::lock_guard lock(l.mu);
    return l.endpoints.count(clsid) != 0;
}
}  // namespace internal

void SetAdministratorsGroup(const std::string& group) {
    std::lock_guard lock(g_settingsMu);
    g_adminGroup = group;
}

ServiceStarter SetServiceStarter(ServiceStarter starter) {
    return g_starter.exchange(starter);
}
void SetServerStartTimeout(unsigned ms) {
    g_startTimeoutMs.store(ms);
}

std::string EndpointPath(REFCLSID clsid) {
    return MachineRoot() + "/rpc/" + GuidFileName(clsid) + ".sock";
}

namespace {
void EnableRemoteFromRegistry() {
    Listener& l = TheListener();
    {
        std::lock_guard lock(l.mu);
        if (l.remoteChecked) return;
        l.remoteChecked = true;
    }
    const std::u16string key = u"SOFTWARE\\TVGPlatform\\Rpc\\Remote";
    auto enabled = ReadDword(HKEY_LOCAL_MACHINE, key, u"Enabled");
    if (!enabled || *enabled != 1) return;
    RemoteServerSettings r;
    if (auto a = ReadString(HKEY_LOCAL_MACHINE, key, u"Address")) r.address = ToUtf8(*a);
    if (auto p = ReadDword(HKEY_LOCAL_MACHINE, key, u"Port")) r.port = *p;
    r.certificatePem = FileNamed(HKEY_LOCAL_MACHINE, key, u"CertificateFile");
    r.keyPem = FileNamed(HKEY_LOCAL_MACHINE, key, u"KeyFile");
    r.clientCertificatesPem = FileNamed(HKEY_LOCAL_MACHINE, key, u"ClientCertificatesFile");
    EnableRemoteAccess(r);
}
}  // namespace

HRESULT EnableRemoteAccess(const RemoteServerSettings& settings) {
    // No unauthenticated listener: a certificate, its key and the trusted clients are
    // all required.
    if (settings.certificatePem.empty() || settings.keyPem.empty() ||
        settings.clientCertificatesPem.empty())
        return E_INVALIDARG;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(settings.address.c_str(), std::to_string(settings.port).c_str(), &hints,
                    &res) != 0)
        return E_INVALIDARG;
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 128) != 0) {
        freeaddrinfo(res);
        if (fd >= 0) close(fd);
        return HRESULT_FROM_WIN32(DWORD(10048));  // the address is in use
    }
    freeaddrinfo(res);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    unsigned port = bound.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    auto tls = std::make_shared<internal::TlsSettings>();
    tls->certificatePem = settings.certificatePem;
    tls->keyPem = settings.keyPem;
    tls->trustedPem = settings.clientCertificatesPem;
    Listener& l = TheListener();
    std::lock_guard lock(l.mu);
    if (l.remoteFd >= 0) close(l.remoteFd);
    l.remoteFd = fd;
    l.remotePort = port;
    l.remoteTls = std::move(tls);
    l.remoteChecked = true;
    l.stopping = false;
    if (l.wake[0] < 0 && pipe2(l.wake, O_CLOEXEC | O_NONBLOCK) != 0) return E_FAIL;
    if (!l.thread.joinable()) l.thread = std::jthread(ListenLoop);
    WakeListener();
    return S_OK;
}

void DisableRemoteAccess() {
    Listener& l = TheListener();
    std::lock_guard lock(l.mu);
    if (l.remoteFd >= 0) close(l.remoteFd);
    l.remoteFd = -1;
    l.remotePort = 0;
    l.remoteTls.reset();
    WakeListener();
}

unsigned RemotePort() {
    Listener& l = TheListener();
    std::lock_guard lock(l.mu);
    return l.remotePort;
}

void SetRemoteServer(const std::u16string& name, const RemoteClientSettings& settings) {
    std::lock_guard lock(g_remoteMu);
    (*g_remoteServers)[AsciiLower(name)] = settings;
}

// Link names of processes that have ended (killed, or ended without closing down).
static void RemoveEndedLinkNames(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> ended;
    while (dirent* e = readdir(d)) {
        const char* mark = std::strstr(e->d_name, ".sock.links-");
        if (!mark) continue;
        char* end = nullptr;
        const long pid = std::strtol(mark + std::strlen(".sock.links-"), &end, 10);
        if (pid <= 0 || !end || *end != 0) continue;
        if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        ended.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    for (const auto& path : ended) {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid())
            unlink(path.c_str());
    }
}

HRESULT PublishClass(REFCLSID clsid) {
    EnableRemoteFromRegistry();
    Listener& l = TheListener();
    std::string path = EndpointPath(clsid);
    std::string dir = path.substr(0, path.rfind('/'));
    // Others may pass through to the endpoints (each peer's credentials decide), not
    // list them.
    mkdir(dir.c_str(), 0711);
    {
        std::lock_guard lock(l.mu);
        if (l.endpoints.count(clsid)) return S_OK;
    }
    RemoveEndedLinkNames(dir);
    // A live server already owns the endpoint: leave it alone.
    if (int probe = internal::ConnectUnix(path); probe >= 0) {
        close(probe);
        return CO_E_SERVER_EXEC_FAILURE;
    }
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return HRESULT_FROM_WIN32(DWORD(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return E_INVALIDARG;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Anyone may knock; the peer-credential check decides who gets in.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return CO_E_SERVER_EXEC_FAILURE;
    }
    std::lock_guard lock(l.mu);
    l.stopping = false;
    l.endpoints[clsid] = fd;
    if (l.wake[0] < 0) {
        if (pipe2(l.wake, O_CLOEXEC | O_NONBLOCK) != 0) return E_FAIL;
    }
    if (!l.thread.joinable()) l.thread = std::jthread(ListenLoop);
    WakeListener();
    return S_OK;
}

void WithdrawClass(REFCLSID clsid) {
    Listener& l = TheListener();
    std::lock_guard lock(l.mu);
    auto it = l.endpoints.find(clsid);
    if (it == l.endpoints.end()) return;
    // The socket moves to a name of this process in one step (the class's name is
    // free for the next server at once) and keeps taking the links of the clients
    // this process still serves; their connections' tokens are all it admits.
    const std::string path = EndpointPath(clsid);
    std::string links = internal::LinkEndpoint(path, std::uint32_t(getpid()));
    if (rename(path.c_str(), links.c_str()) == 0) {
        // A class published and withdrawn again replaces its earlier socket there.
        for (auto kept = l.linksOnly.begin(); kept != l.linksOnly.end(); ++kept) {
            if (kept->second != links) continue;
            close(kept->first);
            l.linksOnly.erase(kept);
            break;
        }
        l.linksOnly.emplace_back(it->second, std::move(links));
    } else {
        close(it->second);
        unlink(path.c_str());
    }
    l.endpoints.erase(it);
    WakeListener();
}

void Shutdown() {
    Listener& l = TheListener();
    std::jthread listener;
    {
        std::lock_guard lock(l.mu);
        for (auto& [clsid, fd] : l.endpoints) {
            close(fd);
            unlink(EndpointPath(clsid).c_str());
        }
        l.endpoints.clear();
        for (auto& [fd, path] : l.linksOnly) {
            close(fd);
            unlink(path.c_str());
        }
        l.linksOnly.clear();
        if (l.remoteFd >= 0) close(l.remoteFd);
        l.remoteFd = -1;
        l.remotePort = 0;
        l.remoteTls.reset();
        l.remoteChecked = false;
        l.stopping = true;
        WakeListener();
        listener = std::move(l.thread);
    }
    if (listener.joinable()) listener.join();
    {
        std::lock_guard lock(g_clientMu);
        g_clients->clear();
    }
    internal::CloseAllConnections();
}

HRESULT ConnectToServer(REFCLSID clsid, bool instance, REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    std::string path = EndpointPath(clsid);
    ConnectionPtr conn;
    HRESULT hr = ConnectEndpoint(path, &conn);
    if (FAILED(hr)) return hr;
    hr = internal::GatewayActivate(conn, clsid, iid, instance, ppv);
    if (hr == RPC_E_DISCONNECTED) ForgetEndpoint(path, conn);
    return hr;
}

HRESULT MakeLoopbackProxy(IUnknown* object, REFIID iid, void** proxy) {
    if (!proxy) return E_POINTER;
    *proxy = nullptr;
    if (!object) return E_INVALIDARG;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return E_FAIL;
    internal::ConnectionOptions server;
    server.side = internal::Side::Server;
    server.peer.valid = true;
    server.peer.uid = geteuid();
    server.peer.gid = getegid();
    server.peer.pid = getpid();
    server.peer.name = UserName(geteuid());
    server.label = "loopback";
    server.object = ComPtr<IUnknown>(object);
    ConnectionPtr serverConn, clientConn;
    HRESULT hr = internal::StartConnection(sv[0], server, &serverConn);
    if (FAILED(hr)) {
        close(sv[1]);
        return hr;
    }
    internal::AdoptServerConnection(serverConn);
    internal::ConnectionOptions client;
    client.label = "loopback";
    hr = internal::StartConnection(sv[1], client, &clientConn);
    if (FAILED(hr)) return hr;
    return internal::GatewayActivate(clientConn, GUID{}, iid, false, proxy);
}

}  // namespace platform::rpc

namespace platform::rpc::internal {

std::string LinkEndpoint(const std::string& endpoint, std::uint32_t pid) {
    return endpoint + ".links-" + std::to_string(pid);
}

int ConnectUnix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace platform::rpc::internal

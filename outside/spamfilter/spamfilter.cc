// spamfilter: the anti-spam filter behind the bridge's fourteen functions. The engine
// is rspamd, running as its own daemon on loopback: every check strips the envelope
// lines the bridge parsed from the head of the message, sends the message to
// rspamd's /checkv2 with the envelope in request headers (through exchange_tvgif's
// pool of kept-alive connections) within the caller's time limit, and maps rspamd's
// answer to the spam category. A daemon that does not answer, answers late or
// answers nonsense makes the check fail; it never yields a verdict.
//
// Thread-safety: checks run on any number of threads. The engine state and the
// address last seen are shared under a lock; everything else belongs to one check.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "answer.h"
#include "daemon.h"
#include "platform/paths.h"
#include "spamfilter/control.h"
#include "spamfilter/spamapi.h"
#include "tvgif.h"

namespace {

using spamfilter::Setting;

// The largest message sent: rspamd's own limit (max_message) is 50 MiB.
constexpr std::size_t kMaxMessage = 50u << 20;
// Headers rspamd reads per message (its max_recipients).
constexpr std::size_t kMaxRecipients = 1024;
constexpr std::size_t kMaxHeaderValue = 2048;
// A caller without a time limit still gets an answer: rspamd itself gives up on a
// message after its task time-out (8 s), so a daemon silent for this long is broken.
constexpr unsigned kNoLimitMs = 120000;
// The wait for /ping before any check has said how long it may take.
constexpr unsigned kDefaultPingMs = 1000;

// The answer of the engine to one message it will not check (too large), which the
// scanner treats as that object's failure rather than the engine's.
constexpr HRESULT kObjectRefused = TVG_HR(0x80040001);

enum class EngineState { Released, NotStarted, Running, NotAnswering };

// The daemon's address comes with every check (the filter setting), while the engine's
// status and start come before the check: they ask the daemon of the latest check
// since the engine was initialised. Before the first check the daemon is unknown, the
// engine counts as started, and the first check finds out.
// A daemon that answered this recently needs no /ping before the next check: under
// load a ping per message would double the requests the daemon serves.
constexpr std::int64_t kFreshAnswerMs = 1000;

struct Shared {
    std::mutex mu;
    EngineState state = EngineState::Released;
    std::string pingUrl;  // empty: no check since the engine was initialised
    unsigned pingMs = kDefaultPingMs;
    std::atomic<std::int64_t> lastAnswerMs{0};  // steady clock; 0: none since the start
    std::u16string lastBadSetting;              // logged once, not for every message
};
Shared& G() {
    static Shared* s = new Shared;  // outlives checks still running at exit
    return *s;
}

void Log(int level, const std::string& text) {
    ExchASIf_Log(level, text.c_str());
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
void Answered() {
    G().lastAnswerMs.store(NowMs(), std::memory_order_relaxed);
}
bool AnsweredRecently() {
    const std::int64_t last = G().lastAnswerMs.load(std::memory_order_relaxed);
    return last != 0 && NowMs() - last < kFreshAnswerMs;
}
void ForgetAnswers() {
    G().lastAnswerMs.store(0, std::memory_order_relaxed);
}

// Moves the engine state, logging when the daemon stops or starts answering.
void SetState(EngineState next) {
    EngineState before;
    std::string url;
    {
        std::lock_guard lock(G().mu);
        before = G().state;
        if (before == EngineState::Released) return;  // a late check of a released engine
        G().state = next;
        url = G().pingUrl;
    }
    if (before != EngineState::NotAnswering && next == EngineState::NotAnswering)
        Log(kTvgifLogError, "rspamd does not answer at " + url);
    if (before == EngineState::NotAnswering && next == EngineState::Running)
        Log(kTvgifLogInfo, "rspamd answers again at " + url);
}

struct Collected {
    std::string body;
    std::size_t limit;
};
bool Collect(void* context, const char* data, std::size_t size) {
    auto* c = static_cast<Collected*>(context);
    if (c->body.size() + size > c->limit) return false;
    c->body.append(data, size);
    return true;
}

HRESULT Ping(const std::string& url, unsigned ms) {
    Collected answer{{}, 64};
    TvgifRequest r{};
    r.url = url.c_str();
    r.connectTimeoutMs = ms;
    r.timeoutMs = ms;
    r.sink = Collect;
    r.sinkContext = &answer;
    long status = 0;
    HRESULT hr = ExchASIf_Exchange(&r, &status);
    if (FAILED(hr)) return hr == E_ABORT ? kHrBadAnswer : hr;
    while (!answer.body.empty() && (answer.body.back() == '\n' || answer.body.back() == '\r'))
        answer.body.pop_back();
    return status == 200 && answer.body == "pong" ? S_OK : kHrBadAnswer;
}

HRESULT PingNow() {
    std::string url;
    unsigned ms;
    {
        std::lock_guard lock(G().mu);
        if (G().state == EngineState::Released) return E_UNEXPECTED;
        if (G().pingUrl.empty()) {
            G().state = EngineState::Running;
            return S_OK;
        }
        url = G().pingUrl;
        ms = G().pingMs;
    }
    HRESULT hr = Ping(url, ms);
    if (SUCCEEDED(hr)) Answered();
    SetState(SUCCEEDED(hr) ? EngineState::Running : EngineState::NotAnswering);
    return hr;
}

// ---- One check ---------------------------------------------------------------------

struct Limits {
    unsigned connectMs;
    unsigned totalMs;
};
Limits LimitsOf(const SpamCheckOptions* o) {
    unsigned total = o->dwTimeLimit;
    if (total == 0 || total == 0xFFFFFFFFu) total = kNoLimitMs;
    unsigned connect =
        o->dwTimeLimit == 0 || o->dwTimeLimit == 0xFFFFFFFFu ? kDefaultPingMs : o->dwTimeLimitFifth;
    connect = std::clamp(connect, 1u, total);
    return {connect, total};
}

// The setting of the check, parsed once per thread for as long as the text stays.
const Setting* SettingOf(const SpamCheckOptions* o) {
    struct Cache {
        bool valid = false;
        bool ok = false;
        std::u16string text;
        Setting setting;
    };
    thread_local Cache cache;
    std::u16string_view text;
    if (o->setting) text = std::u16string_view(o->setting);
    if (!cache.valid || cache.text != text) {
        cache.valid = true;
        cache.text.assign(text);
        cache.ok = spamfilter::ParseSetting(text, &cache.setting);
        if (!cache.ok) {
            bool first;
            {
                std::lock_guard lock(G().mu);
                first = G().lastBadSetting != cache.text;
                if (first) G().lastBadSetting = cache.text;
            }
            if (first)
                Log(kTvgifLogError, "the filter setting is not valid; checks fail until it is");
        }
    }
    return cache.ok ? &cache.setting : nullptr;
}

// The address and wait the engine's status and start use: those of the latest check.
void Remember(const Setting& s, const Limits& l) {
    std::lock_guard lock(G().mu);
    if (G().pingUrl != s.pingUrl) G().pingUrl = s.pingUrl;
    G().pingMs = l.connectMs;
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The message without the envelope lines at its head: rspamd gets the envelope in
// request headers. A head that does not end in a DATA line is no envelope, and the
// message goes as it is.
std::string_view WithoutEnvelope(std::string_view m) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t lf = m.find('\n', pos);
        if (lf == std::string_view::npos) return m;
        std::string_view line = m.substr(pos, lf - pos);
        if (StartsNoCase(line, "DATA")) return m.substr(lf + 1);
        if (!StartsNoCase(line, "MAIL FROM:") && !StartsNoCase(line, "HELO:") &&
            !StartsNoCase(line, "HELONAME:") && !StartsNoCase(line, "RCPT TO:"))
            return m;
        pos = lf + 1;
    }
}

// A value that can stand in an HTTP header line: no control characters, bounded.
bool HeaderSafe(std::string_view v) {
    if (v.empty() || v.size() > kMaxHeaderValue) return false;
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

std::vector<std::string> EnvelopeHeaders(const SpamEnvelope* e) {
    std::vector<std::string> h;
    if (!e) {
        // Without a host name rspamd would look the client's up in the DNS.
        h.emplace_back("Hostname: unknown");
        return h;
    }
    h.reserve(5 + std::min<std::size_t>(e->recipients, kMaxRecipients));
    h.emplace_back("Hostname: unknown");
    if (e->clientAddress != 0xFFFFFFFFu) {
        const auto* b = reinterpret_cast<const unsigned char*>(&e->clientAddress);
        char ip[32];
        std::snprintf(ip, sizeof ip, "IP: %u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        h.emplace_back(ip);
    }
    std::string_view helo = e->heloName ? e->heloName : "";
    if (HeaderSafe(helo)) h.push_back("Helo: " + std::string(helo));
    std::string_view from = e->mailFrom ? e->mailFrom : "";
    if (from.empty() || from == "<>") {
        h.emplace_back("From: <>");  // the null sender of notices and reports
    } else if (HeaderSafe(from)) {
        h.push_back("From: " + std::string(from));
    }
    const SpamRecipient* r = SpamEnvelopeRecipients(e);
    for (DWORD i = 0, sent = 0; i < e->recipients && sent < kMaxRecipients; ++i) {
        std::string_view to = r[i].text ? r[i].text : "";
        if (!HeaderSafe(to)) continue;
        h.push_back("Rcpt: " + std::string(to));
        ++sent;
    }
    return h;
}

int Check(const SpamCheckOptions* options, const SpamEnvelope* envelope, std::string_view message,
          int* verdict) {
    {
        std::lock_guard lock(G().mu);
        if (G().state == EngineState::Released) return E_UNEXPECTED;
    }
    const Setting* setting = SettingOf(options);
    if (!setting) return E_INVALIDARG;
    const Limits limits = LimitsOf(options);
    Remember(*setting, limits);
    if (envelope) message = WithoutEnvelope(message);
    if (message.size() > kMaxMessage) return kObjectRefused;

    std::vector<std::string> lines = EnvelopeHeaders(envelope);
    lines.emplace_back("Content-Type: application/octet-stream");
    if (!setting->settingsHeader.empty()) lines.push_back(setting->settingsHeader);
    std::vector<const char*> headers;
    headers.reserve(lines.size());
    for (const auto& l : lines) headers.push_back(l.c_str());

    Collected answer{{}, spamfilter::kMaxAnswer};
    TvgifRequest r{};
    // The machine root's daemon listens on a socket named by its port beside its pid
    // file (tvg-rspamd.sh).
    const std::string socket = spamdaemon::Folder() + "/run/normal-" + setting->port + ".sock";
    r.url = setting->checkUrl.c_str();
    r.unixSocket = socket.c_str();
    r.headers = headers.data();
    r.headerCount = headers.size();
    r.body = message.data() ? message.data() : "";
    r.bodySize = message.size();
    r.connectTimeoutMs = limits.connectMs;
    r.timeoutMs = limits.totalMs;
    r.sink = Collect;
    r.sinkContext = &answer;
    long status = 0;
    HRESULT hr = ExchASIf_Exchange(&r, &status);
    if (FAILED(hr)) {
        if (hr == kHrRefused || hr == kHrTimeout) {
            ForgetAnswers();
            SetState(EngineState::NotAnswering);
        }
        return hr == E_ABORT ? kHrBadAnswer : hr;
    }
    Answered();
    if (status == 413) return kObjectRefused;  // too large for the daemon's own limit
    spamfilter::Answer parsed;
    if (status != 200 || !spamfilter::ParseAnswer(answer.body, &parsed)) {
        Log(kTvgifLogError, "rspamd answered HTTP " + std::to_string(status) +
                                (status == 200 ? " with an answer that does not parse" : ""));
        return kHrBadAnswer;
    }
    *verdict = spamfilter::CategoryOf(parsed);
    return S_OK;
}

HRESULT ReadFileBounded(const WCHAR* path, std::string* out) {
    std::string host = platform::ToHostPath(path);
    if (host.empty()) return E_INVALIDARG;
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return E_FAIL;
    out->clear();
    char buf[65536];
    HRESULT hr = S_OK;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            hr = E_FAIL;
            break;
        }
        if (n == 0) break;
        if (out->size() + std::size_t(n) > kMaxMessage) {
            hr = kObjectRefused;
            break;
        }
        out->append(buf, std::size_t(n));
    }
    ::close(fd);
    return hr;
}

// A process without an engine asks about the daemon of the machine root itself.
bool EngineReleased() {
    std::lock_guard lock(G().mu);
    return G().state == EngineState::Released;
}

int DaemonStatus(int* status, DWORD* count) {
    const pid_t main = spamdaemon::MainProcess();
    if (!main) {
        *status = kSpamServiceNotRunning;
        return S_OK;
    }
    const std::size_t workers = spamdaemon::Workers(main).size();
    if (count) *count = DWORD(workers);
    *status = workers ? kSpamServiceRunning : kSpamServiceStarting;
    return S_OK;
}

// SIGHUP: rspamd reads its configuration, rules and maps again and replaces its
// workers; the reload has taken hold once a worker runs that was not there before.
int DaemonReload() {
    const pid_t main = spamdaemon::MainProcess();
    if (!main) return kSpamServiceNotActive;
    const std::vector<pid_t> before = spamdaemon::Workers(main);
    // A daemon that has just started may still be forking its first workers: only one
    // started since the signal is a reloaded one.
    const unsigned long long signalled = spamdaemon::BootTicksNow();
    if (::kill(main, SIGHUP) != 0) return errno == EPERM ? E_ACCESSDENIED : kSpamServiceNotActive;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSpamReloadWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (spamdaemon::MainProcess() != main) return kSpamServiceNotActive;
        for (pid_t w : spamdaemon::Workers(main))
            if (std::find(before.begin(), before.end(), w) == before.end() &&
                spamdaemon::StartTicks(w) >= signalled)
                return S_OK;
    }
    return kSpamReloadTimeout;
}

}  // namespace

TVG_SPAM_EXPORT int ExchASFilter_EngineInit() {
    std::lock_guard lock(G().mu);
    if (G().state == EngineState::Released) {
        G().state = EngineState::NotStarted;
        G().pingUrl.clear();
        ForgetAnswers();
    }
    return S_OK;
}

TVG_SPAM_EXPORT int ExchASFilter_EngineRelease() {
    std::lock_guard lock(G().mu);
    G().state = EngineState::Released;
    G().pingUrl.clear();
    ForgetAnswers();
    return S_OK;
}

// rspamd's rules are rspamd's to reload; the filter drops its kept connections and
// asks the daemon again before the next check. A process without an engine (a control
// program) has the daemon reload them.
TVG_SPAM_EXPORT int ExchASFilter_EngineReinit() {
    if (EngineReleased()) return DaemonReload();
    {
        std::lock_guard lock(G().mu);
        if (G().state == EngineState::Released) return E_UNEXPECTED;
        G().state = EngineState::NotStarted;
        G().pingUrl.clear();
        ForgetAnswers();
    }
    return ExchASIf_ReloadPort();
}

// Whether rspamd answers at the address of the latest check: 0 yes (it answered a
// moment ago, or answers /ping now), 1 not started, 2 no answer. In a process without
// an engine, the daemon's state (control.h).
TVG_SPAM_EXPORT int ExchASFilter_EngineQueryStatus(int* status, void* count) {
    if (!status) return E_POINTER;
    if (count) *static_cast<DWORD*>(count) = 0;
    if (EngineReleased()) return DaemonStatus(status, static_cast<DWORD*>(count));
    {
        std::lock_guard lock(G().mu);
        if (G().state == EngineState::Released || G().state == EngineState::NotStarted) {
            *status = kSpamEngineNotStarted;
            return S_OK;
        }
        if (G().state == EngineState::Running && AnsweredRecently()) {
            *status = kSpamEngineRunning;
            return S_OK;
        }
        if (G().pingUrl.empty()) {
            *status =
                G().state == EngineState::Running ? kSpamEngineRunning : kSpamEngineNotAnswering;
            return S_OK;
        }
    }
    *status = SUCCEEDED(PingNow()) ? kSpamEngineRunning : kSpamEngineNotAnswering;
    return S_OK;
}

// A start that finds no daemon forgets its address: the next check tries the one its
// own setting names, which may have changed meanwhile.
TVG_SPAM_EXPORT int ExchASFilter_EngineStart() {
    HRESULT hr = PingNow();
    if (FAILED(hr) && hr != E_UNEXPECTED) {
        std::lock_guard lock(G().mu);
        G().pingUrl.clear();
    }
    return hr;
}

TVG_SPAM_EXPORT int ExchASFilter_EngineStop() {
    std::lock_guard lock(G().mu);
    if (G().state == EngineState::Released) return E_UNEXPECTED;
    G().state = EngineState::NotStarted;
    return S_OK;
}

TVG_SPAM_EXPORT int ExchASFilter_IsSpamMem(const SpamCheckOptions* options,
                                           const SpamEnvelope* envelope, const void* data,
                                           DWORD size, int* verdict) {
    if (!options || !verdict || (!data && size)) return E_INVALIDARG;
    return Check(options, envelope,
                 std::string_view(static_cast<const char*>(data), data ? size : 0), verdict);
}

TVG_SPAM_EXPORT int ExchASFilter_IsSpamFile(const SpamCheckOptions* options,
                                            const SpamEnvelope* envelope, const WCHAR* path,
                                            int* verdict) {
    if (!options || !verdict || !path) return E_INVALIDARG;
    std::string message;
    HRESULT hr = ReadFileBounded(path, &message);
    if (FAILED(hr)) return hr;
    return Check(options, envelope, message, verdict);
}

TVG_SPAM_EXPORT int ExchASFilter_IsSpamStream(const SpamCheckOptions* options,
                                              const SpamEnvelope* envelope, StreamReadCallback read,
                                              IStream* stream, int* verdict) {
    if (!options || !verdict || !read || !stream) return E_INVALIDARG;
    std::string message;
    char buf[65536];
    for (;;) {
        ULONG got = 0;
        int rc = read(buf, sizeof buf, &got, stream);
        if (rc < 0) return rc;
        if (rc == 1 || got == 0) break;
        if (message.size() + got > kMaxMessage) return kObjectRefused;
        message.append(buf, std::min<ULONG>(got, sizeof buf));
    }
    return Check(options, envelope, message, verdict);
}

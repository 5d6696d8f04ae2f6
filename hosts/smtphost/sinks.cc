/*
 * Asks the COM sinks bound to a virtual server what to do with a finished message and turns their
 * results into one verdict. Run takes the list of bindings, kept from an earlier message or read
 * again, gets an object for each from Sink and calls them in turn until one fails or consumes the
 * message. What a consuming sink left on its command context goes through SinkReply before it
 * becomes the verdict's reply. Messages on several threads share the binding list and the sink
 * cache, both under m_lock; the lock is not held while a sink is created or called.
 */
#include "sinks.h"

#include <cstdio>
#include <vector>

#include "address.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/smtpbindings.h"
#include "platform/text.h"

namespace smtphost {
namespace {

namespace bind = platform::smtpbind;

constexpr size_t kMaxReplyLine = 512;
constexpr size_t kMaxReplyLines = 10;

std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", unsigned(hr));
    return buf;
}

// 3xx is refused because it asks the client to go on sending, which makes no sense as the final
// answer to a message.
bool UsableCode(int code) {
    return (code >= 200 && code <= 299) || (code >= 400 && code <= 599);
}

// The rule of a binding lists the commands it is called for; the host calls sinks at
// the end of the data only.
bool RuleNamesEndOfData(const std::u16string& rule) {
    // Folded to lower case so that "_EOD" matches the literal below; a blank rule counts as naming
    // every command.
    std::string r = AsciiLower(platform::ToUtf8(rule));
    if (r.find_first_not_of(" \t") == std::string::npos) return true;
    size_t pos = 0;
    // Only a whole token matches: "mail,_eod" gives "mail", then "_eod" at 5, while "x_eod" does
    // not match. The last token ends at r.size(), so pos becomes size + 1 and the loop stops.
    while (pos <= r.size()) {
        size_t end = r.find_first_of(",; \t", pos);
        if (end == std::string::npos) end = r.size();
        if (r.compare(pos, end - pos, "_eod") == 0) return true;
        pos = end + 1;
    }
    return false;
}

// Lookup, insert, pruning and erase must all use this folded form, or ProgIDs that differ only in
// case would get separate cache entries.
std::u16string Key(const std::u16string& progId) {
    return platform::AsciiLower(progId);
}

}  // namespace

const char kTemporaryFailureReply[] =
    "451 4.3.0 Error: the message could not be checked, try again later\r\n";

std::string SinkReply(const std::string& response, DWORD statusCode) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < response.size()) {
        size_t lf = response.find('\n', pos);
        if (lf == std::string::npos) lf = response.size();
        std::string line = response.substr(pos, lf - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        pos = lf + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // An eleventh line makes the whole response unusable instead of being cut off; the status code
    // then decides.
    bool usable = !lines.empty() && lines.size() <= kMaxReplyLines;
    int code = 0;
    for (size_t i = 0; usable && i < lines.size(); ++i) {
        const std::string& l = lines[i];
        // An empty line between others fails here too, since only trailing ones were dropped.
        if (l.size() < 3 || l[0] < '0' || l[0] > '9' || l[1] < '0' || l[1] > '9' || l[2] < '0' ||
            l[2] > '9' || (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
            usable = false;
            break;
        }
        int c = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
        if (i == 0) code = c;
        if (c != code || !UsableCode(c)) usable = false;
    }
    if (usable) {
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string text = lines[i].size() > 4 ? lines[i].substr(4) : std::string();
            out += lines[i].substr(0, 3);
            // The separator is set from the line's position, not taken from the sink: "250 a\n250
            // b" goes out as "250-a" and "250 b", so the client does not take the first line for
            // the end of the reply.
            out += i + 1 < lines.size() ? '-' : ' ';
            // The 6 bytes are the code, the separator and CR LF, which leaves 506 for the text.
            out += CleanText(text, kMaxReplyLine - 6);
            out += "\r\n";
        }
        return out;
    }
    int c = int(statusCode);
    // A status never set to a usable code, such as 0, ends here with an empty string, which Run
    // treats as a failure.
    if (!UsableCode(c)) return {};
    if (c < 300) return std::to_string(c) + " 2.0.0 Ok\r\n";
    if (c < 500) return std::to_string(c) + " 4.3.0 Requested action aborted\r\n";
    return std::to_string(c) + " 5.7.1 Requested action not taken\r\n";
}

// m_source is built from the member, as the parameter has already been moved from; m_serverId must
// therefore stay declared before m_source.
SinkDispatcher::SinkDispatcher(std::string serverId, LogFn log)
    : m_serverId(std::move(serverId)),
      m_source(platform::ToUtf16(m_serverId)),
      m_log(std::move(log)) {
    m_server = NewServerBag(m_serverId);
}

SinkDispatcher::~SinkDispatcher() {
    ReleaseAll();
}

void SinkDispatcher::ReleaseAll() {
    // The swapped-out map outlives the lock's scope, so the sinks are released without m_lock
    // held.
    std::map<std::u16string, platform::ComPtr<ISmtpInCommandSink>> cache;
    {
        std::lock_guard lock(m_lock);
        cache.swap(m_cache);
    }
}

HRESULT SinkDispatcher::Sink(const std::u16string& progId,
                             platform::ComPtr<ISmtpInCommandSink>* out) {
    {
        std::lock_guard lock(m_lock);
        auto it = m_cache.find(Key(progId));
        if (it != m_cache.end()) {
            *out = it->second;
            return S_OK;
        }
    }
    // Creation runs unlocked, so a slow sink does not hold up other threads; two threads may then
    // create the same one.
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
    if (FAILED(hr)) return hr;
    platform::ComPtr<ISmtpInCommandSink> sink;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ISmtpInCommandSink,
                          sink.put_void());
    if (FAILED(hr)) return hr;
    platform::ComPtr<IEventIsCacheable> cacheable;
    // Only S_OK counts as yes; S_FALSE is a success code too. A sink that is not cacheable belongs
    // to the caller alone and is created again for the next message.
    if (SUCCEEDED(sink.As(&cacheable)) && cacheable->IsCacheable() == S_OK) {
        std::lock_guard lock(m_lock);
        // emplace leaves an existing entry alone, so the thread that comes second takes the first
        // one's object and drops its own.
        auto [it, added] = m_cache.emplace(Key(progId), sink);
        *out = it->second;  // another thread may have made one meanwhile
        return S_OK;
    }
    *out = std::move(sink);
    return S_OK;
}

SinkVerdict SinkDispatcher::Run(MailMessage* message, BagObject* session) {
    SinkVerdict verdict;
    std::vector<bind::Binding> bindings;
    // The binding store is read for a message only when the registry may have changed
    // since the last read (a dozen registry transactions a message otherwise); the
    // stamp is taken before the read, so a change during it is read again next time.
    const std::uint64_t stamp = platform::reg::ChangeStamp();
    bool cached = false;
    {
        std::lock_guard lock(m_lock);
        cached = m_bindingsRead && m_bindingsStamp == stamp;
        // Copied, so the loop below can run unlocked while another thread replaces m_bindings.
        if (cached) bindings = m_bindings;
    }
    if (!cached) {
        for (auto& b : bind::ListBindings(bind::kInboundCommandEvent))
            if (platform::EqualsNoCase(b.source, m_source) && b.enabled && !b.sinkClass.empty() &&
                RuleNamesEndOfData(b.rule))
                bindings.push_back(std::move(b));
    }
    {
        std::lock_guard lock(m_lock);
        if (!cached) {
            m_bindings = bindings;
            m_bindingsStamp = stamp;
            m_bindingsRead = true;
        }
        // Sinks no longer bound go.
        for (auto it = m_cache.begin(); it != m_cache.end();) {
            bool bound = false;
            // Dropping an entry does not pull a sink from under a call in progress, because that
            // thread holds its own reference.
            for (const auto& b : bindings) bound = bound || Key(b.sinkClass) == it->first;
            it = bound ? std::next(it) : m_cache.erase(it);
        }
    }
    std::string called;
    for (const auto& b : bindings) {
        std::string name = CleanText(platform::ToUtf8(b.sinkClass), 100);
        called += (called.empty() ? "" : ",") + name;
        platform::ComPtr<ISmtpInCommandSink> sink;
        HRESULT hr = Sink(b.sinkClass, &sink);
        if (FAILED(hr)) {
            verdict.kind = SinkVerdict::Kind::Failed;
            verdict.reply = kTemporaryFailureReply;
            verdict.note = "sink " + name + " cannot be created (" + Hex(hr) + ")";
            return verdict;
        }
        // Each sink gets a fresh context, so a reply set by one that passed the message on cannot
        // be taken for a later sink's answer.
        CommandContext* ctxRaw = nullptr;
        if (FAILED(CommandContext::CreateObject(&ctxRaw))) {
            verdict.kind = SinkVerdict::Kind::Failed;
            verdict.reply = kTemporaryFailureReply;
            verdict.note = "out of memory";
            return verdict;
        }
        platform::ComPtr<CommandContext> context(ctxRaw, false);
        try {
            hr = sink->OnSmtpInCommand(static_cast<IMailMsgPropertyBag*>(m_server.get()),
                                       static_cast<IMailMsgPropertyBag*>(session),
                                       static_cast<IMailMsgProperties*>(message), context.get());
        } catch (...) {
            // A failure code sends an exception down the same path as a failed call.
            hr = E_UNEXPECTED;
        }
        if (FAILED(hr)) {
            // A sink that failed is made anew for the next message.
            {
                std::lock_guard lock(m_lock);
                m_cache.erase(Key(b.sinkClass));
            }
            verdict.kind = SinkVerdict::Kind::Failed;
            verdict.reply = kTemporaryFailureReply;
            verdict.note = "sink " + name + " failed (" + Hex(hr) + ")";
            return verdict;
        }
        // EXPE_S_CONSUMED is itself a success code, so it needs its own test; other successes fall
        // through to the next binding.
        if (hr == EXPE_S_CONSUMED) {
            std::string reply = SinkReply(context->response(), context->statusCode());
            if (reply.empty()) {
                verdict.kind = SinkVerdict::Kind::Failed;
                verdict.reply = kTemporaryFailureReply;
                verdict.note = "sink " + name + " answered without a usable reply";
                return verdict;
            }
            verdict.kind = SinkVerdict::Kind::Answered;
            verdict.reply = reply;
            // This also catches a 421 that SinkReply built from the status code alone.
            verdict.close = (context->commandStatus() & EXPE_DROP_SESSION) != 0 ||
                            reply.compare(0, 3, "421") == 0;
            verdict.note = "answered by sink " + name;
            return verdict;
        }
    }
    // The kind is still Pass here, also when there were no bindings at all.
    verdict.note = called.empty() ? "no sink bound" : "passed by " + called;
    return verdict;
}

}  // namespace smtphost

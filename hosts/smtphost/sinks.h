// Calling the protocol event sinks at the end of a message's data. The binding store
// (platform/smtpbindings.h) is read for every message: the enabled bindings of the
// inbound-command event on this virtual server whose rule names the end of the data
// ("_EOD", or no rule) are called in the store's order. Each sink is a COM class
// created by its ProgID in this process and kept for later messages while it says it
// is cacheable.
//
// A sink's answer: EXPE_S_CONSUMED ends the calls and the host sends the response the
// sink set on the command context (and closes the session when the command status
// asks for EXPE_DROP_SESSION or the reply is 421); the message is not delivered. Any
// other success goes on to the next sink and finally to delivery. A failure (a
// negative HRESULT, a sink that cannot be created, an exception out of the call, a
// consumed answer without a usable reply) is a temporary failure: 451 4.3.0, and the
// message is not delivered, so it is never accepted unchecked.
//
// Thread-safety: Run may be called from several threads at once; the sinks are
// free-threaded.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mailmsg.h"
#include "platform/comobj.h"
#include "platform/smtpbindings.h"
#include "platform/smtpevents.h"

namespace smtphost {

struct SinkVerdict {
    enum class Kind { Pass, Answered, Failed } kind = Kind::Pass;
    std::string reply;  // complete reply text with CR LF (Answered, Failed)
    bool close = false;
    std::string note;  // for the log
};

// The reply a sink set, made safe for the wire: every line "ddd text" (or "ddd-text"
// before the last), one code for all lines, codes 2xx, 4xx or 5xx only, control
// characters replaced, lines capped at 512 bytes and the reply at 10 lines. Empty
// when the response holds no usable reply; then a 2xx, 4xx or 5xx status code set by
// the sink gives a plain reply of that code.
std::string SinkReply(const std::string& response, DWORD statusCode);

extern const char kTemporaryFailureReply[];

class SinkDispatcher {
public:
    using LogFn = std::function<void(const std::string&)>;
    SinkDispatcher(std::string serverId, LogFn log);
    ~SinkDispatcher();
    SinkDispatcher(const SinkDispatcher&) = delete;
    SinkDispatcher& operator=(const SinkDispatcher&) = delete;

    SinkVerdict Run(MailMessage* message, BagObject* session);
    // Releases the cached sinks (before the component runtime goes).
    void ReleaseAll();

private:
    HRESULT Sink(const std::u16string& progId, platform::ComPtr<ISmtpInCommandSink>* out);

    std::string m_serverId;
    std::u16string m_source;
    LogFn m_log;
    platform::ComPtr<BagObject> m_server;
    std::mutex m_lock;
    std::map<std::u16string, platform::ComPtr<ISmtpInCommandSink>> m_cache;
    // The bindings of this server's end of data, read again only when the registry's
    // change stamp moved since they were read (under m_lock).
    std::vector<platform::smtpbind::Binding> m_bindings;
    std::uint64_t m_bindingsStamp = 0;
    bool m_bindingsRead = false;
};

}  // namespace smtphost

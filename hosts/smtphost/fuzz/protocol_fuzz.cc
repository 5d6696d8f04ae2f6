// Whatever a client sends goes through the command parser and the data reader, in
// pieces of varying size as a network delivers them; every complete message is
// answered, its header fields read, and the session goes on.
#include <cstdint>
#include <string>
#include <string_view>

#include "address.h"
#include "mailmsg.h"
#include "protocol.h"
#include "sinks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t piece = size ? 1 + data[0] % 97 : 1;
    smtphost::ProtocolLimits limits;
    limits.maxMessageSize = 4096;
    limits.maxRecipients = 5;
    limits.maxLineLength = 200;
    smtphost::Protocol p(limits, [](std::string* address) -> std::string {
        std::string local, domain;
        smtphost::SplitAddress(*address, &local, &domain);
        return smtphost::IsSafeMailboxName(smtphost::AsciiLower(local),
                                           smtphost::AsciiLower(domain))
                   ? std::string()
                   : "550 5.1.3 refused";
    });
    p.Start();
    std::string buffer;
    size_t pos = 0;
    while (pos < input.size() && p.state() != smtphost::Protocol::State::Closed) {
        size_t n = std::min(piece, input.size() - pos);
        buffer.append(input.substr(pos, n));
        pos += n;
        for (;;) {
            buffer.erase(0, p.Feed(buffer));
            if (p.state() != smtphost::Protocol::State::Busy) break;
            smtphost::Transaction tx = p.TakeTransaction();
            smtphost::HeaderField(tx.content, "subject");
            smtphost::HeaderField(tx.content, "message-id");
            p.Finish(smtphost::SinkReply(tx.content.substr(0, 300), 0).empty() ? "250 2.0.0 Ok\r\n"
                                                                               : "550 5.7.1 No\r\n",
                     false);
        }
        if (buffer.size() > 4096) __builtin_trap();  // the caller's buffer must stay bounded
        p.output().clear();
    }
    std::string address;
    std::string_view rest;
    smtphost::ParsePath(input, true, true, &address, &rest);
    return 0;
}

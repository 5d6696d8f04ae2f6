// Fuzz target of what the sink reads from a message's header and envelope: the
// subject decoder on its own, then a whole description and the scanner's envelope
// lines from a message whose properties come from the input. Fields of the input are
// separated by NUL: subject, sender, cc, bcc, client address, HELO name, then
// recipients. No envelope line may carry a line end of its own, and the envelope
// always ends at its one "DATA" line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakemessage.h"
#include "smtpsink.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::string> Split(const std::string& input) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        std::size_t nul = input.find('\0', at);
        out.push_back(input.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
        if (nul == std::string::npos) return out;
        at = nul + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    CSubjectDecoder().Decode(input);

    std::vector<std::string> fields = Split(input);
    fields.resize(std::max<std::size_t>(fields.size(), 6));
    auto message = smtpfake::Make<smtpfake::Message>();
    const DWORD ids[] = {IMMPID_MP_RFC822_MSG_SUBJECT,    IMMPID_MP_SENDER_ADDRESS_SMTP,
                         IMMPID_MP_RFC822_CC_ADDRESS,     IMMPID_MP_RFC822_BCC_ADDRESS,
                         IMMPID_MP_CONNECTION_IP_ADDRESS, IMMPID_MP_HELO_DOMAIN};
    for (std::size_t i = 0; i < 6; ++i) message->strings[ids[i]] = fields[i];
    message->recipients.assign(fields.begin() + 6, fields.end());
    message->content = input;

    SmtpCommandParams params;
    params.message = platform::ComPtr<IMailMsgProperties>(message.get());
    CMessageInfo info;
    info.Load(&params);
    info.SetActionText(kActionReject);

    std::string lines = EnvelopeLines(ReadEnvelope(message.get(), nullptr));
    Check(lines.size() >= 5 && lines.compare(lines.size() - 5, 5, "DATA\n") == 0);
    std::size_t count = 0, at = 0;
    while (at < lines.size()) {
        std::size_t nl = lines.find('\n', at);
        std::string line = lines.substr(at, nl - at);
        for (char c : line) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        Check(line.size() <= 11 + kMaxEnvelopeValue);
        Check(line == "DATA" || line.rfind("HELO: ", 0) == 0 || line.rfind("HELONAME: ", 0) == 0 ||
              line.rfind("MAIL FROM: ", 0) == 0 || line.rfind("RCPT TO: ", 0) == 0);
        if (line == "DATA") Check(nl + 1 == lines.size());
        ++count;
        at = nl + 1;
    }
    Check(count >= 2);

    std::string copy;
    AppendNormalizedContent(&copy, reinterpret_cast<const BYTE*>(input.data()), input.size());
    Check(copy.size() <= input.size());
    Check(copy.find("\r\n") == std::string::npos);
    std::string reply = DropResponse(fields[0]);
    Check(reply.size() <= 512 && reply.find_first_of("\r\n") == reply.size() - 2);
    return 0;
}

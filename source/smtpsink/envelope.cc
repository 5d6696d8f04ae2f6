// What the anti-spam engine reads ahead of the message: the SMTP envelope as the
// session gave it, and the message with its line ends made plain. The engine takes the
// lines up to "DATA" as the envelope, so they come only from the SMTP service's own
// properties, never from the message text, and no value can hold a line end.
#include <cstring>

#include "platform/computer.h"
#include "platform/guid.h"
#include "platform/text.h"
#include "smtpsink.h"

namespace {

// An SMTP reply line holds at most 512 octets with its CR LF.
constexpr std::size_t kMaxReplyLine = 512;
constexpr std::string_view kDropPrefix = "250 2.6.0 ";
constexpr std::string_view kDropSuffix = " Queued mail for delivery\r\n";

}  // namespace

std::string CleanEnvelopeValue(std::string_view value) {
    std::string out;
    out.reserve(std::min(value.size(), kMaxEnvelopeValue));
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) continue;
        if (out.size() == kMaxEnvelopeValue) break;
        out.push_back(c);
    }
    std::size_t first = out.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    out.erase(0, first);
    out.erase(out.find_last_not_of(" \t") + 1);
    return out;
}

std::string EnvelopeLines(const SmtpEnvelope& envelope) {
    std::string out;
    auto line = [&out](std::string_view prefix, std::string_view value) {
        out += prefix;
        out += CleanEnvelopeValue(value);
        out += '\n';
    };
    if (!CleanEnvelopeValue(envelope.clientAddress).empty()) line("HELO: ", envelope.clientAddress);
    if (!CleanEnvelopeValue(envelope.heloName).empty()) line("HELONAME: ", envelope.heloName);
    line("MAIL FROM: ", envelope.sender);  // an empty sender is the null reverse path
    for (const std::string& r : envelope.recipients)
        if (!CleanEnvelopeValue(r).empty()) line("RCPT TO: ", r);
    out += "DATA\n";
    return out;
}

SmtpEnvelope ReadEnvelope(IMailMsgProperties* message, IMailMsgPropertyBag* session) {
    SmtpEnvelope e;
    if (!message) return e;
    // The session's facts travel with the message; a session bag that has them too
    // stands in where the message lacks them.
    e.clientAddress = ReadProperty(message, IMMPID_MP_CONNECTION_IP_ADDRESS);
    if (e.clientAddress.empty())
        e.clientAddress = ReadProperty(session, IMMPID_MP_CONNECTION_IP_ADDRESS);
    e.heloName = ReadProperty(message, IMMPID_MP_HELO_DOMAIN);
    if (e.heloName.empty()) e.heloName = ReadProperty(session, IMMPID_MP_HELO_DOMAIN);
    e.sender = ReadProperty(message, IMMPID_MP_SENDER_ADDRESS_SMTP);
    platform::ComPtr<IMailMsgRecipients> recipients;
    DWORD count = 0;
    if (SUCCEEDED(message->QueryInterface(IID_IMailMsgRecipients, recipients.put_void())) &&
        recipients && SUCCEEDED(recipients->Count(&count))) {
        std::string buffer;
        for (DWORD i = 0; i < count; ++i) {
            buffer.assign(kTextBuffer, '\0');
            if (SUCCEEDED(
                    recipients->GetStringA(i, IMMPID_RP_ADDRESS_SMTP, kTextBuffer, buffer.data())))
                e.recipients.emplace_back(buffer.c_str());
        }
    }
    return e;
}

void AppendNormalizedContent(std::string* out, const BYTE* content, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        if (content[i] != '\r') {
            // Copy the run up to the next CR in one piece.
            const void* cr = std::memchr(content + i, '\r', size - i);
            std::size_t end = cr ? std::size_t(static_cast<const BYTE*>(cr) - content) : size;
            out->append(reinterpret_cast<const char*>(content + i), end - i);
            i = end;
            continue;
        }
        std::size_t run = i;
        while (run < size && content[run] == '\r') ++run;
        if (run < size && content[run] == '\n') {
            out->push_back('\n');
            i = run + 1;
        } else {
            out->append(run - i, '\r');
            i = run;
        }
    }
}

std::string DropResponse(std::string_view messageId) {
    const std::size_t limit = kMaxReplyLine - kDropPrefix.size() - kDropSuffix.size();
    auto clean = [limit](std::string_view text) {
        std::string out;
        for (char c : text) {
            auto u = static_cast<unsigned char>(c);
            // A reply line is plain ASCII; the identifier is one word without controls.
            if (u < 0x21 || u >= 0x7F) continue;
            if (out.size() == limit) break;
            out.push_back(c);
        }
        return out;
    };
    std::string id = clean(messageId);
    if (id.empty()) {
        GUID g{};
        CoCreateGuid(&g);
        WCHAR text[40] = {};
        StringFromGUID2(g, text, 40);
        std::string guid = platform::ToUtf8(text);
        WCHAR name[16] = {};
        DWORD size = 16;
        std::string host = GetComputerNameW(name, &size)
                               ? clean(platform::ToUtf8(std::u16string_view(name, size)))
                               : std::string();
        id =
            "<" + guid.substr(1, guid.size() - 2) + "@" + (host.empty() ? "localhost" : host) + ">";
    }
    return std::string(kDropPrefix) + id + std::string(kDropSuffix);
}

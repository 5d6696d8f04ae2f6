// Mail transport of notifications and reports: composes one RFC 5322 message with
// GMime (UTF-8 text, RFC 2047 encoded subject and names, optional file attachments)
// and hands it to the configured mail relay with libcurl's SMTP client (see
// mailrelay.h).
//
// Recipients are written as a ";" separated list of addresses and display names;
// display names are turned into addresses through the directory (AddressResolver).
// A text that is already an address is used as it stands. A name that resolves to
// no address cannot be delivered and is left out; a message left with no recipient
// fails with E_INVALIDARG. The relay may refuse single recipients: the message goes
// to the others.
//
// Every value that reaches a header is cleaned of CR, LF and other control
// characters; addresses are checked as plain addr-specs.
//
// Failures: E_ABORT when Send comes before a successful Init; the relay setting's
// errors from Init; MAIL_E_SMTP(code) for a failure of the SMTP exchange (the low
// bits are libcurl's result code); each failing step is reported as event
// 0xCCF13005 and the end of Send once more.
//
// Thread-safety: one object per thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/notify/addressresolver.h"
#include "common/notify/mailrelay.h"
#include "common/notify/notifytransport.h"

namespace notify {

inline constexpr HRESULT MAIL_E_SMTP(int curlCode) {
    return MAKE_HRESULT(1, FACILITY_ITF, 0x0B00 + unsigned(curlCode & 0xFF));
}

// One resolved recipient: the text as written when it was a display name, and the
// address (empty when none was found).
struct MailRecipient {
    std::u16string name;
    std::u16string address;
};

// A composed message and its envelope.
struct MailEnvelope {
    std::u16string sender;
    std::vector<std::u16string> recipients;
    std::string data;  // RFC 5322, CR LF line ends
};

class CDOTransport : public CNotifyTransport {
public:
    // Reads the relay setting.
    HRESULT Init();
    HRESULT SetCC(const WCHAR* cc);
    HRESULT AddAttachment(const WCHAR* path);
    HRESULT Send(NotifyMessage message) override;
    // The list with display names replaced by their addresses, each followed by ";".
    std::u16string ResolveAddress(std::u16string_view list);
    std::vector<MailRecipient> ResolveRecipients(std::u16string_view list);
    // Resolves and composes without sending (Send's first half). E_INVALIDARG when
    // the sender is no address or no recipient is left.
    HRESULT BuildMessage(const NotifyMessage& message, MailEnvelope* out);
    // Hands a message that is already composed (RFC 5322, CR LF line ends) to the relay
    // as it stands, from `sender` (empty: the null sender) to `recipients`, which must
    // be addresses. E_INVALIDARG for a sender or recipient that is not one, or none.
    HRESULT SendComposed(const MailEnvelope& mail);

    // Test support: the last composed message, as it went to the relay.
    const std::string& LastMessage() const { return m_lastMessage; }

private:
    HRESULT Compose(const NotifyMessage& m, const std::vector<MailRecipient>& to,
                    const std::vector<MailRecipient>& cc, const std::u16string& sender,
                    std::string* out);
    HRESULT Transfer(const std::u16string& sender, const std::vector<std::u16string>& rcpt,
                     const std::string& data);

    AddressResolver m_resolver;
    std::vector<std::u16string> m_attachments;
    std::u16string m_cc;
    MailRelaySettings m_relay;
    bool m_ready = false;
    std::string m_lastMessage;
};

// Removes CR, LF and every other control character (tab becomes a blank).
std::u16string CleanHeaderText(std::u16string_view text);

}  // namespace notify

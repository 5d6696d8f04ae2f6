// What the SMTP host accepts from a client as text: reply-safe cleaning of anything
// the client sent, the envelope paths of MAIL and RCPT, the mailbox names that may
// become a Maildir folder, and address lists of client networks.
//
// Everything here is pure and keeps no state; every function may be called from any
// thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace smtphost {

// A client's text made safe for a reply, a header or a log line: only printable
// ASCII stays (CR, LF, other control characters, DEL and 8-bit bytes become '?'),
// and a text longer than maxLength is cut and ends in "...".
std::string CleanText(std::string_view text, size_t maxLength = 200);

// RFC 5321 limits of a path and its parts.
inline constexpr size_t kMaxLocalPart = 64;
inline constexpr size_t kMaxDomain = 255;
inline constexpr size_t kMaxPath = 256;

enum class PathStatus { Ok, Syntax, TooLong };

// Parses the path at the start of `arg` ("<...>", after "FROM:" or "TO:", optional
// blanks in front). The address comes back as local@domain with a source route
// dropped; the null path "<>" gives an empty address when allowNull, and "<postmaster>"
// (any case, no domain) gives "postmaster" when allowPostmaster. *rest receives what
// follows the closing bracket.
PathStatus ParsePath(std::string_view arg, bool allowNull, bool allowPostmaster,
                     std::string* address, std::string_view* rest);

// Splits local@domain at its last '@'.
void SplitAddress(std::string_view address, std::string* local, std::string* domain);

// True when the (lower-cased) local part and domain can name a folder: letters,
// digits and "._+=-" only, no leading '.', no "..", domain labels of letters, digits
// and '-'.
bool IsSafeMailboxName(std::string_view local, std::string_view domain);

using platform::AsciiLower;

// A list of networks ("127.0.0.0/8 ::1 192.0.2.7"), separated by blanks, ',' or ';'.
// An IPv4 client seen through an IPv6 socket (::ffff:a.b.c.d) matches IPv4 entries.
class NetworkList {
public:
    // False with *error naming the bad entry; the list is then unchanged.
    bool Parse(std::string_view text, std::string* error);
    bool Contains(const sockaddr_storage& address) const;
    bool empty() const { return m_entries.empty(); }

private:
    struct Entry {
        bool v4 = false;
        std::array<uint8_t, 16> bytes{};
        unsigned prefix = 0;
    };
    std::vector<Entry> m_entries;
};

// The numeric text of an address ("192.0.2.7", "2001:db8::1"); an IPv4 address seen
// through an IPv6 socket is given in its IPv4 form.
std::string AddressText(const sockaddr_storage& address);

}  // namespace smtphost

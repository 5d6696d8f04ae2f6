/*
 * Checks text by scanning it by hand, one character at a time. The first group of helpers shares
 * one convention: each takes the whole text and a start position and returns the position just
 * past what it matched, or npos. ParsePath chains them and tests the character found at each
 * returned position. Its result is a single local@domain string, which SplitAddress can take apart
 * again for IsSafeMailboxName to judge. NetworkList works in two steps: Parse turns text into
 * address bytes with a prefix length, and Contains compares a socket address with those.
 */
#include "address.h"

#include <arpa/inet.h>

#include <cstring>

namespace smtphost {
namespace {

// Plain range tests keep the answer independent of the locale and well defined for negative char
// values, which isalpha does not promise.
bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsLetDig(char c) {
    return IsAlpha(c) || IsDigit(c);
}

// RFC 5322 atext.
bool IsAtext(char c) {
    if (IsLetDig(c)) return true;
    // strchr also finds the terminating zero of its string, so without the first test a NUL byte
    // would count as atext.
    return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// Domain = sub-domain *("." sub-domain); sub-domain = Let-dig [Ldh-str].
size_t ParseDomain(std::string_view s, size_t pos) {
    size_t start = pos;
    for (;;) {
        size_t label = pos;
        while (pos < s.size() && (IsLetDig(s[pos]) || s[pos] == '-')) ++pos;
        // The empty-label test has to come first: it keeps s[label] from being read past the end
        // and s[pos - 1] from falling before the label.
        if (pos == label || s[label] == '-' || s[pos - 1] == '-' || pos - label > 63)
            return std::string_view::npos;
        // A dot is consumed only when a letter or digit follows. For "a.b." the result is
        // therefore 3, the last dot, and ParsePath then fails because it wants '>' there.
        if (pos < s.size() && s[pos] == '.' && pos + 1 < s.size() && IsLetDig(s[pos + 1])) {
            ++pos;
            continue;
        }
        break;
    }
    return pos > start ? pos : std::string_view::npos;
}

// "[" dcontent "]" (an IPv4 literal, "IPv6:..." or a general literal).
size_t ParseAddressLiteral(std::string_view s, size_t pos) {
    if (pos >= s.size() || s[pos] != '[') return std::string_view::npos;
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] != ']') {
        unsigned char c = static_cast<unsigned char>(s[pos]);
        // The range leaves out blanks as well as control and 8-bit bytes. The content is not
        // checked to be a real IP address.
        if (c < 33 || c > 126 || c == '[' || c == '\\') return std::string_view::npos;
        ++pos;
    }
    if (pos >= s.size() || pos == start) return std::string_view::npos;
    return pos + 1;
}

// Quotes and backslashes count as part of the match, so a quoted local part is passed on exactly
// as written. It may hold '@' and '>', which is why ParsePath cannot simply search for those
// characters.
size_t ParseLocalPart(std::string_view s, size_t pos) {
    if (pos < s.size() && s[pos] == '"') {
        ++pos;
        while (pos < s.size() && s[pos] != '"') {
            unsigned char c = static_cast<unsigned char>(s[pos]);
            if (c == '\\') {
                if (pos + 1 >= s.size()) return std::string_view::npos;
                unsigned char q = static_cast<unsigned char>(s[pos + 1]);
                if (q < 32 || q > 126) return std::string_view::npos;
                // Skipping the backslash together with the character after it keeps an escaped
                // quote from ending the string.
                pos += 2;
                continue;
            }
            if (c < 32 || c > 126) return std::string_view::npos;
            ++pos;
        }
        if (pos >= s.size()) return std::string_view::npos;
        return pos + 1;
    }
    size_t start = pos;
    for (;;) {
        size_t atom = pos;
        while (pos < s.size() && IsAtext(s[pos])) ++pos;
        // An empty atom means a leading dot, a trailing dot, two dots in a row or no local part at
        // all.
        if (pos == atom) return std::string_view::npos;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            continue;
        }
        break;
    }
    return pos > start ? pos : std::string_view::npos;
}

}  // namespace

std::string CleanText(std::string_view text, size_t maxLength) {
    std::string out;
    // The limit counts input bytes, and the dots come on top: with maxLength 5, "abcdefgh" becomes
    // "abcde...", 8 bytes long.
    size_t n = text.size() > maxLength ? maxLength : text.size();
    out.reserve(n + 3);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c >= 32 && c < 127 ? char(c) : '?');
    }
    if (text.size() > maxLength) out += "...";
    return out;
}

// Both outputs are written only on the ways that return Ok; after Syntax or TooLong they still
// hold what the caller had in them.
PathStatus ParsePath(std::string_view arg, bool allowNull, bool allowPostmaster,
                     std::string* address, std::string_view* rest) {
    size_t pos = 0;
    while (pos < arg.size() && arg[pos] == ' ') ++pos;
    if (pos >= arg.size() || arg[pos] != '<') return PathStatus::Syntax;
    // Kept so that the length check at the end can count from the opening bracket.
    size_t open = pos++;
    if (pos < arg.size() && arg[pos] == '>') {
        if (!allowNull) return PathStatus::Syntax;
        address->clear();
        *rest = arg.substr(pos + 1);
        return PathStatus::Ok;
    }
    // A source route is accepted and ignored.
    if (pos < arg.size() && arg[pos] == '@') {
        for (;;) {
            size_t end = ParseDomain(arg, pos + 1);
            if (end == std::string_view::npos) return PathStatus::Syntax;
            pos = end;
            if (pos < arg.size() && arg[pos] == ',' && pos + 1 < arg.size() &&
                arg[pos + 1] == '@') {
                ++pos;
                continue;
            }
            break;
        }
        if (pos >= arg.size() || arg[pos] != ':') return PathStatus::Syntax;
        ++pos;
    }
    size_t localStart = pos;
    size_t localEnd = ParseLocalPart(arg, pos);
    if (localEnd == std::string_view::npos) return PathStatus::Syntax;
    std::string_view local = arg.substr(localStart, localEnd - localStart);
    pos = localEnd;
    if (pos < arg.size() && arg[pos] == '>' && allowPostmaster &&
        AsciiLower(local) == "postmaster") {
        *address = "postmaster";
        *rest = arg.substr(pos + 1);
        return PathStatus::Ok;
    }
    if (pos >= arg.size() || arg[pos] != '@') return PathStatus::Syntax;
    size_t domainStart = ++pos;
    // A literal keeps its brackets in the resulting address, because the returned end lies behind
    // the ']'.
    size_t domainEnd =
        arg.size() > pos && arg[pos] == '[' ? ParseAddressLiteral(arg, pos) : ParseDomain(arg, pos);
    if (domainEnd == std::string_view::npos) return PathStatus::Syntax;
    if (domainEnd >= arg.size() || arg[domainEnd] != '>') return PathStatus::Syntax;
    if (local.size() > kMaxLocalPart || domainEnd - domainStart > kMaxDomain ||
        domainEnd + 1 - open > kMaxPath)
        return PathStatus::TooLong;
    address->assign(local);
    *address += '@';
    address->append(arg.substr(domainStart, domainEnd - domainStart));
    *rest = arg.substr(domainEnd + 1);
    return PathStatus::Ok;
}

void SplitAddress(std::string_view address, std::string* local, std::string* domain) {
    // A quoted local part may itself hold an '@', as in "a@b"@c.org, so searching from the front
    // would cut inside the quotes.
    size_t at = address.rfind('@');
    if (at == std::string_view::npos) {
        local->assign(address);
        domain->clear();
        return;
    }
    local->assign(address.substr(0, at));
    domain->assign(address.substr(at + 1));
}

// Upper-case letters are refused, not converted, so callers must lower both parts first. A slash
// is refused as well, which keeps each part a single path component.
bool IsSafeMailboxName(std::string_view local, std::string_view domain) {
    auto safeLocal = [](char c) {
        return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '.' || c == '_' || c == '+' ||
               c == '=' || c == '-';
    };
    if (local.empty() || local.size() > kMaxLocalPart || local[0] == '.' ||
        local.find("..") != std::string_view::npos)
        return false;
    for (char c : local)
        if (!safeLocal(c)) return false;
    if (domain.empty() || domain.size() > kMaxDomain || domain[0] == '.' || domain.back() == '.' ||
        domain.find("..") != std::string_view::npos)
        return false;
    for (char c : domain)
        if (!((c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '.')) return false;
    return true;
}

bool NetworkList::Parse(std::string_view text, std::string* error) {
    // Entries are collected apart from the member, so a bad item halfway through leaves the old
    // list in force.
    std::vector<Entry> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        auto separator = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == ';'; };
        while (pos < text.size() && separator(text[pos])) ++pos;
        size_t end = pos;
        while (end < text.size() && !separator(text[end])) ++end;
        // Reached when only separators were left at the end of the text.
        if (end == pos) break;
        std::string item(text.substr(pos, end - pos));
        pos = end;
        std::string addr = item;
        int prefix = -1;
        if (auto slash = item.find('/'); slash != std::string::npos) {
            addr = item.substr(0, slash);
            std::string bits = item.substr(slash + 1);
            // At most three digits get through, so stoi sees 999 at the most and cannot overflow.
            // A second slash fails the digit test.
            if (bits.empty() || bits.size() > 3 ||
                bits.find_first_not_of("0123456789") != std::string::npos) {
                *error = "bad network \"" + CleanText(item, 60) + "\"";
                return false;
            }
            prefix = std::stoi(bits);
        }
        Entry e;
        in_addr a4{};
        in6_addr a6{};
        if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
            e.v4 = true;
            std::memcpy(e.bytes.data(), &a4, 4);
            // Without a slash prefix is still -1, and the entry stands for that single host.
            if (prefix < 0) prefix = 32;
            if (prefix > 32) {
                *error = "bad network \"" + CleanText(item, 60) + "\"";
                return false;
            }
        } else if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
            std::memcpy(e.bytes.data(), &a6, 16);
            if (prefix < 0) prefix = 128;
            if (prefix > 128) {
                *error = "bad network \"" + CleanText(item, 60) + "\"";
                return false;
            }
        } else {
            *error = "bad network \"" + CleanText(item, 60) + "\"";
            return false;
        }
        e.prefix = unsigned(prefix);
        entries.push_back(e);
    }
    // Empty text also ends up here, so it succeeds and clears the list.
    m_entries = std::move(entries);
    return true;
}

bool NetworkList::Contains(const sockaddr_storage& address) const {
    uint8_t bytes[16];
    bool v4;
    if (address.ss_family == AF_INET) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(&address);
        std::memcpy(bytes, &s->sin_addr, 4);
        v4 = true;
    } else if (address.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
            // The last 4 of the 16 bytes of a mapped address are the IPv4 address. Comparing those
            // makes the client look the same whether it came through an IPv4 or an IPv6 socket.
            std::memcpy(bytes, reinterpret_cast<const uint8_t*>(&s->sin6_addr) + 12, 4);
            v4 = true;
        } else {
            std::memcpy(bytes, &s->sin6_addr, 16);
            v4 = false;
        }
    } else {
        return false;
    }
    for (const Entry& e : m_entries) {
        if (e.v4 != v4) continue;
        unsigned full = e.prefix / 8, rest = e.prefix % 8;
        if (std::memcmp(bytes, e.bytes.data(), full) != 0) continue;
        // With a full-length prefix rest is 0, and bytes[full] would lie behind the address, so it
        // must not be read.
        if (rest) {
            uint8_t mask = uint8_t(0xFF << (8 - rest));
            if ((bytes[full] & mask) != (e.bytes[full] & mask)) continue;
        }
        return true;
    }
    return false;
}

std::string AddressText(const sockaddr_storage& address) {
    // Zero-filled, so an address of another family gives an empty string.
    char buf[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, buf,
                  sizeof buf);
    } else if (address.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr))
            inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&s->sin6_addr) + 12, buf,
                      sizeof buf);
        else
            inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
    }
    return buf;
}

}  // namespace smtphost

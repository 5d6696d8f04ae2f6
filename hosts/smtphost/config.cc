/*
 * Loads the settings of one virtual server from the registry and refuses the whole set when a
 * value is bad. LoadVirtualServer first makes sure that the key exists, then fills a local object
 * that starts out with the defaults, mostly through a Reader. Both work on the caller's error
 * string: a bad value is noted there while reading goes on, the first note is kept, and the string
 * is tested once at the end. Only after that test is the result moved to the caller.
 */
#include "config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace smtphost {
namespace {

namespace reg = platform::reg;

// Reads values below one key. A missing value is no error: Text returns nullopt and the number
// readers leave *out alone, so the default already stored there survives.
struct Reader {
    std::u16string key;
    // Belongs to the caller and must be empty before the first read, because Fail writes only into
    // an empty string.
    std::string* error;

    std::optional<std::string> Text(const char16_t* name) {
        auto v = reg::GetString(HKEY_LOCAL_MACHINE, key, name);
        if (!v) {
            // Asking again for the other type tells a value of the wrong type from a missing one.
            // Both return nullopt, but only the first is noted as an error.
            if (reg::GetDword(HKEY_LOCAL_MACHINE, key, name)) Fail(name, "must be a text (sz)");
            return std::nullopt;
        }
        return platform::ToUtf8(*v);
    }
    bool Number(const char16_t* name, uint64_t low, uint64_t high, uint64_t* out) {
        auto v = reg::GetDword(HKEY_LOCAL_MACHINE, key, name);
        if (!v) {
            if (reg::GetString(HKEY_LOCAL_MACHINE, key, name)) return Fail(name, "must be a dword");
            return true;
        }
        if (*v < low || *v > high)
            return Fail(name,
                        "must lie between " + std::to_string(low) + " and " + std::to_string(high));
        *out = *v;
        return true;
    }
    template <class T>
    bool Number(const char16_t* name, uint64_t low, uint64_t high, T* out) {
        // Seeding v with the current value carries the default through when the value is missing.
        // The call below picks the uint64_t overload, as a non-template is preferred on an equal
        // match. The cast back does not range-check, so high must fit into T.
        uint64_t v = uint64_t(*out);
        if (!Number(name, low, high, &v)) return false;
        *out = T(v);
        return true;
    }
    bool Seconds(const char16_t* name, std::chrono::seconds* out) {
        uint64_t v = uint64_t(out->count());
        // Zero is out of range, so a timeout cannot be switched off this way; the upper end is one
        // day.
        if (!Number(name, 1, 86400, &v)) return false;
        *out = std::chrono::seconds(v);
        return true;
    }
    bool Fail(const char16_t* name, const std::string& why) {
        // Keeping the first message lets callers ignore the result and read on, and later failures
        // that merely follow from the first do not hide it.
        if (error->empty()) *error = "value " + platform::ToUtf8(name) + " " + why;
        return false;
    }
};

std::string LocalHostName() {
    char buf[256] = {};
    // Passing one byte less than the size keeps the last zero in place, so the loop below finds an
    // end even if the name was cut.
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
    std::string name;
    for (const char* p = buf; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.';
        // Characters outside the set accepted by ValidHostName become '-', so "my_host" turns into
        // "my-host".
        name.push_back(ok ? c : '-');
    }
    return name;
}

bool ValidHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.'))
            return false;
    return true;
}

// The items of a list value, lower case: separated by blanks, tabs, ',' or ';'.
std::vector<std::string> ListItems(const std::string& value) {
    std::string list = AsciiLower(value);
    std::vector<std::string> items;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find_first_of(" \t,;", pos);
        if (end == std::string::npos) end = list.size();
        // Neighbouring separators give an empty piece, which is dropped: "A.com, b" yields "a.com"
        // and "b", with nothing for the blank after the comma.
        if (end > pos) items.push_back(list.substr(pos, end - pos));
        pos = end + 1;
    }
    return items;
}

}  // namespace

uint32_t VirtualServer::DefaultWorkerThreads() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (const char* v = std::getenv("TVG_PROCESSORS")) {
        const long forced = std::atol(v);
        // Text that is not a number reads as 0 and, like any value outside 1 to 1024, leaves the
        // system's count in use.
        if (forced > 0 && forced <= 1024) n = forced;
    }
    if (n < 1) n = 1;
    // 4 processors give 14 threads, and from 125 on the cap of 256 holds, which is also the upper
    // limit of the WorkerThreads value.
    return uint32_t(std::min(2 * n + 6, 256L));
}

bool VirtualServer::IsLocalDomain(const std::string& lowerDomain) const {
    // The comparison is exact, so a subdomain of a listed domain is not local, and an argument
    // with capitals finds nothing.
    return std::find(localDomains.begin(), localDomains.end(), lowerDomain) != localDomains.end();
}

bool VirtualServer::IsListedMailbox(const std::string& lowerAddress) const {
    return std::find(mailboxes.begin(), mailboxes.end(), lowerAddress) != mailboxes.end();
}

// host and port are written only on success.
bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port, bool allowZero) {
    std::string h, p;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        // For "[::1]:25" close is 4, so the host is the 3 characters from 1 and the port text
        // starts at 6.
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        // More than one colon without brackets is refused, since the port of a bare IPv6 address
        // could not be told from its last group.
        if (colon == std::string::npos || text.find(':') != colon) return false;
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
    }
    if (h.empty() || p.empty() || p.size() > 5 ||
        p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Five digits at most keep stoul from overflowing; values up to 99999 still arrive here and
    // are stopped by the next test.
    unsigned long n = std::stoul(p);
    if ((n == 0 && !allowZero) || n > 65535) return false;
    for (char c : h)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 127)
            return false;
    *host = h;
    *port = uint16_t(n);
    return true;
}

bool LoadVirtualServer(const std::string& id, VirtualServer* out, std::string* error) {
    error->clear();
    // A backslash would make the id name a deeper key instead of a direct subkey.
    if (id.empty() || id.find('\\') != std::string::npos || id.size() > 64) {
        *error = "bad virtual server id";
        return false;
    }
    std::u16string key = std::u16string(kVirtualServersKey) + u"\\" + platform::ToUtf16(id);
    HKEY h = nullptr;
    // Opened only to see that the key exists. Since missing values take defaults, an unknown
    // server would otherwise load as a complete default one.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != 0) {
        *error = "virtual server " + CleanText(id, 64) + " is not configured (HKLM\\" +
                 platform::ToUtf8(key) + ")";
        return false;
    }
    RegCloseKey(h);

    VirtualServer vs;
    vs.id = id;
    Reader r{key, error};
    if (auto v = r.Text(u"BindAddress")) vs.bindAddress = *v;
    r.Number(u"Port", 0, 65535, &vs.port);
    if (auto v = r.Text(u"HostName")) {
        if (!ValidHostName(*v)) r.Fail(u"HostName", "is not a host name");
        vs.hostName = *v;
    }
    // Still empty only when no text value was read; an empty HostName in the registry is refused
    // above.
    if (vs.hostName.empty()) vs.hostName = LocalHostName();
    if (auto v = r.Text(u"LocalDomains")) {
        for (const std::string& d : ListItems(*v)) {
            // The local part "x" passes every test, so the answer depends on the domain alone.
            if (!IsSafeMailboxName("x", d)) {
                r.Fail(u"LocalDomains", "holds a bad domain \"" + CleanText(d, 60) + "\"");
                break;
            }
            vs.localDomains.push_back(d);
        }
    }
    std::string netError;
    if (auto v = r.Text(u"RelayNetworks"))
        if (!vs.relayNetworks.Parse(*v, &netError)) r.Fail(u"RelayNetworks", "holds a " + netError);
    if (auto v = r.Text(u"TrustedNetworks"))
        if (!vs.trustedNetworks.Parse(*v, &netError))
            r.Fail(u"TrustedNetworks", "holds a " + netError);
    if (auto v = r.Text(u"DeliveryMode")) {
        std::string m = AsciiLower(*v);
        if (m == "maildir")
            vs.delivery = DeliveryMode::Maildir;
        else if (m == "relay")
            vs.delivery = DeliveryMode::Relay;
        else
            r.Fail(u"DeliveryMode", "must be maildir or relay");
    }
    std::string root = r.Text(u"MaildirRoot").value_or("C:\\ProgramData\\TVG4Exchange\\Mail");
    if (!root.empty() && root[0] == '/') {
        vs.maildirRoot = root;
    } else {
        vs.maildirRoot = platform::ToHostPath(platform::ToUtf16(root));
        // The trailing slashes are cut next, but a lone "/" stays: "/srv/mail//" becomes
        // "/srv/mail".
        if (vs.maildirRoot.empty()) r.Fail(u"MaildirRoot", "is not a usable path");
    }
    while (vs.maildirRoot.size() > 1 && vs.maildirRoot.back() == '/') vs.maildirRoot.pop_back();
    if (auto v = r.Text(u"NextHop")) {
        if (!ParseHostPort(*v, &vs.nextHopHost, &vs.nextHopPort))
            r.Fail(u"NextHop", "must be host:port");
    }
    // A malformed NextHop also leaves the host empty and fails here again, but the earlier message
    // stays.
    if (vs.delivery == DeliveryMode::Relay && vs.nextHopHost.empty())
        r.Fail(u"NextHop", "is needed when DeliveryMode is relay");
    r.Number(u"MaxMessageSize", 1024, 1024ull * 1024 * 1024, &vs.maxMessageSize);
    r.Number(u"MaxRecipients", 1, 100000, &vs.maxRecipients);
    r.Number(u"MaxConnections", 1, 100000, &vs.maxConnections);
    r.Number(u"MaxConnectionsPerClient", 0, 100000, &vs.maxConnectionsPerClient);
    if (auto v = r.Text(u"Mailboxes")) {
        for (const std::string& a : ListItems(*v)) {
            std::string local, domain;
            SplitAddress(a, &local, &domain);
            // An item without '@' comes back from SplitAddress with an empty domain.
            if (domain.empty() || !IsSafeMailboxName(local, domain)) {
                r.Fail(u"Mailboxes", "holds a bad address \"" + CleanText(a, 60) + "\"");
                break;
            }
            vs.mailboxes.push_back(a);
        }
    }
    r.Number(u"MaxLineLength", 100, 1024 * 1024, &vs.maxLineLength);
    r.Seconds(u"CommandTimeout", &vs.commandTimeout);
    r.Seconds(u"DataTimeout", &vs.dataTimeout);
    r.Number(u"MinDataRate", 0, 1ull << 30, &vs.minDataRate);
    r.Seconds(u"SessionTimeout", &vs.sessionTimeout);
    r.Seconds(u"SinkTimeout", &vs.sinkTimeout);
    r.Seconds(u"RelayTimeout", &vs.relayTimeout);
    r.Number(u"JunkThreshold", 0, 0xFFFFFFFEull, &vs.junkThreshold);
    r.Number(u"WorkerThreads", 1, 256, &vs.workerThreads);
    // The server's name is put in front here, once for all values: "virtual server 1: value Port
    // must lie between 0 and 65535".
    if (!error->empty()) {
        *error = "virtual server " + CleanText(id, 64) + ": " + *error;
        return false;
    }
    *out = std::move(vs);
    return true;
}

}  // namespace smtphost

// A directory client over LDAP: sessions, searches and the text rules of filters and
// distinguished names. Built on the OpenLDAP client library.
//
// Host names are looked up in the registry first: the value "<host>:<port>" of
// HKLM\SYSTEM\CurrentControlSet\Services\LDAP\Hosts, when present, is the URI to use
// instead (e.g. "ldap://127.0.0.1:38900/"), so that a directory can be placed on any
// address the way name resolution would place it. Otherwise ldap://<host>:<port>/.
//
// Results are LDAP result codes (0 success; the codes of RFC 4511, plus the client's
// own negative codes such as -1 "server down").
//
// Thread-safety: a Session is used by one thread at a time; distinct sessions are
// independent. The free functions are pure.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform::ldap {

inline constexpr int kSuccess = 0;
inline constexpr ULONG kGlobalCatalogPort = 3268;

enum class Scope { Base = 0, OneLevel = 1, Subtree = 2 };

// One entry of a search result: its DN and the values asked for (raw bytes; text
// values are UTF-8). Attribute names are kept lower case.
struct Entry {
    std::u16string dn;
    std::map<std::string, std::vector<std::string>> values;
    // The values of an attribute (name compared without case); null when absent.
    const std::vector<std::string>* Values(std::string_view attribute) const;
    // The first value as text; empty when absent (use Values to tell the two apart).
    std::u16string Text(std::string_view attribute) const;
};

class Session {
public:
    Session();
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Prepares a session to the host and port (nothing is sent yet); protocol
    // version 3.
    int Init(std::u16string_view host, ULONG port);
    // Opens the connection.
    int Connect();
    // Binds with the computer's own identity. The stand-in directory serves the
    // computer's reads anonymously, so this is an anonymous bind.
    int BindAsService();
    int Search(std::u16string_view base, Scope scope, std::u16string_view filter,
               const std::vector<std::string>& attributes, std::vector<Entry>* out);
    void Close();
    bool IsOpen() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A value made safe for the inside of a search filter (RFC 4515): "*", "(", ")",
// "\" and NUL become \2a, \28, \29, \5c and \00.
std::u16string EscapeFilterValue(std::u16string_view value);
// The relative names of a distinguished name, outermost last; with `noTypes` each
// without its "type=" prefix. Empty when the text is no distinguished name.
std::vector<std::u16string> ExplodeDn(std::u16string_view dn, bool noTypes);
// The text of an LDAP result code.
std::string ErrorText(int code);

}  // namespace platform::ldap

// Turns display names into mail addresses through the directory of the computer's
// domain: first the domain's own directory (port 389, below the naming context made
// from the domain's DNS name), then the global catalog (port 3268, whole forest),
// reading the `mail` attribute of persons and groups with that `displayName`.
//
// Rules that keep a lookup from mailing the wrong people: filter values are escaped
// (RFC 4515), so "*" is a name, not a wildcard; a name that matches more than one
// entry resolves to none of them (RESOLVER_E_AMBIGUOUS); an entry whose `mail` holds
// several values contributes nothing.
//
// Thread-safety: one object per thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/hresult.h"
#include "platform/types.h"

namespace notify {

// More than one directory entry carries the wanted name.
inline constexpr HRESULT RESOLVER_E_AMBIGUOUS = TVG_HR(0x80040A01);
// Win32 "element not found" as an HRESULT: the name was not found by that lookup.
inline constexpr HRESULT RESOLVER_E_NOTFOUND = TVG_HR(0x80070490);

// True for a plain addr-spec (local@domain) in printable ASCII without white space
// or the characters that structure headers and commands.
bool IsMailAddress(std::u16string_view text);

class AddressResolver {
public:
    // Reads the computer's domain (and forest) DNS name; fails on a computer that is
    // in no domain.
    HRESULT GetDomainName();
    const std::u16string& DomainName() const { return m_domain; }
    // Appends the addresses found for the name. S_OK also when the global catalog
    // knows no such name: then the name itself is appended.
    HRESULT Resolve(std::u16string_view name, std::vector<std::u16string>* addresses);

private:
    HRESULT CheckName(std::u16string_view name, std::vector<std::u16string>* addresses);
    HRESULT SearchGC(std::u16string_view name, std::vector<std::u16string>* addresses);

    std::u16string m_domain;
    std::u16string m_forest;
};

}  // namespace notify

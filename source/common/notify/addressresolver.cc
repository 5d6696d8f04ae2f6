// Address resolution over the OpenLDAP client of the platform layer.
#include "common/notify/addressresolver.h"

#include "common/notify/notifyevents.h"
#include "platform/dsrole.h"
#include "platform/ldapclient.h"
#include "platform/text.h"

namespace notify {
namespace {

namespace ldap = platform::ldap;
constexpr ULONG kDirectoryPort = 389;
// The line each step-failure event of this file names. The numbers are part of
// what the events mean to their readers, so they never follow this file's own
// lines.
constexpr int kLineGcSearch = 162;

// "tvg.test" -> "dc=tvg,dc=test".
std::u16string NamingContext(std::u16string_view domain) {
    // Each pass takes the label between at and the next dot. For "tvg.test" the dots are 3 and
    // then 8, the length, so at ends at 9 and the loop stops. Empty labels add nothing, so a
    // trailing dot as in "tvg.test." gives the same result.
    std::u16string dn;
    std::size_t at = 0;
    while (at <= domain.size()) {
        std::size_t dot = domain.find(u'.', at);
        if (dot == std::u16string_view::npos) dot = domain.size();
        if (dot > at) {
            if (!dn.empty()) dn += u",";
            dn += u"dc=" + std::u16string(domain.substr(at, dot - at));
        }
        at = dot + 1;
    }
    return dn;
}

// The argument goes into the filter as it stands, so callers must have escaped it. CheckName adds
// its own "*" after escaping to ask for a prefix, while SearchGC adds none and asks for the whole
// name.
std::u16string PersonOrGroup(std::u16string_view displayNameTest) {
    return u"(&(displayName=" + std::u16string(displayNameTest) +
           u")(|(objectCategory=person)(objectCategory=group)))";
}

// The one non-empty value of `mail`; empty when it has none or several.
std::u16string SingleMail(const ldap::Entry& e) {
    const auto* v = e.Values("mail");
    if (!v || v->size() != 1 || v->front().empty()) return {};
    return platform::ToUtf16(v->front());
}

// The empty host is refused here because m_domain and m_forest stay empty until GetDomainName has
// succeeded. The three session steps depend on each other, and the first failure skips the rest.
HRESULT Open(ldap::Session& s, std::u16string_view host, ULONG port) {
    if (host.empty()) return E_UNEXPECTED;
    if (s.Init(host, port) != ldap::kSuccess || s.Connect() != ldap::kSuccess ||
        s.BindAsService() != ldap::kSuccess)
        return E_FAIL;
    return S_OK;
}

}  // namespace

bool IsMailAddress(std::u16string_view t) {
    // 254 is the longest address that fits the 256 characters of an SMTP path once the angle
    // brackets are added.
    if (t.empty() || t.size() > 254) return false;
    std::size_t at = t.find(u'@');
    if (at == 0 || at == std::u16string_view::npos || at + 1 >= t.size() ||
        t.find(u'@', at + 1) != std::u16string_view::npos)
        return false;
    // Blanks and angle brackets must not pass: the transport writes the address between "<" and
    // ">" in its SMTP commands.
    for (char16_t c : t) {
        if (c <= 0x20 || c >= 0x7F) return false;
        if (std::u16string_view(u"<>()[]\\,;:\"").find(c) != std::u16string_view::npos)
            return false;
    }
    // The earlier test on at + 1 makes this index valid. "ann@.test" and "ann@test." both fail
    // here, while "ann@test" passes.
    return t.back() != u'.' && t[at + 1] != u'.';
}

HRESULT AddressResolver::GetDomainName() {
    // Both names are cleared first, so after a failed call no lookup can run against the domain of
    // an earlier one.
    m_domain.clear();
    m_forest.clear();
    BYTE* buf = nullptr;
    DWORD err = DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buf);
    if (err != 0) {
        HRESULT hr = HRESULT_FROM_WIN32(err);
        Trace(u"get_DomainDNSName failed", hr);
        return hr;
    }
    auto* info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(buf);
    // The names are copied out before the buffer that holds them is freed.
    if (info->DomainNameDns) m_domain = info->DomainNameDns;
    if (info->DomainForestName) m_forest = info->DomainForestName;
    DsRoleFreeMemory(buf);
    if (m_domain.empty()) {
        Trace(u"get_DomainDNSName failed", E_FAIL);
        return E_FAIL;
    }
    if (m_forest.empty()) m_forest = m_domain;
    return S_OK;
}

HRESULT AddressResolver::Resolve(std::u16string_view name, std::vector<std::u16string>* addresses) {
    if (name.empty() || !addresses) return E_INVALIDARG;
    std::u16string directory = u"LDAP://" + m_domain;
    Trace(u"Resolver: resolving " + std::u16string(name) + u", directory " + directory);
    // Results gather here first, so the caller's list is unchanged when the lookup fails.
    std::vector<std::u16string> found;
    HRESULT hr = CheckName(name, &found);
    // Only "not found" moves on to the global catalog. An ambiguous name ends the lookup at once,
    // since a wider search could not make it unique.
    if (hr == RESOLVER_E_NOTFOUND) hr = SearchGC(name, &found);
    if (FAILED(hr)) {
        Trace(u"Resolver: resolve failed", hr);
        return hr;
    }
    std::u16string text = u"Resolver: " + std::u16string(name) + u" was resolved to: ";
    for (std::size_t i = 0; i < found.size(); ++i) text += (i ? u" " : u"") + found[i];
    Trace(text);
    addresses->insert(addresses->end(), found.begin(), found.end());
    return S_OK;
}

// The domain's own directory: names that begin with the wanted one, as an address
// book check lists them; then the one entry whose name is the wanted one exactly.
// RESOLVER_E_NOTFOUND sends the caller on to the global catalog.
HRESULT AddressResolver::CheckName(std::u16string_view name,
                                   std::vector<std::u16string>* addresses) {
    ldap::Session s;
    std::vector<ldap::Entry> rows;
    // An unreachable directory and a failed search both count as "not found", so the global
    // catalog still gets its turn.
    if (FAILED(Open(s, m_domain, kDirectoryPort)) ||
        s.Search(NamingContext(m_domain), ldap::Scope::Subtree,
                 PersonOrGroup(ldap::EscapeFilterValue(name) + u"*"), {"displayName", "mail"},
                 &rows) != ldap::kSuccess) {
        Trace(u"Resolver: lc not available, trying gc");
        return RESOLVER_E_NOTFOUND;
    }
    Trace(u"Resolver: lc available, checking status");
    if (rows.empty()) {
        Trace(u"Resolver: status failed, trying gc");
        return RESOLVER_E_NOTFOUND;
    }
    Trace(rows.size() == 1 ? u"Resolver: status ok (single), finding matching name"
                           : u"Resolver: status ok (multiple), finding matching name");
    const ldap::Entry* match = nullptr;
    for (const auto& e : rows) {
        std::u16string display = e.Text("displayName");
        Trace(u"Resolver: comparing " + std::u16string(name) + u" and " + display);
        // The prefix search for "Ann Lee" also returns "Ann Leeds"; this comparison keeps only the
        // full name, in either letter case.
        if (!platform::EqualsNoCase(display, name)) continue;
        // A second full match stops the lookup before anything is appended, whether or not either
        // entry has a mail value.
        if (match) return RESOLVER_E_AMBIGUOUS;
        match = &e;
    }
    if (!match) {
        Trace(u"Resolver: comparison not equal, user not found");
        return RESOLVER_E_NOTFOUND;
    }
    std::u16string mail = SingleMail(*match);
    if (mail.empty()) {
        Trace(u"Resolver: comparison equal, but no email specified");
        return RESOLVER_E_NOTFOUND;
    }
    addresses->push_back(mail);
    return S_OK;
}

HRESULT AddressResolver::SearchGC(std::u16string_view name,
                                  std::vector<std::u16string>* addresses) {
    ldap::Session s;
    HRESULT hr = Open(s, m_forest, ldap::kGlobalCatalogPort);
    std::vector<ldap::Entry> rows;
    if (SUCCEEDED(hr)) {
        Trace(u"Resolver: gc name " + m_forest);
        int rc = s.Search(u"", ldap::Scope::Subtree, PersonOrGroup(ldap::EscapeFilterValue(name)),
                          {"mail"}, &rows);
        // A failed connection and a failed search leave through the same exit below, with an error
        // that makes Resolve fail.
        if (rc != ldap::kSuccess) hr = E_FAIL;
    }
    if (FAILED(hr)) {
        ReportStep(u"AddressResolver", kLineGcSearch, hr);
        Trace(u"Resolver: gc search error ", hr);
        return hr;
    }
    if (rows.empty()) {
        Trace(u"Resolver: not found in gc, using original display name");
        // The appended text is a display name, so callers have to test results with IsMailAddress
        // before using them as addresses.
        addresses->emplace_back(name);
        return S_OK;
    }
    if (rows.size() > 1) return RESOLVER_E_AMBIGUOUS;
    std::u16string mail = SingleMail(rows.front());
    // Without a single mail value the call still succeeds and appends nothing, so S_OK does not
    // promise a result.
    if (!mail.empty()) addresses->push_back(mail);
    return S_OK;
}

}  // namespace notify

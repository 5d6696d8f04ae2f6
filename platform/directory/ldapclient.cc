// The directory client over OpenLDAP's client library (see ldapclient.h).
#include "platform/ldapclient.h"

// ldap_explode_dn is the simplest form of the DN split the callers need.
#define LDAP_DEPRECATED 1
#include <ldap.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/registry.h"
#include "platform/text.h"

namespace platform::ldap {
namespace {

// Each value here is named "host:port" and holds the URI that Init uses for that pair.
constexpr char16_t kHostsKey[] = u"SYSTEM\\CurrentControlSet\\Services\\LDAP\\Hosts";
// A directory that does not answer must not hang its caller for ever.
constexpr int kNetworkTimeoutSeconds = 30;
// Limits a search, while the limit above is the library's network timeout.
constexpr int kSearchTimeoutSeconds = 120;

// Checks characters, not syntax. Colons and brackets are let through, as IPv6 literals need them;
// a slash, question mark, space or comma is refused, since it could end the host part or start
// another URI.
bool IsHostText(std::u16string_view host) {
    if (host.empty()) return false;
    for (char16_t c : host) {
        bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                  (c >= u'0' && c <= u'9') || c == u'.' || c == u'-' || c == u'_' || c == u':' ||
                  c == u'[' || c == u']';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

const std::vector<std::string>* Entry::Values(std::string_view attribute) const {
    // Search stores its keys in lower case, so the same folding here makes "objectGUID" find
    // "objectguid".
    auto it = values.find(platform::AsciiLower(attribute));
    return it == values.end() ? nullptr : &it->second;
}

std::u16string Entry::Text(std::string_view attribute) const {
    const auto* v = Values(attribute);
    // A missing attribute and one without values both give an empty string; Values can tell them
    // apart.
    return v && !v->empty() ? ToUtf16(v->front()) : std::u16string();
}

// Owns the library handle, so every path that drops an Impl, a failed Init included, also unbinds
// it.
struct Session::Impl {
    LDAP* ld = nullptr;
    ~Impl() {
        if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
};

// These are defined after Impl because destroying it through the smart pointer needs the complete
// type.
Session::Session() = default;
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

int Session::Init(std::u16string_view host, ULONG port) {
    // The old session goes first, so a failed Init leaves the object closed rather than on the
    // previous server.
    Close();
    std::u16string key = std::u16string(host) + u":" + DecimalText(port);
    std::string uri;
    // A mapped URI takes precedence and is used as written, so host is not checked in this case.
    if (auto mapped = reg::GetString(HKEY_LOCAL_MACHINE, kHostsKey, key)) {
        uri = ToUtf8(*mapped);
    } else {
        // The host goes into a URI: only host-name characters are let through.
        if (!IsHostText(host)) return LDAP_PARAM_ERROR;
        uri = "ldap://" + ToUtf8(host) + ":" + std::to_string(port) + "/";
    }
    auto impl = std::make_unique<Impl>();
    // This only creates the handle; the server is not contacted until Connect or the first
    // operation.
    int rc = ldap_initialize(&impl->ld, uri.c_str());
    if (rc != LDAP_SUCCESS) return rc;
    int version = LDAP_VERSION3;
    ldap_set_option(impl->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // The library then does not follow referrals, so a search stays on the server chosen here.
    ldap_set_option(impl->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    timeval tv{kNetworkTimeoutSeconds, 0};
    ldap_set_option(impl->ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    // Stored only once setup is done, so IsOpen is not true for a half-made session.
    impl_ = std::move(impl);
    return LDAP_SUCCESS;
}

int Session::Connect() {
    if (!impl_) return LDAP_PARAM_ERROR;
    return ldap_connect(impl_->ld);
}

int Session::BindAsService() {
    if (!impl_) return LDAP_PARAM_ERROR;
    // A simple bind with no name and an empty password is an anonymous bind in LDAP.
    berval cred{0, nullptr};
    return ldap_sasl_bind_s(impl_->ld, nullptr, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

int Session::Search(std::u16string_view base, Scope scope, std::u16string_view filter,
                    const std::vector<std::string>& attributes, std::vector<Entry>* out) {
    if (!impl_ || !out) return LDAP_PARAM_ERROR;
    out->clear();
    std::string b = ToUtf8(base), f = ToUtf8(filter);
    std::vector<char*> attrs;
    // The array borrows the strings of attributes; the cast is there because the C interface takes
    // non-const pointers.
    for (const auto& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
    // The library finds the end of the list by this null. If it is the only element, all user
    // attributes are requested.
    attrs.push_back(nullptr);
    timeval tv{kSearchTimeoutSeconds, 0};
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(impl_->ld, b.empty() ? nullptr : b.c_str(), int(scope), f.c_str(),
                               attrs.data(), 0, nullptr, nullptr, &tv, 0, &res);
    if (rc != LDAP_SUCCESS) {
        // A failed search can still return a message, which has to be freed; entries in it are
        // dropped and out stays empty.
        if (res) ldap_msgfree(res);
        return rc;
    }
    for (LDAPMessage* e = ldap_first_entry(impl_->ld, res); e; e = ldap_next_entry(impl_->ld, e)) {
        Entry entry;
        if (char* dn = ldap_get_dn(impl_->ld, e)) {
            entry.dn = ToUtf16(dn);
            ldap_memfree(dn);
        }
        BerElement* ber = nullptr;
        for (char* a = ldap_first_attribute(impl_->ld, e, &ber); a;
             a = ldap_next_attribute(impl_->ld, e, ber)) {
            // Creates the key even if no values follow, so Values then returns an empty list
            // instead of null.
            auto& vals = entry.values[platform::AsciiLower(a)];
            if (berval** bv = ldap_get_values_len(impl_->ld, e, a)) {
                // Uses the stated length, so binary values with zero bytes are copied whole.
                for (berval** v = bv; *v; ++v) vals.emplace_back((*v)->bv_val, (*v)->bv_len);
                ldap_value_free_len(bv);
            }
            ldap_memfree(a);
        }
        // The second argument is 0 because the buffer belongs to the message, which is freed
        // further down.
        if (ber) ber_free(ber, 0);
        out->push_back(std::move(entry));
    }
    ldap_msgfree(res);
    return LDAP_SUCCESS;
}

void Session::Close() {
    // Destroying the Impl unbinds the handle; closing a session that is not open does nothing.
    impl_.reset();
}

bool Session::IsOpen() const {
    return impl_ != nullptr;
}

// Apply this to a value before it is put into a filter, not to the whole filter, whose own
// parentheses would be escaped too. "a*(b" becomes "a\2a\28b".
std::u16string EscapeFilterValue(std::u16string_view value) {
    std::u16string out;
    out.reserve(value.size());
    for (char16_t c : value) {
        switch (c) {
            case u'*':
                out += u"\\2a";
                break;
            case u'(':
                out += u"\\28";
                break;
            case u')':
                out += u"\\29";
                break;
            case u'\\':
                out += u"\\5c";
                break;
            // Search passes the filter as a C string, which a raw zero would cut short.
            case u'\0':
                out += u"\\00";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// With noTypes the attribute names are dropped: "CN=a,DC=b" gives "a" and "b". Text that the
// library cannot split gives an empty list.
std::vector<std::u16string> ExplodeDn(std::u16string_view dn, bool noTypes) {
    std::vector<std::u16string> out;
    std::string text = ToUtf8(dn);
    char** parts = ldap_explode_dn(text.c_str(), noTypes ? 1 : 0);
    if (!parts) return out;
    for (char** p = parts; *p; ++p) out.push_back(ToUtf16(*p));
    ldap_value_free(parts);
    return out;
}

std::string ErrorText(int code) {
    return ldap_err2string(code);
}

}  // namespace platform::ldap

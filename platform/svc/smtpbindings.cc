// The SMTP event binding store over the registry.
#include "platform/smtpbindings.h"

#include <cstring>
#include <iterator>

#include "platform/hresult.h"
#include "platform/registry.h"

namespace platform::smtpbind {
namespace {

namespace reg = platform::reg;

bool ValidName(std::u16string_view n) {
    return !n.empty() && n.find(u'\\') == std::u16string_view::npos;
}

std::u16string SourcesPath() {
    return std::u16string(kStoreRoot) + u"\\" + kSmtpSourceType;
}

std::u16string BindingPath(std::u16string_view source, std::u16string_view eventType,
                           std::u16string_view id) {
    std::u16string p = SourcesPath();
    p += u"\\";
    p += source;
    p += u"\\";
    p += eventType;
    p += u"\\";
    p += id;
    return p;
}

// A key handle closed with its owner.
class Key {
public:
    Key() = default;
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    LSTATUS Open(HKEY parent, const std::u16string& path, REGSAM access) {
        return RegOpenKeyExW(parent, path.c_str(), 0, access, &h_);
    }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// One value of an open key. A binding's values are short, so one query with a small
// buffer is the rule and a second one with the size it reports the exception; a value
// that grows in between is asked for again.
std::optional<std::string> Query(HKEY key, const char16_t* name, DWORD* type) {
    BYTE small[512];
    DWORD cb = sizeof small;
    LSTATUS st = RegQueryValueExW(key, name, nullptr, type, small, &cb);
    if (st == ERROR_SUCCESS) return std::string(reinterpret_cast<const char*>(small), cb);
    std::string bytes;
    while (st == ERROR_MORE_DATA) {
        bytes.assign(cb, '\0');
        st = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(bytes.data()), &cb);
    }
    if (st != ERROR_SUCCESS) return std::nullopt;
    bytes.resize(cb);
    return bytes;
}

// What reg::GetDword gives: a REG_DWORD of four bytes, nothing else.
std::optional<DWORD> QueryDword(HKEY key, const char16_t* name) {
    DWORD type = 0;
    auto v = Query(key, name, &type);
    if (!v || type != REG_DWORD || v->size() != sizeof(DWORD)) return std::nullopt;
    DWORD d = 0;
    std::memcpy(&d, v->data(), sizeof d);
    return d;
}

// What reg::GetString gives: REG_SZ or REG_EXPAND_SZ, cut at the first NUL.
std::optional<std::u16string> QueryString(HKEY key, const char16_t* name) {
    DWORD type = 0;
    auto v = Query(key, name, &type);
    if (!v || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    std::u16string s(v->size() / sizeof(char16_t), u'\0');
    std::memcpy(s.data(), v->data(), s.size() * sizeof(char16_t));
    std::size_t end = s.find(u'\0');
    if (end != std::u16string::npos) s.resize(end);
    return s;
}

// The binding's values, from its key opened once (a key that went meanwhile gives the
// defaults, as a binding without values has).
Binding Read(HKEY key, std::u16string_view source, std::u16string_view eventType,
             std::u16string_view id) {
    Binding b;
    b.source = source;
    b.eventType = eventType;
    b.id = id;
    if (!key) return b;
    b.enabled = QueryDword(key, u"Enabled").value_or(0) != 0;
    b.sinkClass = QueryString(key, u"SinkClass").value_or(u"");
    b.displayName = QueryString(key, u"DisplayName").value_or(u"");
    b.rule = QueryString(key, u"Rule").value_or(u"");
    b.priority = QueryDword(key, u"Priority").value_or(kDefaultPriority);
    return b;
}

// The names of the subkeys of an open key, in enumeration order.
std::vector<std::u16string> SubKeys(HKEY key) {
    std::vector<std::u16string> out;
    WCHAR name[256];
    for (DWORD i = 0;; ++i) {
        DWORD cch = DWORD(std::size(name));
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        out.emplace_back(name, cch);
    }
    return out;
}

}  // namespace

LSTATUS AddBinding(const Binding& b) {
    if (!ValidName(b.source) || !ValidName(b.eventType) || !ValidName(b.id))
        return LSTATUS(ERROR_INVALID_NAME);
    std::u16string path = BindingPath(b.source, b.eventType, b.id);
    LSTATUS st = reg::SetDword(HKEY_LOCAL_MACHINE, path, u"Enabled", b.enabled ? 1 : 0);
    if (st == 0) st = reg::SetString(HKEY_LOCAL_MACHINE, path, u"SinkClass", b.sinkClass);
    if (st == 0) st = reg::SetString(HKEY_LOCAL_MACHINE, path, u"DisplayName", b.displayName);
    if (st == 0) st = reg::SetString(HKEY_LOCAL_MACHINE, path, u"Rule", b.rule);
    if (st == 0) st = reg::SetDword(HKEY_LOCAL_MACHINE, path, u"Priority", b.priority);
    return st;
}

LSTATUS RemoveBinding(std::u16string_view source, std::u16string_view eventType,
                      std::u16string_view id) {
    if (!ValidName(source) || !ValidName(eventType) || !ValidName(id))
        return LSTATUS(ERROR_INVALID_NAME);
    std::u16string path = BindingPath(source, eventType, id);
    return RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
}

std::optional<Binding> GetBinding(std::u16string_view source, std::u16string_view eventType,
                                  std::u16string_view id) {
    if (!ValidName(source) || !ValidName(eventType) || !ValidName(id)) return std::nullopt;
    Key key;
    if (key.Open(HKEY_LOCAL_MACHINE, BindingPath(source, eventType, id), KEY_QUERY_VALUE) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return Read(key.get(), source, eventType, id);
}

std::vector<std::u16string> ListVirtualServers() {
    std::vector<std::u16string> out;
    for (auto& id : reg::SubKeys(HKEY_LOCAL_MACHINE, kVirtualServersRoot))
        if (ValidName(id)) out.push_back(std::move(id));
    return out;
}

std::vector<Binding> ListBindings(std::u16string_view eventType) {
    std::vector<Binding> out;
    if (!ValidName(eventType)) return out;
    // The host reads the store for every message: each key is opened once, below the
    // one above it, instead of walking the whole path again for every value.
    Key sources;
    if (sources.Open(HKEY_LOCAL_MACHINE, SourcesPath(), KEY_ENUMERATE_SUB_KEYS) != ERROR_SUCCESS)
        return out;
    const std::u16string type(eventType);
    for (const auto& source : SubKeys(sources.get())) {
        Key events;
        if (events.Open(sources.get(), source + u"\\" + type, KEY_ENUMERATE_SUB_KEYS) !=
            ERROR_SUCCESS)
            continue;
        for (const auto& id : SubKeys(events.get())) {
            Key binding;
            binding.Open(events.get(), id, KEY_QUERY_VALUE);
            out.push_back(Read(binding.get(), source, eventType, id));
        }
    }
    return out;
}

std::optional<Binding> FindSinkBinding(std::u16string_view id) {
    for (auto& b : ListBindings(kInboundCommandEvent))
        if (b.id == id) return b;
    return std::nullopt;
}

LSTATUS SetSinkBindingEnabled(std::u16string_view id, bool enabled, int* changed) {
    int n = 0;
    LSTATUS st = 0;
    for (const auto& b : ListBindings(kInboundCommandEvent)) {
        if (b.id != id) continue;
        st = reg::SetDword(HKEY_LOCAL_MACHINE, BindingPath(b.source, b.eventType, b.id), u"Enabled",
                           enabled ? 1 : 0);
        if (st != 0) break;
        ++n;
    }
    if (changed) *changed = n;
    if (st != 0) return st;
    return n ? 0 : LSTATUS(ERROR_NOT_FOUND);
}

}  // namespace platform::smtpbind

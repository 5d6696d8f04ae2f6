// The SMTP event binding store over the registry.
#include "platform/smtpbindings.h"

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

Binding Read(std::u16string_view source, std::u16string_view eventType, std::u16string_view id) {
    std::u16string path = BindingPath(source, eventType, id);
    Binding b;
    b.source = source;
    b.eventType = eventType;
    b.id = id;
    b.enabled = reg::GetDword(HKEY_LOCAL_MACHINE, path, u"Enabled").value_or(0) != 0;
    b.sinkClass = reg::GetString(HKEY_LOCAL_MACHINE, path, u"SinkClass").value_or(u"");
    b.displayName = reg::GetString(HKEY_LOCAL_MACHINE, path, u"DisplayName").value_or(u"");
    b.rule = reg::GetString(HKEY_LOCAL_MACHINE, path, u"Rule").value_or(u"");
    b.priority = reg::GetDword(HKEY_LOCAL_MACHINE, path, u"Priority").value_or(kDefaultPriority);
    return b;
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
    HKEY key = nullptr;
    std::u16string path = BindingPath(source, eventType, id);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    RegCloseKey(key);
    return Read(source, eventType, id);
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
    for (const auto& source : reg::SubKeys(HKEY_LOCAL_MACHINE, SourcesPath())) {
        std::u16string events = SourcesPath() + u"\\" + source + u"\\" + std::u16string(eventType);
        for (const auto& id : reg::SubKeys(HKEY_LOCAL_MACHINE, events))
            out.push_back(Read(source, eventType, id));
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

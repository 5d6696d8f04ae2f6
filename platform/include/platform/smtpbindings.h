// The SMTP service's event binding store: which sinks the SMTP host calls for which
// protocol event, and whether each binding is switched on. It lives in the machine's
// registry below
//   HKLM\Software\Microsoft\SMTPSVC\EventBindings\<source type>\<source>\<event type>\<binding id>
// with the values Enabled and Priority (REG_DWORD), SinkClass, DisplayName and Rule
// (REG_SZ). The SMTP service's virtual servers, the sources a binding can name, are
// the subkeys of
//   HKLM\Software\Microsoft\SMTPSVC\VirtualServers
// (the subkey's name is the source id). The registration program smtpreg switches
// bindings; the sink's registration (through the event binding manager) adds them;
// the SMTP host reads them.
//
// Names that would add a level to a key path (a backslash, or empty) are refused
// with ERROR_INVALID_NAME.
//
// Thread-safety: every function may be called from any thread and process; the
// registry serialises the writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform::smtpbind {

// The SMTP service's source type and its inbound-command event.
inline constexpr char16_t kSmtpSourceType[] = u"{fb65c4dc-e468-11d1-aa67-00c04fa345f6}";
inline constexpr char16_t kInboundCommandEvent[] = u"{F6628C8D-0D5E-11d2-AA68-00C04FA35B82}";
inline constexpr char16_t kStoreRoot[] = u"Software\\Microsoft\\SMTPSVC\\EventBindings";
inline constexpr char16_t kVirtualServersRoot[] = u"Software\\Microsoft\\SMTPSVC\\VirtualServers";
// The priority of a binding that names none: the middle of the platform's range
// (0 first ... 32767 last).
inline constexpr DWORD kDefaultPriority = 24575;

struct Binding {
    std::u16string source;     // the SMTP virtual server's source id
    std::u16string eventType;  // e.g. kInboundCommandEvent
    std::u16string id;         // the binding id
    bool enabled = false;
    std::u16string sinkClass;
    std::u16string displayName;
    std::u16string rule;                // the source property "rule"
    DWORD priority = kDefaultPriority;  // the source property "priority"
};

// Adds or replaces a binding of the SMTP source type.
LSTATUS AddBinding(const Binding& b);
LSTATUS RemoveBinding(std::u16string_view source, std::u16string_view eventType,
                      std::u16string_view id);
// One binding, when the store has it.
std::optional<Binding> GetBinding(std::u16string_view source, std::u16string_view eventType,
                                  std::u16string_view id);
// The ids of the SMTP virtual servers, in enumeration order.
std::vector<std::u16string> ListVirtualServers();
// The bindings of one event type, sources in enumeration order.
std::vector<Binding> ListBindings(std::u16string_view eventType);
// The first binding of the inbound-command event whose id equals `id` exactly (case
// and all), searching source by source.
std::optional<Binding> FindSinkBinding(std::u16string_view id);
// Switches every inbound-command binding with that id. *changed counts them;
// ERROR_NOT_FOUND when there is none.
LSTATUS SetSinkBindingEnabled(std::u16string_view id, bool enabled, int* changed = nullptr);

}  // namespace platform::smtpbind

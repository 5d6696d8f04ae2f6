// What the configuration manager's two files share: cfgmgr2.cc (its life, threads and
// settings) and cfgrequests.cc (change registrations, section requests, namespaces and
// subset definitions). Hidden like the manager.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "configuration/config2/cfgmgr2.h"
#include "platform/xml.h"

namespace Config {

// Counts an interface call in progress while the manager is running. Hidden like the
// manager it refers to.
class [[gnu::visibility("hidden")]] CallGuard {
public:
    explicit CallGuard(CfgMgr2 & m) : m_m(m) {
        m_m.EnterCall();
        try {
            m_m.CheckState();
        } catch (...) {
            m_m.LeaveCall();
            throw;
        }
    }
    ~CallGuard() {
        m_m.LeaveCall();
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    CfgMgr2& m_m;
};

[[gnu::visibility("hidden")]] std::shared_ptr<const std::u16string> ShareText(
    const std::optional<std::u16string>& t);
// The "subset" element of a section text in a document of its own, or a null node when
// the text does not parse or holds no such element. Never fails otherwise.
[[gnu::visibility("hidden")]] platform::xml::Node ParseSectionXml(const std::u16string* text);

}  // namespace Config

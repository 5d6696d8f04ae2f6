// Fuzz target: the XML texts the manager parses itself: section and settings elements
// (as UTF-8 text), the settings reader and the time stamp text.
#include <cstdint>
#include <string>

#include "configuration/config2/cfgerrors.h"
#include "configuration/config2/cfgtime.h"
#include "configuration/config2/cfgxml.h"
#include "configuration/config2/namespaces.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string text =
        platform::ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
    if (auto element = Config::xml::ParseText(text)) {
        try {
            Config::ReadSettingsElement(*element);
        } catch (const FW::Exception&) {
        }
    }
    Config::xml::CanonicalElementText(text);
    Config::ParseCfgTimestamp(text);
    std::string bytes;
    (void)Config::xml::EncodeWindows1251(text, &bytes);
    return 0;
}

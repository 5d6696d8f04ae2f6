// Fuzz target: the configuration file loader. Any bytes as a configuration file must
// open as a configuration or be refused, never crash; an opened one must take a write.
#include <cstdint>
#include <string>

#include "configuration/config2/cfgcom.h"
#include "configuration/config2/cfgfileio.h"
#include "configuration/config2/cfgfilestore.h"

namespace {
const GUID kItem = platform::MakeGuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Config::fileio::ReplaceFileAtomically(
        u"C:\\fuzz.conf", std::string_view(reinterpret_cast<const char*>(data), size));
    auto clock = std::make_shared<Config::ManualCfgClock>(0);
    Config::CCfgFileStore store(clock);
    platform::Bstr p(u"C:\\fuzz.conf");
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = p.get();
    if (SUCCEEDED(store.Open(&v))) {
        FILETIME ft{};
        std::optional<std::u16string> text;
        store.ReadItem(&kItem, &ft, &text);
        store.WriteItem(&kItem, &ft, u"<subset/>");
        store.Close();
    }
    return 0;
}

// Fuzz target of the configuration import's value readers: any text read as a number,
// a time of day, a GUID, a text with line breaks and a report folder to re-root.
// None may crash or read past the text; the line breaks of a normalised text are all
// CR LF pairs or lone CRs, and normalising again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "importvalues.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text += char16_t(data[i] | (data[i + 1] << 8));
    LONG n = 0;
    cfgimport::ReadNumber(text, &n);
    FILETIME t{};
    cfgimport::ReadTimeOfDay(text, &t);
    GUID g{};
    cfgimport::ReadGuid(text, &g);
    const std::u16string once = cfgimport::NormalizeLineBreaks(text);
    for (std::size_t i = 0; i < once.size(); ++i)
        if (once[i] == u'\n' && (i == 0 || once[i - 1] != u'\r')) std::abort();
    if (cfgimport::NormalizeLineBreaks(once) != once) std::abort();
    const std::size_t cut = text.size() / 3;
    const std::u16string oldRoot =
        cfgimport::TrimInstallPath(std::u16string_view(text).substr(0, cut));
    const std::u16string moved = cfgimport::RerootPath(text, oldRoot, u"D:\\New");
    if (moved != text && moved.rfind(u"D:\\New", 0) != 0) std::abort();
    return 0;
}

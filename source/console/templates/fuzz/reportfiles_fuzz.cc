// Fuzz target: a report folder's frame set and names as the server wrote them, read
// the way the console's report viewer reads them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../reportfiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
    for (const std::u16string& src : console::templates::FrameSources(text))
        if (src.empty() || src.size() > console::templates::kMaxReportFileName) __builtin_trap();
    console::templates::ReportPageName(text);
    // The first character's worth of text names the template, the rest the folder.
    std::size_t split = text.empty() ? 0 : std::size_t(text[0] % (text.size() + 1));
    console::templates::ReportFolderTime(std::u16string_view(text).substr(split),
                                         std::u16string_view(text).substr(0, split));
    return 0;
}

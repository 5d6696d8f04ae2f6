// What the console reads of a published report's folder: which folder under a
// template's report folder holds its newest report, and which pages the report's
// frame set shows. Both read text written on the server, so they take it as hostile:
// bounded, and only plain file names of the report's own folder come out.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console::templates {

// A report's folder is named "<template name> dd.MM.yyyy HH-mm-ss". The time of such
// a name as "yyyyMMddHHmmss" (so that names compare by time), or nothing for a name
// that is no report folder of that template.
std::optional<std::u16string> ReportFolderTime(std::u16string_view folderName,
                                               std::u16string_view templateName);

// The frame set's frames hold at most this many pages, each of a name at most this long.
inline constexpr std::size_t kMaxReportFrames = 8;
inline constexpr std::size_t kMaxReportFileName = 64;

// The `src` of each `<frame>` of a frame set's text, in order: at most
// kMaxReportFrames, and only plain file names (no folder, drive, parent or address).
std::vector<std::u16string> FrameSources(std::u16string_view frameset);

// A link's address as a page of the report's folder: the plain file name without a
// "#..." part, or nothing for any other address.
std::optional<std::u16string> ReportPageName(std::u16string_view address);

}  // namespace console::templates

// The name a stored object is saved under or sent as: the base name of the name it
// was stored with, never a path. A stored attachment name comes from the mail that
// carried it, so "..\..\Startup\run.cmd" or "/etc/cron.d/x" must not choose where a
// file lands.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace backup {

// The characters a saved name keeps at most (the console's save dialog holds 1024,
// with the terminator).
inline constexpr std::size_t kMaxSaveNameLength = 1022;

// The last path element of `stored` (after the last '\', '/' or drive colon), without
// control characters and the characters no file name may hold (<>:"|?*), without
// leading and trailing blanks and trailing dots, cut to kMaxSaveNameLength. Empty when
// nothing usable is left ("", ".", "..", a name of separators): the caller proposes its
// own default then.
inline std::u16string SafeSaveName(std::u16string_view stored) {
    const std::size_t cut = stored.find_last_of(u"\\/:");
    if (cut != std::u16string_view::npos) stored.remove_prefix(cut + 1);
    std::u16string out;
    for (char16_t c : stored)
        if (c >= 0x20 && c != 0x7F &&
            std::u16string_view(u"<>:\"|?*").find(c) == std::u16string_view::npos)
            out += c;
    while (!out.empty() && (out.back() == u'.' || out.back() == u' ')) out.pop_back();
    std::size_t lead = out.find_first_not_of(u' ');
    out.erase(0, lead == std::u16string::npos ? out.size() : lead);
    if (out.size() > kMaxSaveNameLength) out.resize(kMaxSaveNameLength);
    return out;
}

}  // namespace backup

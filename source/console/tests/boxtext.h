// What a message box or dialog that the modal hook was handed says: the texts of its
// static controls, joined.
#pragma once

#include <string>
#include <string_view>

#include "platform/ui/winuser.h"

namespace consoletest {

inline std::u16string BoxText(HWND box) {
    std::u16string all;
    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        char16_t kind[32] = {}, text[2048] = {};
        GetClassNameW(c, kind, 32);
        GetWindowTextW(c, text, 2048);
        if (std::u16string_view(kind) == u"Static" && text[0]) all += text;
    }
    return all;
}

}  // namespace consoletest

// Message boxes answered for a test: while an AnswerBoxes lives, every message box
// that opens has its texts recorded and is answered with the given button.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/winuser.h"

namespace consoletest {

// The texts of the message boxes shown while it lives; each is answered with the
// button given.
class AnswerBoxes {
public:
    explicit AnswerBoxes(int button) : button_(button) {
        platform::ui::SetModalHook([this](HWND box) {
            for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
                char16_t cls[32] = {}, text[1024] = {};
                GetClassNameW(c, cls, 32);
                GetWindowTextW(c, text, 1024);
                if (std::u16string_view(cls) == u"Static" && text[0]) texts.emplace_back(text);
            }
            if (HWND b = GetDlgItem(box, button_)) platform::ui::Click(b);
        });
    }
    ~AnswerBoxes() { platform::ui::SetModalHook(nullptr); }
    std::vector<std::u16string> texts;

private:
    int button_;
};

}  // namespace consoletest

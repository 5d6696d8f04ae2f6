// Message boxes answered for a test: while an AnswerBoxes lives, every message box
// that opens has its texts recorded and is answered with the given button.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/winuser.h"

namespace consoletest {

// The texts of the message boxes shown while it lives; each is answered with the
// button given.
class AnswerBoxes {
public:
    explicit AnswerBoxes(int button) : AnswerBoxes(std::vector<int>{button}) {}
    // Each box answered with the first of the buttons that it has (a question, then
    // the warning the answer led to).
    explicit AnswerBoxes(std::vector<int> buttons) : m_buttons(std::move(buttons)) {
        platform::ui::SetModalHook([this](HWND box) {
            for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
                char16_t cls[32] = {}, text[1024] = {};
                GetClassNameW(c, cls, 32);
                GetWindowTextW(c, text, 1024);
                if (std::u16string_view(cls) == u"Static" && text[0]) texts.emplace_back(text);
            }
            for (int button : m_buttons)
                if (HWND b = GetDlgItem(box, button)) {
                    platform::ui::Click(b);
                    return;
                }
        });
    }
    ~AnswerBoxes() { platform::ui::SetModalHook(nullptr); }
    std::vector<std::u16string> texts;

private:
    std::vector<int> m_buttons;
};

}  // namespace consoletest

// The numeric dialog fields of fields.h.
#include "fields.h"

#include <algorithm>

#include "consolenode.h"
#include "consoleres.h"
#include "errortext.h"
#include "platform/format.h"
#include "platform/ui/controls.h"

namespace console {

namespace {

// Selects the whole text after taking the focus, so that the next key typed replaces the refused
// value. A control that is missing leaves the focus where it was.
void FocusWholeText(HWND dialog, UINT controlId) {
    HWND control = GetDlgItem(dialog, int(controlId));
    if (!control) return;
    SetFocus(control);
    SendMessageW(control, EM_SETSEL, 0, -1);
}

}  // namespace

void SetupNumericFields(HWND dialog, NumericFieldTable& table) {
    if (!dialog) return;
    for (auto& [id, field] : table) {
        // The clamp comes before the limit is sent because EM_LIMITTEXT reads 0 as its largest
        // limit, not as no text. Nine digits keep the number inside a LONG: 999999999 is below
        // 2147483647.
        field.digits = std::clamp<DWORD>(field.digits, 1, 9);
        SendDlgItemMessageW(dialog, int(id), EM_LIMITTEXT, field.digits, 0);
    }
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        // The class name sought has 15 characters. Room for 16 and the terminator means a longer
        // name with the same beginning is cut to 16 characters and still compares unequal.
        char16_t name[17] = {};
        GetClassNameW(child, name, 17);
        if (std::u16string_view(name) != u"msctls_updown32") continue;
        HWND buddy = reinterpret_cast<HWND>(SendMessageW(child, UDM_GETBUDDY, 0, 0));
        if (!buddy) continue;
        auto it = table.find(UINT(GetDlgCtrlID(buddy)));
        if (it == table.end()) continue;
        SendMessageW(child, UDM_SETRANGE32, WPARAM(it->second.minimum), LPARAM(it->second.maximum));
    }
}

bool CheckUpDownFields(HWND dialog, const NumericFieldTable& table) {
    if (!dialog) return false;
    // The map is walked by rising control id, so the field reported first is the one with the
    // lowest id, whatever its place in the dialog.
    for (const auto& [id, field] : table) {
        HWND control = GetDlgItem(dialog, int(id));
        if (!control || !IsWindowEnabled(control) || !IsWindowVisible(control)) continue;
        BOOL translated = FALSE;
        // An empty or overflowing text also reads as 0; only the translated flag tells it from a
        // typed 0.
        const auto value = LONG(GetDlgItemInt(dialog, int(id), &translated, TRUE));
        if (!translated || value < field.minimum || value > field.maximum) {
            ShowRangeError(dialog, id, field.minimum, field.maximum);
            return false;
        }
    }
    return true;
}

void ShowRangeError(HWND dialog, UINT controlId, LONG minimum, LONG maximum) {
    std::u16string format = LoadConsoleString(IDS_FIELD_RANGE);
    if (format.empty()) format = u"Field value must be between %d and %d";
    std::u16string text = platform::FormatW(format.c_str(), int(minimum), int(maximum));
    ShowWarning(dialog, text, MB_OK);
    FocusWholeText(dialog, controlId);
}

void ShowFieldError(HWND dialog, UINT controlId, UINT stringId) {
    if (!dialog) return;
    ShowWarning(dialog, LoadConsoleString(stringId), MB_OK);
    FocusWholeText(dialog, controlId);
}

}  // namespace console

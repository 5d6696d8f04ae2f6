// The macro lists and the macro menu of macrolists.h.
#include "macrolists.h"

#include <algorithm>

#include "platform/ui/controls.h"

namespace console {

namespace {

// Appends pointers to the table's own rows, in table order, and keeps what the list already holds.
// Calling it twice with one bit therefore lists the same rows twice.
void AddMacrosWithBit(DWORD bit, MacroList& list) {
    for (const MacroEntry& entry : MacroTable)
        if (entry.kinds & bit) list.push_back(&entry);
}

// Both ends count: 4, 5, 6 and 7 are accepted, 3 and 8 are not.
bool IsAntiSpamNotification(DWORD notifyType) {
    return notifyType >= 4 && notifyType <= 7;
}

}  // namespace

void AddMacrosForKind1(MacroList& list) {
    AddMacrosWithBit(kMacroReplacementText, list);
}

void AddMacrosForKind2(MacroList& list) {
    AddMacrosWithBit(kMacroOutbreakText, list);
}

void AddMacrosForKind4(MacroList& list) {
    AddMacrosWithBit(kMacroNotificationText, list);
}

// Adds to both lists without clearing them. Unknown tokens are copied into strings of their own,
// so they stay valid after text is gone.
void CollectMacros(std::u16string_view text, MacroList& known,
                   std::vector<std::u16string>& unknown) {
    ScanMacros(
        text, [&](const MacroEntry& entry) { known.push_back(&entry); },
        [&](std::u16string_view token) { unknown.emplace_back(token); });
}

std::vector<std::u16string> MacroMenuNames(MacroEditor editor, DWORD notifyType) {
    MacroList rows;
    switch (editor) {
        case MacroEditor::ReplacementTemplate:
            AddMacrosForKind1(rows);
            break;
        case MacroEditor::OutbreakText:
            AddMacrosForKind2(rows);
            break;
        case MacroEditor::NotificationText: {
            // Starts from the notification macros and then narrows them. For types 4 to 7 a row
            // must carry the anti-spam bit as well, so a macro with that bit alone is not offered.
            // For other types the filter repeats the first test and removes nothing.
            AddMacrosForKind4(rows);
            const DWORD bit =
                IsAntiSpamNotification(notifyType) ? kMacroAntiSpamText : kMacroNotificationText;
            std::erase_if(rows, [bit](const MacroEntry* row) { return !(row->kinds & bit); });
            break;
        }
    }
    // Every name is "%", capitals, underscores and "%": plain character order and the
    // system's string order agree on them.
    std::vector<std::u16string> names;
    for (const MacroEntry* row : rows) names.emplace_back(row->name);
    std::sort(names.begin(), names.end());
    return names;
}

void ShowMacroMenu(HWND dialog, int buttonId, MacroEditor editor, DWORD notifyType) {
    const std::vector<std::u16string> names = MacroMenuNames(editor, notifyType);
    if (names.empty() || !dialog) return;
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    RECT button{};
    GetWindowRect(GetDlgItem(dialog, buttonId), &button);
    for (std::size_t i = 0; i < names.size(); ++i) {
        MENUITEMINFOW item{};
        item.cbSize = sizeof item;
        item.fMask = MIIM_ID | MIIM_STRING | MIIM_FTYPE;
        item.fType = MFT_STRING;
        // Ids start at 1 because TrackPopupMenu returns 0 when the menu is dismissed without a
        // choice.
        item.wID = UINT(i + 1);
        item.dwTypeData = const_cast<LPWSTR>(names[i].c_str());
        InsertMenuItemW(menu, UINT(i), TRUE, &item);
    }
    // The replacement template's menu opens to the left of the button, the others to
    // its right; all centred on the button's bottom edge.
    const bool left = editor == MacroEditor::ReplacementTemplate;
    // TPM_RETURNCMD makes the chosen id the return value, so the choice is handled here and not in
    // the dialog's command handler.
    UINT flags = TPM_RETURNCMD | TPM_VCENTERALIGN | TPM_RIGHTBUTTON;
    if (left) flags |= TPM_RIGHTALIGN;
    const int chosen = int(TrackPopupMenu(menu, flags, left ? button.left : button.right,
                                          button.bottom, 0, dialog, nullptr));
    // Turns the id back into an index: 3 picks names[2]. The names must keep the order in which
    // the items were inserted.
    if (chosen >= 1 && std::size_t(chosen) <= names.size()) {
        const int target =
            editor == MacroEditor::ReplacementTemplate ? IDC_REPLACEMENT_TEXT : IDC_MACRO_TEXT;
        // Replaces the selection, or inserts at the caret when nothing is selected; TRUE lets the
        // user undo it.
        SendDlgItemMessageW(dialog, target, EM_REPLACESEL, TRUE,
                            reinterpret_cast<LPARAM>(names[chosen - 1].c_str()));
    }
    // The menu belongs to no window, so nothing else would destroy it.
    DestroyMenu(menu);
}

}  // namespace console

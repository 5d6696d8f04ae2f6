// The macros an administrator may write into the texts the service fills in at run
// time (replacement texts of removed objects, virus-outbreak messages, notification
// subjects and bodies): the list that applies to each kind of text, a text split into
// the macros it uses and the %...% tokens that are none, and the pop-up menu of a
// text editor's Macros button, which inserts the chosen macro at the caret.
//
// Thread-safety: the lists are built from the constant macro table; the menu runs on
// the dialog's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/macrotext.h"
#include "platform/types.h"
#include "platform/ui/winuser.h"

namespace console {

// Rows of the shared macro table, in table order.
using MacroList = std::vector<const MacroEntry*>;

// Appends the rows allowed in a replacement text (kinds bit 1).
void AddMacrosForKind1(MacroList& list);
// Appends the rows allowed in an outbreak message (bit 2).
void AddMacrosForKind2(MacroList& list);
// Appends the rows allowed in a notification subject or body (bit 4).
void AddMacrosForKind4(MacroList& list);

// Splits a text into its %...% tokens: each token that names a macro exactly (case
// counts) appends its row to known (as often as it is used), every other token its
// text to unknown. A lone "%" and what follows it are ignored.
void CollectMacros(std::u16string_view text, MacroList& known,
                   std::vector<std::u16string>& unknown);

// The editors that offer the macro menu.
enum class MacroEditor {
    ReplacementTemplate,  // the rule wizard's replacement text, edit 295
    OutbreakText,         // an outbreak message, edit 320
    NotificationText,     // a notification template's text, edit 320
};
inline constexpr int IDC_REPLACEMENT_TEXT = 295;
inline constexpr int IDC_MACRO_TEXT = 320;

// The names the editor's menu offers, in menu order. notifyType is the template's
// notification type (only the notification editor uses it: types 4 to 7, the
// anti-spam events, offer the macros of those events).
std::vector<std::u16string> MacroMenuNames(MacroEditor editor, DWORD notifyType = 0);
// Shows the editor's menu beside the button that was pressed and inserts the chosen
// name into the editor's edit, replacing the selection (undoable). Nothing when the
// menu is dismissed.
void ShowMacroMenu(HWND dialog, int buttonId, MacroEditor editor, DWORD notifyType = 0);

}  // namespace console

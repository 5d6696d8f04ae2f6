// Numeric dialog fields paired with up-down controls: the table of accepted ranges
// by edit id, applied to a dialog (text limits, up-down ranges) and checked before
// the dialog's values are taken; and the warnings that name a bad field and put the
// focus on it.
//
// Thread-safety: the dialog's thread only.
#pragma once

#include <map>

#include "platform/types.h"
#include "platform/ui/winuser.h"

namespace console {

struct FieldRange {
    LONG minimum;
    LONG maximum;
    // Longest text the edit accepts: 0 is taken as 1, anything above 9 as 9.
    DWORD digits;
};
using NumericFieldTable = std::map<UINT, FieldRange>;

// Clamps each field's digits (stored back), limits each edit's text, and gives every
// up-down control whose buddy is a listed edit that field's range. Nothing for a null
// dialog.
void SetupNumericFields(HWND dialog, NumericFieldTable& table);
// true when every enabled and visible field holds a number in its range; otherwise
// the range warning for the first bad field and false. false for a null dialog.
bool CheckUpDownFields(HWND dialog, const NumericFieldTable& table);
void ShowRangeError(HWND dialog, UINT controlId, LONG minimum, LONG maximum);
void ShowFieldError(HWND dialog, UINT controlId, UINT stringId);

}  // namespace console

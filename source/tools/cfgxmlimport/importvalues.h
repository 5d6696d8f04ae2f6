// How the configuration import reads the values of an earlier version's configuration
// document: numbers, texts, GUIDs and times of day, the install folders it is given,
// and the re-rooting of folders from the old install folder to the new one. Pure
// functions; the importers (importers.h) call them on the document's text.
//
// Thread-safety: no shared state.
#pragma once

#include <string>
#include <string_view>

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/types.h"
#include "platform/wintime.h"

namespace cfgimport {

// A number of the document beyond 32 bits: the import fails rather than keep a part.
inline constexpr HRESULT kNumberOverflow = TVG_HR(0x8002000A);  // DISP_E_OVERFLOW

// Every "\n" to "\r\n", then every "\r\r" to "\r" (each pass left to right, resuming
// after what it put in): bare line feeds become pairs, existing pairs stay single.
std::u16string NormalizeLineBreaks(std::u16string_view text);

// An install folder as given on the command line: blanks around it and one trailing
// backslash removed, but a drive root ("C:\") keeps its backslash.
std::u16string TrimInstallPath(std::u16string_view path);

// A signed 32-bit decimal: leading white space, an optional sign, the digits up to the
// first other character; 0 when no digit leads. kNumberOverflow beyond 32 bits.
HRESULT ReadNumber(std::u16string_view text, LONG* value);

// "hours:minutes" (white space before each number) as 100-ns units since midnight:
// ((hours * 60 + minutes) * 60) in 32 bits, times 10,000,000 in 64. E_FAIL when the
// text does not hold two numbers.
HRESULT ReadTimeOfDay(std::u16string_view text, FILETIME* value);

// A GUID with braces, else without. E_INVALIDARG for a text in neither form.
HRESULT ReadGuid(std::u16string_view text, GUID* value);

// The folder moved from the old install folder to the new one when it lies inside
// the old one (the old folder's characters compared without regard to case, then a
// separator or the end of the text); anything else is returned unchanged.
std::u16string RerootPath(std::u16string_view path, std::u16string_view oldRoot,
                          std::u16string_view newRoot);

}  // namespace cfgimport

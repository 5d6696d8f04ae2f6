// Error texts of the console: an HRESULT's text from the outside error-text library
// ErrLex or from the system, the warning text a failed operation shows, and a file
// time as a local date and time text. Console operations raise failures as
// ComError and catch them at their edge, where ComposeErrorText builds the one
// warning shown.
//
// Thread-safety: the error-text library is loaded once per process under a lock and
// kept; everything else is stateless.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/hresult.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/types.h"

namespace console {

// The module whose resources (strings, images, dialogs) the console uses: the one
// this code is linked into.
[[gnu::visibility("hidden")]] inline HMODULE ResourceModule() {
    return platform::ThisModule();
}
// String `id` of the console's string table in language 1049; empty when missing.
std::u16string LoadConsoleString(UINT id);

// A failure inside a console operation: its HRESULT and, when the failing call left
// one (rich error information), its description.
class ComError : public std::exception {
public:
    explicit ComError(HRESULT hr, std::u16string description = {})
        : m_hr(hr), m_description(std::move(description)) {}
    HRESULT Error() const noexcept { return m_hr; }
    const std::u16string& Description() const noexcept { return m_description; }
    const char* what() const noexcept override { return "console::ComError"; }

private:
    HRESULT m_hr;
    std::u16string m_description;
};
// Throws ComError for a failure, taking the thread's error information (the
// description a failing call left) along; returns success codes unchanged.
HRESULT ThrowIfFailed(HRESULT hr);
// The HRESULT of the exception being handled (inside a catch block): a ComError's
// own, E_OUTOFMEMORY for bad_alloc, E_FAIL for anything else.
HRESULT HResultOfCurrentException() noexcept;

// The message text of `id` into buffer (size characters): from the error-text library
// for codes with facility bits (id & 0x1FFF0000), from the system otherwise. The
// library is "ErrLex.dll" in `folder` (or found by name without a folder), loaded
// once as a data file. Trailing line breaks and then one final full stop are
// trimmed. Returns the characters the lookup produced before trimming; 0 when there
// is no text, or, with an empty buffer and ERROR_MOD_NOT_FOUND, when the library
// cannot be loaded.
DWORD InfFormatResultTMessage(DWORD id, LPWSTR buffer, DWORD size, LPCWSTR folder);
// Forgets the loaded error-text library (tests of the first load only).
void ForgetErrorTextLibraryForTesting();
// The folder of the console module, without a trailing separator; empty when the
// module's name cannot be read.
platform::Bstr GetModuleDirectory();
// The system's text of an HRESULT as the console shows it: the system message, or
// "IDispatch error #n" for interface codes 0x80040200..0x8004FFFF, or
// "Unknown error 0x..." when the system has none.
std::u16string StandardMessage(HRESULT hr);
// Lead text, then the error's text (the library's for facility 0x10A, the
// no-connection text 40228 for 0x80040001, else the standard message), then the
// error's description when it has one.
std::u16string ComposeErrorText(std::u16string_view lead, const ComError& error);
// Lead text loaded from string `leadId`.
std::u16string ComposeErrorText(UINT leadId, const ComError& error);
// A FILETIME as "short date time" in the user's locale, taken as it is (no time-zone
// conversion); string 40096 ("недоступно") for 0, for the installation's 1 January 1970
// 00:00 that stands for "no date", or when a step fails.
platform::Bstr FormatFileTime(const FILETIME& time);

// Console HRESULT meaning that the server connection is closed.
inline constexpr HRESULT kNoConnection = TVG_HR(0x80040001);
inline constexpr DWORD kErrLexFacility = 0x10A;

}  // namespace console

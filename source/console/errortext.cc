// The error texts of errortext.h.
#include "errortext.h"

#include <mutex>
#include <new>
#include <vector>

#include "common/fileversion.h"
#include "consoleres.h"
#include "fwutil.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/debugout.h"
#include "platform/format.h"
#include "platform/wintime.h"
#include "sysmessage.h"

namespace console {

// Turns failures into the text the console shows. ThrowIfFailed wraps a failing HRESULT and its
// description in a ComError, and ComposeErrorText later joins a lead text, a message chosen by the
// code, and that description. The message comes from the ErrLex library, a console string or
// StandardMessage, which is also the fallback when ErrLex yields nothing. The library handle is
// the only shared state and is guarded by g_errLexLock. FormatFileTime stands apart and uses only
// the string loader.
std::u16string LoadConsoleString(UINT id) {
    BSTR text = nullptr;
    if (LoadStringBstrForLanguage(ResourceModule(), id, kConsoleLanguage, &text) != 0) return {};
    platform::Bstr owned = platform::Bstr::Attach(text);
    return owned.str();
}

HRESULT ThrowIfFailed(HRESULT hr) {
    if (SUCCEEDED(hr)) return hr;
    std::u16string description;
    platform::ComPtr<IErrorInfo> info;
    // GetErrorInfo hands over the thread's error object and clears it, so a description is not
    // picked up again by a later failure. S_FALSE means there was none.
    if (GetErrorInfo(0, info.put()) == S_OK && info) {
        platform::Bstr text;
        if (SUCCEEDED(info->GetDescription(text.put()))) description = text.str();
    }
    throw ComError(hr, std::move(description));
}

HRESULT HResultOfCurrentException() noexcept {
    try {
        // Rethrows the active exception to sort it by type; with none active this would end the
        // process, hence the call from a catch block only.
        throw;
    } catch (const ComError& e) {
        // A ComError can be built with a success code, and returning that would make the failure
        // look like success.
        return FAILED(e.Error()) ? e.Error() : E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

namespace {

constexpr char16_t kErrLexFile[] = u"ErrLex.dll";
constexpr std::size_t kMaxPath = 260;

std::mutex g_errLexLock;
HMODULE g_errLex = nullptr;

// Loads the library the first time a caller gets as far as a load that works; a
// failed load is tried again by the next caller (the folder may differ).
HMODULE ErrorTextLibrary(LPCWSTR folder) {
    std::lock_guard lock(g_errLexLock);
    // Once a handle is held, the folder argument no longer matters.
    if (g_errLex) return g_errLex;
    if (folder) {
        std::u16string dir(folder);
        const std::size_t fileLength = std::char_traits<char16_t>::length(kErrLexFile);
        if (dir.size() + fileLength + 1 <= kMaxPath) {
            // "C:\App" and "C:\App\" both lead to "C:\App\ErrLex.dll".
            if (!dir.empty() && dir.back() != u'\\' && dir.back() != u'/') dir += u'\\';
            dir += kErrLexFile;
            g_errLex = LoadLibraryExW(dir.c_str(), nullptr,
                                      LOAD_LIBRARY_AS_DATAFILE | DONT_RESOLVE_DLL_REFERENCES);
        }
    } else {
        g_errLex = LoadLibraryExW(kErrLexFile, nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | DONT_RESOLVE_DLL_REFERENCES);
    }
    return g_errLex;
}

}  // namespace

void ForgetErrorTextLibraryForTesting() {
    std::lock_guard lock(g_errLexLock);
    // The handle is cleared under the lock, so the next lookup loads the library afresh.
    if (g_errLex) FreeLibrary(std::exchange(g_errLex, nullptr));
}

DWORD InfFormatResultTMessage(DWORD id, LPWSTR buffer, DWORD size, LPCWSTR folder) {
    // Loaded before the id or the buffer is looked at, so a missing library fails even the ids
    // whose text would come from the system.
    HMODULE library = ErrorTextLibrary(folder);
    if (!library) {
        OutputDebugStringW(u"InfFormatResultTMessage() - failed to load ErrLex.dll\n");
        SetLastError(ERROR_MOD_NOT_FOUND);
        if (buffer && size) buffer[0] = 0;
        return 0;
    }
    if (!buffer || size == 0) return 0;
    buffer[0] = 0;
    // 0x810A0005 leaves 0x010A0000 under the mask and is looked up in the library; 5 leaves 0 and
    // goes to the system. Inserts are ignored because no arguments are passed for them.
    const DWORD flags =
        FORMAT_MESSAGE_IGNORE_INSERTS |
        ((id & 0x1FFF0000u) ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
    DWORD produced = FormatMessageW(flags, library, id, 0, buffer, size, nullptr);
    if (produced == 0) {
        buffer[0] = 0;
        return 0;
    }
    // "Failed.\r\n" has 9 characters: the line breaks go first (7), then the full stop (6). The
    // return value stays 9, so it is not the length of the trimmed text.
    DWORD n = produced;
    while (n > 0 && (buffer[n - 1] == u'\n' || buffer[n - 1] == u'\r')) --n;
    if (n > 0 && buffer[n - 1] == u'.') --n;
    buffer[n] = 0;
    return produced;
}

platform::Bstr GetModuleDirectory() {
    std::u16string path;
    if (FAILED(GetModuleFileNameString(ResourceModule(), path))) return platform::Bstr(u"");
    // Either separator counts, and the cut falls before the last one: "C:\App\x.dll" gives
    // "C:\App".
    auto slash = path.find_last_of(u"\\/");
    if (slash == std::u16string::npos) return platform::Bstr(u"");
    return platform::Bstr(std::u16string_view(path).substr(0, slash));
}

std::u16string StandardMessage(HRESULT hr) {
    const auto code = DWORD(hr);
    // Compared as unsigned, since a failing HRESULT is negative. The number shown counts from
    // 0x80040200, so 0x80040203 gives #3.
    if (code >= 0x80040200u && code <= 0x8004FFFFu)
        return platform::FormatW(u"IDispatch error #%d", int((code & 0xFFFFu) - 0x200u));
    std::u16string text;
    if (SUCCEEDED(FormatSystemMessage(code, text))) {
        while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
        return text;
    }
    return platform::FormatW(u"Unknown error 0x%0lX", code);
}

std::u16string ComposeErrorText(std::u16string_view lead, const ComError& error) {
    std::u16string text(lead);
    const HRESULT hr = error.Error();
    if (HRESULT_FACILITY(hr) == kErrLexFacility) {
        std::vector<char16_t> buffer(1024);
        platform::Bstr folder = GetModuleDirectory();
        // An empty folder is passed as null, which makes the loader search for the library by its
        // bare name.
        if (InfFormatResultTMessage(DWORD(hr), buffer.data(), DWORD(buffer.size()),
                                    folder.view().empty() ? nullptr : folder.get()) != 0)
            text += buffer.data();
        else
            text += StandardMessage(hr);
    } else if (hr == kNoConnection) {
        text += LoadConsoleString(IDS_NO_CONNECTION);
    } else {
        text += StandardMessage(hr);
    }
    text += error.Description();
    return text;
}

std::u16string ComposeErrorText(UINT leadId, const ComError& error) {
    return ComposeErrorText(LoadConsoleString(leadId), error);
}

platform::Bstr FormatFileTime(const FILETIME& time) {
    auto unavailable = [] { return platform::Bstr(LoadConsoleString(IDS_UNAVAILABLE)); };
    if (time.dwLowDateTime == 0 && time.dwHighDateTime == 0) return unavailable();
    // The installation writes 1 January 1970 00:00 for bases whose date it could not read
    // (content-filtering bases not updated yet): no date of any bases, so none is shown.
    constexpr ULONGLONG kNoBasesDate = 116444736000000000ULL;
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    if ((ULONGLONG(time.dwHighDateTime) << 32 | time.dwLowDateTime) == kNoBasesDate)
        return unavailable();
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&time, &st)) return unavailable();
    // The first call only asks for the length, which includes the NUL; the second fills a buffer
    // of that size. The time below is done the same way.
    int dateLength = GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, nullptr, 0);
    if (dateLength <= 0) return unavailable();
    std::vector<char16_t> date(static_cast<std::size_t>(dateLength));
    if (GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date.data(),
                       dateLength) <= 0)
        return unavailable();
    int timeLength =
        GetTimeFormatW(LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, &st, nullptr, nullptr, 0);
    if (timeLength <= 0) return unavailable();
    std::vector<char16_t> clock(static_cast<std::size_t>(timeLength));
    if (GetTimeFormatW(LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, &st, nullptr, clock.data(),
                       timeLength) <= 0)
        return unavailable();
    // Built from the pointer, so the copy stops at the NUL and the buffer's terminator does not
    // end up inside the text.
    std::u16string text(date.data());
    text += u' ';
    text += clock.data();
    return platform::Bstr(text);
}

}  // namespace console

// Code page conversions: tables for the single-byte pages, hand-written UTF-8 with
// error detection, and iconv for UTF-7.
#include "platform/codepage.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hresult.h"
#include "platform/text.h"

namespace platform {

// Converts text between UTF-16 and numbered code pages, and implements the Windows conversion
// calls on top. An alias such as CP_ACP is resolved to a real page first; then UTF-8 goes to the
// text helpers, UTF-7 to iconv and a single-byte page to lookup tables, which are built through
// iconv on first use and kept. FromCodePage and ToCodePage report failures in a Converted result,
// while MultiByteToWideChar and WideCharToMultiByte check arguments and flags and turn an error
// into SetLastError and a return of 0.
UINT ResolveCodePage(UINT cp) {
    switch (cp) {
        case CP_ACP:
        case CP_THREAD_ACP:
            return 1251;
        case CP_OEMCP:
            return 866;
        default:
            return cp;
    }
}

namespace {

// One single-byte page: byte -> UTF-16 and back. Bytes the page leaves undefined map to
// the code point of the same value (so they round-trip) and count as invalid input.
struct SingleBytePage {
    std::array<char16_t, 256> toWide{};
    std::array<bool, 256> defined{};
    std::vector<unsigned char> fromWide;  // 65536 entries, 0 = none (except for U+0000)
};

// Must name the pages listed in PageFor: one that is only listed there gets no table, and one that
// is only named here is never reached.
const char* IconvName(UINT cp) {
    switch (cp) {
        case 1251:
            return "CP1251";
        case 1252:
            return "CP1252";
        case 866:
            return "CP866";
        case 20866:
            return "KOI8-R";
        case 28595:
            return "ISO-8859-5";
        case 28591:
            return "ISO-8859-1";
        case 20127:
            return "ASCII";
        default:
            return nullptr;
    }
}

std::unique_ptr<SingleBytePage> BuildPage(UINT cp) {
    const char* name = IconvName(cp);
    if (!name) return nullptr;
    iconv_t cd = iconv_open("UTF-16LE", name);
    if (cd == iconv_t(-1)) return nullptr;
    auto page = std::make_unique<SingleBytePage>();
    page->fromWide.assign(65536, 0);
    for (int b = 255; b >= 0; --b) {
        char in = char(b);
        unsigned char outBuf[8];
        char* ip = &in;
        char* op = reinterpret_cast<char*>(outBuf);
        size_t il = 1, ol = sizeof outBuf;
        // Puts the descriptor back in its initial state, so a byte that failed can't affect the
        // next one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        char16_t w;
        // Only a byte that gives exactly one UTF-16 unit counts as defined. On page 1251 byte 0xC0
        // gives 0x10 0x04, joined low byte first to U+0410; on page 20127 byte 0x80 fails and is
        // stored as U+0080, undefined.
        if (r != size_t(-1) && sizeof outBuf - ol == 2) {
            w = char16_t(outBuf[0] | (outBuf[1] << 8));
            page->defined[b] = true;
        } else {
            w = char16_t(b);
        }
        page->toWide[b] = w;
        // Walking down lets the lowest byte win where two bytes share a character.
        page->fromWide[w] = static_cast<unsigned char>(b);
    }
    iconv_close(cd);
    return page;
}

// Each page has its own once flag, so threads that ask together wait for a single build. A null
// from BuildPage is kept as well, and the page then stays unsupported until the process ends. The
// static array owns the returned table.
const SingleBytePage* PageFor(UINT cp) {
    static constexpr UINT kPages[] = {1251, 1252, 866, 20866, 28595, 28591, 20127};
    static std::once_flag once[std::size(kPages)];
    static std::unique_ptr<SingleBytePage> pages[std::size(kPages)];
    for (std::size_t i = 0; i < std::size(kPages); ++i) {
        if (kPages[i] == cp) {
            std::call_once(once[i], [&] { pages[i] = BuildPage(cp); });
            return pages[i].get();
        }
    }
    return nullptr;
}

bool IsSupported(UINT cp) {
    return cp == CP_UTF8 || cp == CP_UTF7 || PageFor(cp) != nullptr;
}

// ---- UTF-8 ----

// Encodes; lone surrogates become U+FFFD and set *invalid.
std::string EncodeUtf8(std::u16string_view s, bool* invalid) {
    return ToUtf8(s, invalid);
}

// ---- UTF-7 through iconv, one descriptor per call ----

bool IconvAll(const char* to, const char* from, const char* in, std::size_t inLen,
              std::string* out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) return false;
    out->clear();
    char* ip = const_cast<char*>(in);
    std::size_t il = inLen;
    char buf[1024];
    bool ok = true;
    for (;;) {
        char* op = buf;
        std::size_t ol = sizeof buf;
        // iconv moves ip and lowers il as it reads, so after E2BIG the next round goes on from
        // where it stopped. Empty input, or input used up in an earlier round, takes the flush
        // form.
        std::size_t r = il ? iconv(cd, &ip, &il, &op, &ol) : iconv(cd, nullptr, nullptr, &op, &ol);
        out->append(buf, sizeof buf - ol);
        if (r == std::size_t(-1)) {
            if (errno == E2BIG) continue;
            // The input is malformed or ends inside a sequence. out keeps what was converted
            // before that point, so ToCodePage clears its text after a failure.
            ok = false;
            break;
        }
        if (il == 0) {
            // Flush the shift state (UTF-7 may still owe a closing '-').
            op = buf;
            ol = sizeof buf;
            iconv(cd, nullptr, nullptr, &op, &ol);
            out->append(buf, sizeof buf - ol);
            break;
        }
    }
    iconv_close(cd);
    return ok;
}

bool Utf7ToWide(std::string_view s, std::u16string* out) {
    std::string bytes;
    if (!IconvAll("UTF-16LE", "UTF-7", s.data(), s.size(), &bytes)) return false;
    out->resize(bytes.size() / 2);
    // Each pair is joined low byte first to match UTF-16LE: 0x10 0x04 becomes 0x0410. The unsigned
    // char casts keep bytes from 0x80 up from sign-extending into the high half.
    for (std::size_t i = 0; i < out->size(); ++i)
        (*out)[i] = char16_t((unsigned char)bytes[2 * i] | ((unsigned char)bytes[2 * i + 1] << 8));
    return true;
}

bool WideToUtf7(std::u16string_view s, std::string* out) {
    std::string bytes(s.size() * 2, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) {
        bytes[2 * i] = char(s[i] & 0xFF);
        bytes[2 * i + 1] = char(s[i] >> 8);
    }
    return IconvAll("UTF-7", "UTF-16LE", bytes.data(), bytes.size(), out);
}

}  // namespace

Converted<std::u16string> FromCodePage(std::string_view s, UINT cp, Conversion mode) {
    Converted<std::u16string> r;
    cp = ResolveCodePage(cp);
    bool invalid = false;
    if (cp == CP_UTF8) {
        r.text = DecodeUtf8(s, &invalid);
    } else if (cp == CP_UTF7) {
        // UTF-7 has no replacement path: input that iconv rejects fails in both modes, and lossy
        // is left untouched.
        if (!Utf7ToWide(s, &r.text)) {
            r.text.clear();
            r.error = ERROR_NO_UNICODE_TRANSLATION;
            return r;
        }
    } else if (const SingleBytePage* page = PageFor(cp)) {
        r.text.resize(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            unsigned char b = static_cast<unsigned char>(s[i]);
            r.text[i] = page->toWide[b];
            if (!page->defined[b]) invalid = true;
        }
    } else {
        r.error = ERROR_INVALID_PARAMETER;
        return r;
    }
    // Set before the mode is looked at, so a strict failure has empty text, an error and lossy
    // set, while kReplace keeps the text and reports the damage through lossy alone.
    r.lossy = invalid;
    if (invalid && mode == Conversion::kStrict) {
        r.text.clear();
        r.error = ERROR_NO_UNICODE_TRANSLATION;
    }
    return r;
}

namespace {

// Single-byte encoding with an explicit default character.
std::string EncodeSingleByte(const SingleBytePage& page, std::u16string_view s, char dflt,
                             bool* usedDefault) {
    std::string out(s.size(), '\0');
    std::size_t o = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t w = s[i];
        unsigned char b = page.fromWide[w];
        // Entry 0 means no byte for this character, except for U+0000, which really is byte 0;
        // without the second test an embedded null would turn into the default.
        if (b == 0 && w != 0) {
            *usedDefault = true;
            // A surrogate pair stands for one character, so it gets one default.
            if (w >= 0xD800 && w <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
                s[i + 1] <= 0xDFFF)
                ++i;
            out[o++] = dflt;
        } else {
            out[o++] = static_cast<char>(b);
        }
    }
    // Skipped low surrogates leave the output shorter than the input: 'A', a surrogate pair and
    // 'B' are 4 units but give "A?B", so o is 3.
    out.resize(o);
    return out;
}

}  // namespace

Converted<std::string> ToCodePage(std::u16string_view s, UINT cp, Conversion mode) {
    Converted<std::string> r;
    cp = ResolveCodePage(cp);
    bool replaced = false;
    if (cp == CP_UTF8) {
        r.text = EncodeUtf8(s, &replaced);
    } else if (cp == CP_UTF7) {
        if (!WideToUtf7(s, &r.text)) {
            r.text.clear();
            r.error = ERROR_NO_UNICODE_TRANSLATION;
            return r;
        }
    } else if (const SingleBytePage* page = PageFor(cp)) {
        r.text = EncodeSingleByte(*page, s, '?', &replaced);
    } else {
        r.error = ERROR_INVALID_PARAMETER;
        return r;
    }
    r.lossy = replaced;
    if (replaced && mode == Conversion::kStrict) {
        r.text.clear();
        r.error = ERROR_NO_UNICODE_TRANSLATION;
    }
    return r;
}

}  // namespace platform

using namespace platform;

// Must stay equal to what ResolveCodePage gives for CP_ACP, or a caller that passes this number
// gets a different page from one that passes the alias. GetOEMCP is tied to CP_OEMCP in the same
// way.
UINT GetACP() {
    return 1251;
}
UINT GetOEMCP() {
    return 866;
}
BOOL IsValidCodePage(UINT cp) {
    return cp != CP_ACP && cp != CP_OEMCP && cp != CP_THREAD_ACP && IsSupported(cp);
}

namespace {

int FailConversion(DWORD err) {
    SetLastError(err);
    return 0;
}

// A size of 0 asks for the length and leaves dst alone. A result that doesn't fit fails before
// anything is copied. No terminator is added: "abc" passed with length -1 needs 4 units because
// its null was converted too, while with length 3 it needs 3 and ends without one.
template <class Ch>
int CopyResult(const std::basic_string<Ch>& text, Ch* dst, int cchDst) {
    if (text.size() > std::size_t(0x7FFFFFFF)) return FailConversion(ERROR_INVALID_PARAMETER);
    const int need = int(text.size());
    if (cchDst == 0) return need;
    if (need > cchDst) return FailConversion(ERROR_INSUFFICIENT_BUFFER);
    text.copy(dst, text.size());
    return need;
}

}  // namespace

int MultiByteToWideChar(UINT cp, DWORD flags, LPCSTR src, int cbSrc, LPWSTR dst, int cchDst) {
    if (!src || cbSrc == 0 || cbSrc < -1 || cchDst < 0 || (cchDst > 0 && !dst))
        return FailConversion(ERROR_INVALID_PARAMETER);
    const UINT real = ResolveCodePage(cp);
    if (!IsSupported(real)) return FailConversion(ERROR_INVALID_PARAMETER);
    if (real == CP_UTF7 && flags != 0) return FailConversion(ERROR_INVALID_FLAGS);
    if (real == CP_UTF8 && (flags & ~MB_ERR_INVALID_CHARS))
        return FailConversion(ERROR_INVALID_FLAGS);
    if (flags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS | 0x2 /*MB_COMPOSITE*/ | 0x4))
        return FailConversion(ERROR_INVALID_FLAGS);
    // -1 means null-terminated, and the + 1 makes the terminator part of the input and so of the
    // returned count.
    std::string_view in = cbSrc == -1
                              ? std::string_view(src, std::char_traits<char>::length(src) + 1)
                              : std::string_view(src, std::size_t(cbSrc));
    Converted<std::u16string> r = FromCodePage(
        in, real, (flags & MB_ERR_INVALID_CHARS) ? Conversion::kStrict : Conversion::kReplace);
    if (!r.ok()) return FailConversion(r.error);
    return CopyResult(r.text, dst, cchDst);
}

int WideCharToMultiByte(UINT cp, DWORD flags, LPCWSTR src, int cchSrc, LPSTR dst, int cbDst,
                        LPCSTR defaultChar, BOOL* usedDefault) {
    if (!src || cchSrc == 0 || cchSrc < -1 || cbDst < 0 || (cbDst > 0 && !dst))
        return FailConversion(ERROR_INVALID_PARAMETER);
    const UINT real = ResolveCodePage(cp);
    if (!IsSupported(real)) return FailConversion(ERROR_INVALID_PARAMETER);
    std::u16string_view in =
        cchSrc == -1 ? std::u16string_view(src, std::char_traits<char16_t>::length(src) + 1)
                     : std::u16string_view(src, std::size_t(cchSrc));
    std::string out;
    if (real == CP_UTF8 || real == CP_UTF7) {
        if (defaultChar || usedDefault) return FailConversion(ERROR_INVALID_PARAMETER);
        if (real == CP_UTF7 && flags != 0) return FailConversion(ERROR_INVALID_FLAGS);
        if (real == CP_UTF8 && (flags & ~WC_ERR_INVALID_CHARS))
            return FailConversion(ERROR_INVALID_FLAGS);
        Converted<std::string> r = ToCodePage(
            in, real, (flags & WC_ERR_INVALID_CHARS) ? Conversion::kStrict : Conversion::kReplace);
        if (!r.ok()) return FailConversion(r.error);
        out = std::move(r.text);
    } else {
        if (flags & ~(WC_COMPOSITECHECK | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS | 0x10 | 0x20))
            return FailConversion(ERROR_INVALID_FLAGS);
        bool used = false;
        // PageFor can't give null here: IsSupported accepted the page, and the two pages without a
        // table took the other branch. Only the first byte of defaultChar is used.
        out = EncodeSingleByte(*PageFor(real), in, defaultChar ? defaultChar[0] : '?', &used);
        // Written before CopyResult, so a size query or a buffer that is too small still reports
        // it.
        if (usedDefault) *usedDefault = used ? TRUE : FALSE;
    }
    return CopyResult(out, dst, cbDst);
}

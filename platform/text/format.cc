// The formatting engine behind FormatW/FormatA and the platform's buffer forms. One
// template serves both text widths; only the meaning of %s/%S and %c/%C flips.
#include "platform/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "platform/codepage.h"

namespace {

// Expands printf-style formats into strings of either text width, then copies them into caller
// buffers. Format reads one specification at a time into a Spec, takes the matching argument and
// hands it to EmitInteger, EmitFloat or EmitText, which all finish in EmitField for sign, prefix
// and padding. Text arguments of the other width pass through the code page conversions on the
// way. The buffer functions build the whole string first and differ only in how they cut it, end
// it and report a text that is too long.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    // -1 means none was given, which is not the same as 0: "%.0d" of 0 prints no digits, while
    // "%d" prints 0.
    int precision = -1;
    // For integers kL32 means 32 bits, so "%ld" takes an int from the list whatever size long has
    // on the host. For text, kL32 and kWide both mean a char16_t argument.
    enum Len { kNone, kHH, kH, kL32, kL64, kSize, kWide, kNarrow } len = kNone;
};

template <class Ch>
void Pad(std::basic_string<Ch>& out, int n, Ch c) {
    if (n > 0) out.append(std::size_t(n), c);
}

// Appends an ASCII run into either width.
template <class Ch>
void AppendAscii(std::basic_string<Ch>& out, std::string_view s) {
    for (char c : s) out.push_back(Ch(static_cast<unsigned char>(c)));
}

// The prefix is kept apart from the body so that zeros can go between them. With prefix "-" and
// body "42", "%5d" gives two spaces and -42, "%05d" gives -0042, and "%-5d" gives -42 and two
// spaces. Left is tested first, so '-' overrides '0'.
template <class Ch>
void EmitField(std::basic_string<Ch>& out, const Spec& sp, std::string_view prefix,
               std::basic_string_view<Ch> body, bool zeroPadAllowed) {
    const int len = int(prefix.size() + body.size());
    const int pad = sp.width > len ? sp.width - len : 0;
    if (sp.left) {
        AppendAscii(out, prefix);
        out.append(body);
        Pad(out, pad, Ch(' '));
    } else if (sp.zero && zeroPadAllowed) {
        AppendAscii(out, prefix);
        Pad(out, pad, Ch('0'));
        out.append(body);
    } else {
        Pad(out, pad, Ch(' '));
        AppendAscii(out, prefix);
        out.append(body);
    }
}

template <class Ch>
void EmitInteger(std::basic_string<Ch>& out, const Spec& sp, char conv, bool negative,
                 std::uint64_t magnitude) {
    char digits[72];
    int base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
    auto r = std::to_chars(digits, digits + sizeof digits, magnitude, base);
    std::string body(digits, r.ptr);
    if (conv == 'X')
        for (char& c : body) c = char(c >= 'a' && c <= 'f' ? c - 32 : c);
    if (sp.precision == 0 && magnitude == 0) body.clear();
    if (sp.precision > int(body.size()))
        body.insert(0, std::size_t(sp.precision - body.size()), '0');
    std::string prefix;
    if (negative)
        prefix = "-";
    else if (sp.plus && (conv == 'd' || conv == 'i'))
        prefix = "+";
    else if (sp.space && (conv == 'd' || conv == 'i'))
        prefix = " ";
    // Runs after the precision zeros, so octal gets its leading 0 only where precision hasn't
    // supplied one: "%#o" of 8 gives 010, and "%#.4o" gives 0010. A value of zero gets no prefix
    // at all.
    if (sp.alt && magnitude != 0) {
        if (conv == 'x')
            prefix += "0x";
        else if (conv == 'X')
            prefix += "0X";
        else if (conv == 'o' && (body.empty() || body[0] != '0'))
            body.insert(0, "0");
    }
    std::basic_string<Ch> wide;
    AppendAscii(wide, body);
    // An explicit precision turns the '0' flag off: "%08.3d" of 5 gives five spaces and 005.
    EmitField<Ch>(out, sp, prefix, wide, sp.precision < 0);
}

template <class Ch>
void EmitFloat(std::basic_string<Ch>& out, const Spec& sp, char conv, double v) {
    const bool upper = conv >= 'A' && conv <= 'Z';
    const char lower = char(upper ? conv + 32 : conv);
    std::chars_format f = lower == 'f'   ? std::chars_format::fixed
                          : lower == 'e' ? std::chars_format::scientific
                          : lower == 'a' ? std::chars_format::hex
                                         : std::chars_format::general;
    // signbit rather than v < 0, so that -0.0 keeps its sign and "%f" prints it as -0.000000.
    const bool negative = std::signbit(v);
    const double mag = negative ? -v : v;
    char buf[400];
    std::to_chars_result r;
    // Hex without a precision gets the shortest form that is still exact. The other forms fall
    // back to a precision of 6, so "%f" of 1.5 gives 1.500000.
    if (lower == 'a' && sp.precision < 0)
        r = std::to_chars(buf, buf + sizeof buf, mag, f);
    else
        r = std::to_chars(buf, buf + sizeof buf, mag, f, sp.precision < 0 ? 6 : sp.precision);
    // Text that doesn't fit in buf comes out as "?". The largest double has 309 digits before the
    // point, so "%f" without a precision fits.
    std::string body = r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("?");
    if (lower == 'a') body.insert(0, "0x");
    if (upper)
        for (char& c : body) c = char(c >= 'a' && c <= 'z' ? c - 32 : c);
    std::string prefix = negative ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    // Infinity and NaN minus themselves give NaN, which doesn't equal 0, so they are padded with
    // spaces even when '0' is set.
    const bool finite = mag - mag == 0;
    std::basic_string<Ch> wide;
    AppendAscii(wide, body);
    EmitField<Ch>(out, sp, prefix, wide, finite);
}

// Text of the other width, through the "ANSI" page as the platform does.
std::u16string Widen(std::string_view s) {
    return platform::FromCodePage(s, CP_ACP).text;
}
std::string Narrow(std::u16string_view s) {
    return platform::ToCodePage(s, CP_ACP).text;
}

// For text the precision is a maximum: "%5.2s" of abc gives three spaces and ab. The '0' flag has
// no effect, as zero padding isn't allowed here.
template <class Ch>
void EmitText(std::basic_string<Ch>& out, const Spec& sp, std::basic_string_view<Ch> text) {
    if (sp.precision >= 0 && std::size_t(sp.precision) < text.size())
        text = text.substr(0, std::size_t(sp.precision));
    EmitField<Ch>(out, sp, "", text, false);
}

// Walks the format once, copying plain text and reading each specification in the fixed order
// flags, width, precision, length, conversion. The arguments carry no types, so each conversion
// must take exactly what the caller passed, or the later ones go wrong too. A null format gives an
// empty string.
template <class Ch>
std::basic_string<Ch> Format(const Ch* fmt, va_list apIn) {
    using Str = std::basic_string<Ch>;
    constexpr bool kWideFormat = std::is_same_v<Ch, char16_t>;
    Str out;
    if (!fmt) return out;
    va_list ap;
    // Works on a copy, so the caller's list isn't moved on. Both ways out of the loop reach the
    // va_end below, and the null return comes before the copy.
    va_copy(ap, apIn);
    const Ch* p = fmt;
    while (*p) {
        if (*p != Ch('%')) {
            out.push_back(*p++);
            continue;
        }
        const Ch* start = p++;
        if (*p == Ch('%')) {
            out.push_back(Ch('%'));
            ++p;
            continue;
        }
        Spec sp;
        // A leading 0 is taken here as a flag and not as part of the width: "%08d" sets zero, then
        // reads width 8.
        for (;; ++p) {
            if (*p == Ch('-'))
                sp.left = true;
            else if (*p == Ch('+'))
                sp.plus = true;
            else if (*p == Ch(' '))
                sp.space = true;
            else if (*p == Ch('#'))
                sp.alt = true;
            else if (*p == Ch('0'))
                sp.zero = true;
            else
                break;
        }
        if (*p == Ch('*')) {
            sp.width = va_arg(ap, int);
            if (sp.width < 0) {
                sp.left = true;
                sp.width = -sp.width;
            }
            ++p;
        } else {
            // Stops adding digits once the width reaches 100000, which keeps the int from
            // overflowing, and skips the rest: 1234567 becomes 123456.
            while (*p >= Ch('0') && *p <= Ch('9') && sp.width < 100000)
                sp.width = sp.width * 10 + int(*p++ - Ch('0'));
            while (*p >= Ch('0') && *p <= Ch('9')) ++p;
        }
        if (*p == Ch('.')) {
            ++p;
            // A lone '.' counts as precision 0, while a negative value from '*' counts as none
            // given.
            sp.precision = 0;
            if (*p == Ch('*')) {
                sp.precision = va_arg(ap, int);
                if (sp.precision < 0) sp.precision = -1;
                ++p;
            } else {
                while (*p >= Ch('0') && *p <= Ch('9') && sp.precision < 100000)
                    sp.precision = sp.precision * 10 + int(*p++ - Ch('0'));
                while (*p >= Ch('0') && *p <= Ch('9')) ++p;
            }
        }
        if (*p == Ch('h')) {
            ++p;
            if (*p == Ch('h'))
                ++p, sp.len = Spec::kHH;
            else
                sp.len = Spec::kH;
        } else if (*p == Ch('l')) {
            ++p;
            if (*p == Ch('l'))
                ++p, sp.len = Spec::kL64;
            else
                sp.len = Spec::kL32;
        } else if (*p == Ch('w')) {
            ++p, sp.len = Spec::kWide;
        } else if (*p == Ch('L') || *p == Ch('q')) {
            ++p, sp.len = Spec::kL64;
        } else if (*p == Ch('j')) {
            ++p, sp.len = Spec::kL64;
        } else if (*p == Ch('z') || *p == Ch('t')) {
            ++p, sp.len = Spec::kSize;
        } else if (*p == Ch('I')) {
            // The tests stop at the first mismatch, so a format ending after 'I' is never read
            // past its terminator. A plain 'I' means pointer size.
            if (p[1] == Ch('6') && p[2] == Ch('4'))
                p += 3, sp.len = Spec::kL64;
            else if (p[1] == Ch('3') && p[2] == Ch('2'))
                p += 3, sp.len = Spec::kL32;
            else
                ++p, sp.len = Spec::kSize;
        }
        const Ch conv = *p;
        // The format ended inside a specification, which is copied as written: "50%" comes out
        // unchanged.
        if (!conv) {
            out.append(start, p);
            break;
        }
        ++p;
        switch (conv) {
            case Ch('d'):
            case Ch('i'): {
                std::int64_t v;
                switch (sp.len) {
                    case Spec::kHH:
                        // Variadic calls widen small types to int, so the value is taken as int
                        // and cut back: "%hhd" of 300 gives 44.
                        v = static_cast<signed char>(va_arg(ap, int));
                        break;
                    case Spec::kH:
                        v = static_cast<short>(va_arg(ap, int));
                        break;
                    case Spec::kL64:
                        v = va_arg(ap, long long);
                        break;
                    case Spec::kSize:
                        v = static_cast<std::int64_t>(va_arg(ap, std::ptrdiff_t));
                        break;
                    default:
                        v = va_arg(ap, int);
                        break;
                }
                const bool neg = v < 0;
                // Negated as unsigned, because the lowest int64_t has no positive counterpart: its
                // bits inverted plus 1 give 2^63. For -5 the same steps give 5.
                const std::uint64_t mag = neg ? ~std::uint64_t(v) + 1 : std::uint64_t(v);
                EmitInteger(out, sp, 'd', neg, mag);
                break;
            }
            case Ch('u'):
            case Ch('x'):
            case Ch('X'):
            case Ch('o'): {
                std::uint64_t v;
                switch (sp.len) {
                    case Spec::kHH:
                        v = static_cast<unsigned char>(va_arg(ap, unsigned));
                        break;
                    case Spec::kH:
                        v = static_cast<unsigned short>(va_arg(ap, unsigned));
                        break;
                    case Spec::kL64:
                        v = va_arg(ap, unsigned long long);
                        break;
                    case Spec::kSize:
                        v = va_arg(ap, std::size_t);
                        break;
                    default:
                        v = va_arg(ap, unsigned);
                        break;
                }
                EmitInteger(out, sp, char(conv), false, v);
                break;
            }
            case Ch('p'): {
                const void* v = va_arg(ap, void*);
                Spec ps = sp;
                // Two digits per byte, so a null pointer prints as 16 zeros where pointers have 8
                // bytes. Clearing alt keeps "0X" out.
                ps.precision = int(sizeof(void*) * 2);
                ps.alt = false;
                EmitInteger(out, ps, 'X', false,
                            std::uint64_t(reinterpret_cast<std::uintptr_t>(v)));
                break;
            }
            case Ch('e'):
            case Ch('E'):
            case Ch('f'):
            case Ch('F'):
            case Ch('g'):
            case Ch('G'):
            case Ch('a'):
            case Ch('A'):
                EmitFloat(out, sp, char(conv == Ch('F') ? 'f' : char(conv)), va_arg(ap, double));
                break;
            case Ch('s'):
            case Ch('S'):
            case Ch('Z'): {
                // Which width the argument has: the length modifier wins, else the
                // case of the conversion relative to the format's own width.
                bool argWide;
                if (sp.len == Spec::kL32 || sp.len == Spec::kWide)
                    argWide = true;
                else if (sp.len == Spec::kH)
                    argWide = false;
                else
                    argWide = (conv == Ch('s')) == kWideFormat;
                // Overrides the length modifier too: "%lZ" still takes a char string.
                if (conv == Ch('Z')) argWide = false;
                const void* arg = va_arg(ap, const void*);
                Str text;
                if (!arg) {
                    AppendAscii(text, "(null)");
                } else if (argWide) {
                    const auto* w = static_cast<const char16_t*>(arg);
                    std::u16string_view wv(w);
                    // Cut before the conversion, so only the kept characters are converted.
                    // EmitText applies the limit again, which then changes nothing, since Narrow
                    // gives at most one byte per unit.
                    if (sp.precision >= 0 && std::size_t(sp.precision) < wv.size())
                        wv = wv.substr(0, std::size_t(sp.precision));
                    if constexpr (kWideFormat)
                        text.assign(wv);
                    else
                        text = Narrow(wv);
                } else {
                    const auto* n = static_cast<const char*>(arg);
                    std::string_view nv(n);
                    if (sp.precision >= 0 && std::size_t(sp.precision) < nv.size())
                        nv = nv.substr(0, std::size_t(sp.precision));
                    if constexpr (kWideFormat)
                        text = Widen(nv);
                    else
                        text.assign(nv);
                }
                EmitText<Ch>(out, sp, text);
                break;
            }
            case Ch('c'):
            case Ch('C'): {
                bool argWide;
                if (sp.len == Spec::kL32 || sp.len == Spec::kWide)
                    argWide = true;
                else if (sp.len == Spec::kH)
                    argWide = false;
                else
                    argWide = (conv == Ch('c')) == kWideFormat;
                const int v = va_arg(ap, int);
                Str text;
                if (argWide) {
                    const char16_t w = char16_t(v);
                    if constexpr (kWideFormat)
                        text.push_back(w);
                    else
                        text = Narrow(std::u16string_view(&w, 1));
                } else {
                    const char n = char(v);
                    if constexpr (kWideFormat)
                        text = Widen(std::string_view(&n, 1));
                    else
                        text.push_back(n);
                }
                // A single character ignores precision; without this reset "%.0c" would print
                // nothing.
                Spec cs = sp;
                cs.precision = -1;
                EmitText<Ch>(out, cs, text);
                break;
            }
            case Ch('n'):
                // Writing through a caller's pointer from a format string is the classic
                // format-string attack; the argument is taken and ignored.
                (void)va_arg(ap, void*);
                break;
            // Copied from the '%' to the letter, so "%y" stays visible. No argument is taken for
            // the letter itself.
            default:
                out.append(start, p);
                break;
        }
    }
    va_end(ap);
    return out;
}

// Three results, shown with count 3: "ab" is stored with a terminator and returns 2; "abc" fills
// the buffer, gets no terminator and returns 3; "abcd" stores abc without a terminator and returns
// -1. A caller has a terminator only when the return is at least 0 and below count.
template <class Ch>
int CopySnprintf(Ch* buf, std::size_t count, const std::basic_string<Ch>& text) {
    if (!buf && count) return -1;
    if (text.size() <= count) {
        text.copy(buf, text.size());
        if (text.size() < count) buf[text.size()] = 0;
        return int(text.size());
    }
    text.copy(buf, count);
    return -1;
}

// Takes no size, so the buffer must hold the text and its terminator, up to kWsprintfLimit units
// in total. Longer text is cut without an error, and the return is the cut length.
template <class Ch>
int CopyWsprintf(Ch* buf, const std::basic_string<Ch>& text) {
    if (!buf) return 0;
    const std::size_t n = text.size() < std::size_t(kWsprintfLimit - 1)
                              ? text.size()
                              : std::size_t(kWsprintfLimit - 1);
    text.copy(buf, n);
    buf[n] = 0;
    return int(n);
}

}  // namespace

namespace platform {

std::u16string FormatWV(const WCHAR* fmt, va_list ap) {
    return Format<char16_t>(fmt, ap);
}
std::u16string FormatW(const WCHAR* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::u16string r = Format<char16_t>(fmt, ap);
    va_end(ap);
    return r;
}
std::string FormatAV(const char* fmt, va_list ap) {
    return Format<char>(fmt, ap);
}
std::string FormatA(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string r = Format<char>(fmt, ap);
    va_end(ap);
    return r;
}

}  // namespace platform

int wvsprintfW(LPWSTR buf, LPCWSTR fmt, va_list ap) {
    return CopyWsprintf(buf, Format<char16_t>(fmt, ap));
}
int wsprintfW(LPWSTR buf, LPCWSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = wvsprintfW(buf, fmt, ap);
    va_end(ap);
    return r;
}
int wvsprintfA(LPSTR buf, LPCSTR fmt, va_list ap) {
    return CopyWsprintf(buf, Format<char>(fmt, ap));
}
int wsprintfA(LPSTR buf, LPCSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = wvsprintfA(buf, fmt, ap);
    va_end(ap);
    return r;
}

// The text is complete before buf is written, so a string argument may point into buf.
int _vsnwprintf(LPWSTR buf, std::size_t count, LPCWSTR fmt, va_list ap) {
    return CopySnprintf(buf, count, Format<char16_t>(fmt, ap));
}
int _snwprintf(LPWSTR buf, std::size_t count, LPCWSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = _vsnwprintf(buf, count, fmt, ap);
    va_end(ap);
    return r;
}
int _vsnprintf(LPSTR buf, std::size_t count, LPCSTR fmt, va_list ap) {
    return CopySnprintf(buf, count, Format<char>(fmt, ap));
}
int _snprintf(LPSTR buf, std::size_t count, LPCSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = _vsnprintf(buf, count, fmt, ap);
    va_end(ap);
    return r;
}

// All or nothing: text that doesn't fit with its terminator leaves an empty string and returns -1.
// "abc" needs count 4; with 3 it fails.
int vswprintf_s(LPWSTR buf, std::size_t count, LPCWSTR fmt, va_list ap) {
    if (!buf || count == 0) return -1;
    std::u16string text = Format<char16_t>(fmt, ap);
    // Format turns a null format into an empty string, so fmt is tested by itself to make it an
    // error.
    if (!fmt || text.size() + 1 > count) {
        buf[0] = 0;
        return -1;
    }
    text.copy(buf, text.size());
    buf[text.size()] = 0;
    return int(text.size());
}
int swprintf_s(LPWSTR buf, std::size_t count, LPCWSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vswprintf_s(buf, count, fmt, ap);
    va_end(ap);
    return r;
}

// Cuts like _vsnwprintf but ends the string whenever there is a buffer: "abcd" with count 3 stores
// ab and a terminator and returns -1. An exact fit is cut as well, since the terminator needs a
// place.
int vswprintf(LPWSTR buf, std::size_t count, LPCWSTR fmt, va_list ap) {
    std::u16string text = Format<char16_t>(fmt, ap);
    if (!buf || count == 0) return -1;
    const bool fits = text.size() < count;
    const std::size_t n = fits ? text.size() : count - 1;
    text.copy(buf, n);
    buf[n] = 0;
    return fits ? int(n) : -1;
}
int swprintf(LPWSTR buf, std::size_t count, LPCWSTR fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vswprintf(buf, count, fmt, ap);
    va_end(ap);
    return r;
}

// The log line format: Log::Formatter::FormatLogRecord and FormatSourceText, and the
// argument conversions. Every append is bounded by kMaxLineChars, so an oversized
// argument or template is cut, never written past the output buffer.
#include "logging/logformat.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/codepage.h"
#include "platform/guid.h"
#include "platform/wintime.h"

namespace logclient {
namespace {

constexpr WCHAR kBadCast[] = u"Log::EvtArgBadCast - unknown type";
constexpr WCHAR kEmptyParam[] = u"<empty param>";
// Slots of the descriptor array as this code reads it: 8 holds the template for format type 0, 10
// to 19 hold the templates picked by format type bit, and the argument names start at 20 and end
// with a null.
constexpr int kDescriptorDefault = 8;
constexpr int kDescriptorTemplates = 10;
constexpr int kDescriptorNames = 20;
constexpr int kColumnWidth = 25;
constexpr std::size_t kMaxNamePart = 256;

// Appends into the formatter's output buffer, never past kMaxLineChars.
class LineWriter {
public:
    // Works directly on the formatter's output and length, so the formatter must outlive the
    // writer and its length must already be reset to 0.
    explicit LineWriter(Log::Formatter* f) : m_formatter(f) {}
    void Append(const WCHAR* s, std::size_t n) {
        // Relies on length never exceeding kMaxLineChars; a larger length would wrap this unsigned
        // subtraction and defeat the bound. Each appending method stops at that limit, which keeps
        // the rule.
        std::size_t room = kMaxLineChars - m_formatter->length;
        if (n > room) n = room;
        std::memcpy(m_formatter->output + m_formatter->length, s, n * sizeof(WCHAR));
        m_formatter->length += DWORD(n);
    }
    void Append(const WCHAR* s) {
        if (s) Append(s, std::char_traits<char16_t>::length(s));
    }
    void Append(WCHAR c) { Append(&c, 1); }
    // An argument comes from outside (an attachment name, a peer's text): a line end
    // or a TAB in it would let it forge columns or whole lines, so control characters
    // become '?'. Every other character is kept as it is.
    void AppendArgument(const WCHAR* s, std::size_t n) {
        std::size_t room = kMaxLineChars - m_formatter->length;
        if (n > room) n = room;
        WCHAR* out = m_formatter->output + m_formatter->length;
        for (std::size_t i = 0; i < n; ++i) out[i] = IsControl(s[i]) ? u'?' : s[i];
        m_formatter->length += DWORD(n);
    }
    // Widens char by char without a code page, so only 7-bit text belongs here; the callers pass
    // digits, punctuation and tabs.
    void AppendAscii(const char* s) {
        while (*s && m_formatter->length < kMaxLineChars)
            m_formatter->output[m_formatter->length++] = WCHAR(*s++);
    }
    // Left-aligned in a column of kColumnWidth characters, then a TAB.
    void AppendColumn(const WCHAR* s) {
        // A null text becomes 25 spaces. A 7-character text gets 18 spaces, while one of 25 or
        // more gets none and is not shortened to the column, so only the TAB separates it from the
        // next column.
        std::size_t n = s ? std::char_traits<char16_t>::length(s) : 0;
        Append(s, n);
        for (std::size_t i = n; i < std::size_t(kColumnWidth); ++i) Append(u' ');
        Append(u'\t');
    }
    // Writes at index length, which can be kMaxLineChars itself, so the output buffer needs room
    // for one character more than that limit.
    void Terminate() { m_formatter->output[m_formatter->length] = 0; }

private:
    static bool IsControl(WCHAR c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
    Log::Formatter* m_formatter;
};

// Writes exactly two characters and no terminator. Higher digits are dropped by the modulo, which
// is why the caller splits a year in two: 1999 goes in as 19 and 99.
void AppendTwoDigits(char* out, unsigned v) {
    out[0] = char('0' + (v / 10) % 10);
    out[1] = char('0' + v % 10);
}

// Decides where a placeholder name in a template ends: ASCII letters, digits, underscore and the
// Cyrillic block continue it, and the first other character is literal text again.
bool IsNameChar(WCHAR c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'_' || (c >= 0x0400 && c <= 0x04FF);
}

// Lower-cases ASCII and basic Cyrillic without consulting the locale, so matching is the same on
// every system. U+0410 to U+042F lie 32 below their small letters, U+0400 to U+040F lie 80 below:
// U+0401 becomes U+0451. Other characters compare exactly.
WCHAR Fold(WCHAR c) {
    if (c >= u'A' && c <= u'Z') return WCHAR(c + 32);
    if (c >= 0x0410 && c <= 0x042F) return WCHAR(c + 32);
    if (c >= 0x0400 && c <= 0x040F) return WCHAR(c + 80);
    return c;
}

// True when `name` (n characters) is the beginning of argName, without regard to case.
bool NameMatches(const WCHAR* name, std::size_t n, const WCHAR* argName) {
    // With n of 0 this would match every name, so the caller tests for an empty placeholder first.
    // The test for 0 in argName stops the loop when the argument's name is shorter than the
    // placeholder.
    for (std::size_t i = 0; i < n; ++i) {
        if (argName[i] == 0 || Fold(argName[i]) != Fold(name[i])) return false;
    }
    return true;
}

const WCHAR* TemplateFor(const WCHAR* const* descriptor, DWORD formatType) {
    if (!descriptor) return nullptr;
    if (formatType == 0) return descriptor[kDescriptorDefault];
    // The highest set bit selects the template: format type 4 gives bit 2 and slot 12, and 6 gives
    // the same slot. Zero has to be handled before this, because __builtin_clz is undefined for
    // it.
    int bit = 31 - __builtin_clz(formatType);
    // Only ten template slots exist; a wider format type (the forwarding sinks' all-bits
    // mask) has none rather than reading beyond the table.
    if (bit > 9) return nullptr;
    return descriptor[kDescriptorTemplates + bit];
}

BSTR MakeFileTimeText(const FILETIME& ft) {
    SYSTEMTIME st;
    // A time that cannot be converted yields null, which the line later shows like an argument
    // without text. No time zone is applied, so the text stays in UTC.
    if (!FileTimeToSystemTime(&ft, &st)) return nullptr;
    WCHAR buf[kMaxFileTimeArgChars + 1] = {};
    int n = GetDateFormatW(LOCALE_SYSTEM_DEFAULT, DATE_SHORTDATE, &st, nullptr, buf,
                           int(kMaxFileTimeArgChars));
    if (n <= 0) return nullptr;
    // The returned count includes the terminator. A 10-character date returns 11, so used is 10;
    // the space makes it 11, and the time is then offered 90 characters, terminator included.
    // Eight characters of time bring used to 19.
    int used = n - 1;
    if (used < int(kMaxFileTimeArgChars)) buf[used++] = u' ';
    if (used < int(kMaxFileTimeArgChars)) {
        int m = GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, TIME_FORCE24HOURFORMAT, &st, u"HH:mm:ss",
                               buf + used, int(kMaxFileTimeArgChars) - used + 1);
        if (m > 0) used += m - 1;
    }
    return SysAllocStringLen(buf, UINT(used));
}

}  // namespace

// Returns the same string that arg.text holds, so a caller must not free it. When no text could be
// made, null is stored, which looks like "not made yet", and the next call tries the conversion
// again.
BSTR ArgumentText(Log::EventArg& arg) {
    if (arg.text) return arg.text;
    BSTR made = nullptr;
    switch (arg.dwType) {
        case 1:
        case 3: {
            std::int32_t v;
            // The raw value bytes are copied into a typed variable instead of being read through a
            // cast pointer, so neither alignment nor aliasing matters; the other cases do the
            // same.
            std::memcpy(&v, arg.value, sizeof v);
            // Enough for the longest value, "-2147483648", which takes 12 bytes with its
            // terminator.
            char buf[16];
            std::snprintf(buf, sizeof buf, "%d", v);
            std::u16string w(buf, buf + std::strlen(buf));
            made = SysAllocString(w.c_str());
            break;
        }
        case 2:
        case 4: {
            std::uint32_t v;
            std::memcpy(&v, arg.value, sizeof v);
            char buf[16];
            std::snprintf(buf, sizeof buf, "%u", v);
            std::u16string w(buf, buf + std::strlen(buf));
            made = SysAllocString(w.c_str());
            break;
        }
        case 5:
        case 6:
        case 7:
        case 8: {
            const WCHAR* s;
            std::memcpy(&s, arg.value, sizeof s);
            // A null string pointer leaves the text null instead of empty, and FormatLogRecord
            // then prints the empty-parameter mark if no template applies.
            if (s) made = SysAllocString(s);
            break;
        }
        case 9: {
            FILETIME ft;
            std::memcpy(&ft, arg.value, sizeof ft);
            made = MakeFileTimeText(ft);
            break;
        }
        case 10: {
            GUID g;
            std::memcpy(&g, arg.value, sizeof g);
            made = SysAllocString(platform::GuidToBracedUpper(g).c_str());
            break;
        }
        default:
            made = SysAllocString(kBadCast);
            break;
    }
    arg.text = made;
    return made;
}

}  // namespace logclient

namespace Log {

BSTR Formatter::FormatSourceText(EventReportingContext* context) {
    if (!context) return nullptr;
    // The text is built once per context and reused by later calls for the same event. Without a
    // file name there is nothing to build, and the result is whatever text the context already
    // has, possibly null.
    if (context->text || !context->file) return context->text;
    // File name and extension of the path, whichever separator it uses.
    const char* path = context->file;
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
    const char* dot = std::strrchr(base, '.');
    std::string name = dot ? std::string(base, dot) : std::string(base);
    std::string ext = dot ? std::string(dot) : std::string();
    // Name and extension are limited separately, so an overlong name still keeps its extension and
    // line number.
    if (name.size() > logclient::kMaxNamePart) name.resize(logclient::kMaxNamePart);
    if (ext.size() > logclient::kMaxNamePart) ext.resize(logclient::kMaxNamePart);
    std::string narrow = " " + name + ext + " (" + std::to_string(context->line) + ") ";
    auto wide = platform::FromCodePage(narrow, CP_ACP);
    context->text = SysAllocStringLen(wide.text.data(), UINT(wide.text.size()));
    return context->text;
}

const WCHAR* Formatter::FormatLogRecord(EventRecord* record, DWORD formatType) {
    // Cleared before the early returns, so the formatter does not keep the previous record's
    // category table when it has no provider. Without a provider only format type 0 is formatted.
    categories = nullptr;
    categoryCount = 0;
    if (!provider) {
        if (formatType != 0) return nullptr;
    } else {
        provider->Lock();
        provider->GetCategoryTable(&categories, &categoryCount);
        provider->Unlock();
    }
    if (!record || !output) return nullptr;
    length = 0;
    logclient::LineWriter out(this);

    if (formatType != 1 && formatType != 4) {
        // Zero-initialised so that a time that fails to convert prints as zeros instead of stray
        // memory.
        SYSTEMTIME st{};
        FileTimeToSystemTime(&record->time, &st);
        char cols[24];
        logclient::AppendTwoDigits(cols, st.wDay);
        cols[2] = ':';
        logclient::AppendTwoDigits(cols + 3, st.wMonth);
        cols[5] = ':';
        logclient::AppendTwoDigits(cols + 6, st.wYear / 100);
        logclient::AppendTwoDigits(cols + 8, st.wYear % 100);
        cols[10] = '\t';
        logclient::AppendTwoDigits(cols + 11, st.wHour);
        cols[13] = ':';
        logclient::AppendTwoDigits(cols + 14, st.wMinute);
        cols[16] = ':';
        logclient::AppendTwoDigits(cols + 17, st.wSecond);
        cols[19] = '\t';
        cols[20] = 0;
        out.AppendAscii(cols);

        // The category is nine bits of the event id, starting at bit 20: id 0xCCF10F01 gives 0xCCF
        // & 0x1FF = 0xCF, category 207.
        DWORD category = (record->eventId >> 20) & 0x1FF;
        const WCHAR* name = nullptr;
        for (DWORD i = 0; i < categoryCount; ++i) {
            if (categories[i].category == category && categories[i].name) {
                name = categories[i].name;
                break;
            }
        }
        char id[24];
        // The width of 8 counts the "0x" prefix, so 0x1 prints as 0x000001, while an id with eight
        // digits takes ten characters.
        std::snprintf(id, sizeof id, "%#08x\t", unsigned(record->eventId));
        if (name) {
            out.AppendColumn(name);
        } else {
            char num[16];
            // A category without a name in the table is shown by its number and a TAB, without
            // padding to the column width.
            std::snprintf(num, sizeof num, "%u\t", unsigned(category));
            out.AppendAscii(num);
        }
        out.AppendAscii(id);
    }

    if (BSTR source = FormatSourceText(&record->context)) out.AppendColumn(source);

    EventArgs* args = record->args;
    DWORD count = logclient::ArgumentCount(args);
    // Texts are made for all arguments up front because both branches below only read the cached
    // text. A null argument block counts as 0, so args is not dereferenced then.
    for (DWORD i = 0; i < count; ++i) logclient::ArgumentText(args->args[i]);

    const WCHAR* tmpl = logclient::TemplateFor(record->descriptor, formatType);
    if (!tmpl) {
        for (DWORD i = 0; i < count; ++i) {
            if (BSTR t = args->args[i].text) {
                out.Append(u'<');
                out.AppendArgument(t, SysStringLen(t));
                out.Append(u'>');
            } else {
                out.Append(logclient::kEmptyParam);
            }
        }
    } else {
        const WCHAR* p = tmpl;
        while (*p) {
            const WCHAR* pct = p;
            while (*pct && *pct != u'%') ++pct;
            out.Append(p, std::size_t(pct - p));
            if (!*pct) break;
            const WCHAR* name = pct + 1;
            const WCHAR* end = name;
            while (*end && logclient::IsNameChar(*end)) ++end;
            std::size_t n = std::size_t(end - name);
            if (n) {
                // A non-null template implies a non-null descriptor, so it is not tested again.
                // Name i belongs to argument i.
                const WCHAR* const* names = record->descriptor + logclient::kDescriptorNames;
                for (DWORD i = 0; i < Log::EventArgs::kMaxArgs && names[i]; ++i) {
                    // A placeholder may be shortened, and the first name that begins with it wins:
                    // with the names "FileName" and "FileSize", "%file" takes argument 0 and
                    // "%files" argument 1. If that argument is missing or has no text, nothing is
                    // inserted and later names are not tried.
                    if (logclient::NameMatches(name, n, names[i])) {
                        if (i < count && args->args[i].text)
                            out.AppendArgument(args->args[i].text,
                                               SysStringLen(args->args[i].text));
                        break;
                    }
                }
            }
            // Continues right after the name, so in "%File.log" the ".log" is copied as text. A
            // percent sign with no name after it is dropped, as is a placeholder that matches no
            // name.
            p = end;
        }
    }
    out.Terminate();
    return output;
}

}  // namespace Log

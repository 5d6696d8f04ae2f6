// Notification macros: the placeholder table and the pairwise "%" expansion.
#include "common/macrotext.h"

#include <cstdio>

#include "platform/wintime.h"

// The second column is a sum of the kMacro bits: 0xD is 1 + 4 + 8, every use but outbreak texts.
// Ids must match CMacroText::Id, the keys of the value map. The last entry is also a working
// macro: its id 0 is kPercent, so "%%" expands to a percent sign, and its mask matches every
// nonzero kind.
const MacroEntry MacroTable[27] = {
    {1, 0xD, u"%OBJECT_TYPE%"},
    {2, 0x5, u"%OBJECT_NAME%"},
    {3, 0xD, u"%SUBMIT_TIME%"},
    {4, 0xD, u"%RECV_TIME%"},
    {5, 0xD, u"%PROCESSED_TIME%"},
    {6, 0xD, u"%CC%"},
    {7, 0xD, u"%TO%"},
    {8, 0x5, u"%DATABASE_NAME%"},
    {9, 0xF, u"%SERVER_NAME%"},
    {10, 0x5, u"%CONTENT_CODEPAGE%"},
    {11, 0x5, u"%SENT_REPRESENTING_NAME%"},
    {12, 0xD, u"%FROM%"},
    {13, 0x5, u"%MESSAGE_URL_NAME%"},
    {14, 0x5, u"%MAILBOX_NAME%"},
    {15, 0xD, u"%CONTENT_LENGTH%"},
    {16, 0xD, u"%SUBJECT%"},
    {17, 0x5, u"%CONTENT_TYPE%"},
    {18, 0xD, u"%ACTION%"},
    {19, 0x7, u"%VIRUS_NAME%"},
    {20, 0x5, u"%AVBASES_LAST_UPDATE%"},
    {21, 0xD, u"%SCANNER_VERSION%"},
    {22, 0xD, u"%SCANNER_VENDOR%"},
    {23, 0x2, u"%OCCURRENCE_NUMBER%"},
    {24, 0x2, u"%PERIOD_LENGTH%"},
    {25, 0x2, u"%PERIOD_TYPE%"},
    {26, 0xF, u"%PRODUCT_NAME%"},
    {0, 0xFFFFFFFF, u"%%"},
};

// These two values exist without any Set call, though Set can still replace them.
CMacroText::CMacroText() {
    m_values[kPercent] = std::u16string(1, u'%');  // not `= u"%"`: GCC 12 -Wrestrict false alarm
    m_values[kProductName] = kProductDisplayName;
}

void CMacroText::Set(int id, const WCHAR* value) {
    if (value) m_values[id] = value;
}

std::u16string CMacroText::GetMacroValue(std::u16string_view token) const {
    for (const auto& e : MacroTable) {
        // The match is exact and case-sensitive, with both percent signs included in the token.
        if (token == e.name) {
            auto it = m_values.find(int(e.id));
            return it == m_values.end() ? std::u16string() : it->second;
        }
    }
    return {};
}

// Percent signs are paired strictly left to right, and inserted values are not scanned again. In
// "50% of %TO%" the first pair is "% of %", an unknown token that becomes empty, leaving "50TO%".
// A literal percent sign before a macro therefore has to be written "%%".
std::u16string CMacroText::ExpandMacros(std::u16string_view text) const {
    std::u16string out;
    std::size_t at = 0;
    for (;;) {
        std::size_t first = text.find(u'%', at);
        if (first == std::u16string_view::npos) break;
        std::size_t second = text.find(u'%', first + 1);
        if (second == std::u16string_view::npos) break;
        out.append(text.substr(at, first - at));
        out += GetMacroValue(text.substr(first, second - first + 1));
        at = second + 1;
    }
    if (at < text.size()) out.append(text.substr(at));
    return out;
}

// The closing "%%" entry is passed to the sink as well, whichever kind is asked for.
void ListMacros(DWORD kindsBit, const MacroSink& sink) {
    for (const auto& e : MacroTable)
        if (e.kinds & kindsBit) sink(e);
}

void ListAllMacros(const MacroSink& sink) {
    for (const auto& e : MacroTable) sink(e);
}

// Pairing must stay the same as in ExpandMacros, so that the tokens reported are those it would
// replace. "%%" counts as known, and an unpaired last percent sign is not reported. The view given
// to onUnknown points into text and is valid only as long as that is.
void ScanMacros(std::u16string_view text, const MacroSink& onKnown,
                const std::function<void(std::u16string_view)>& onUnknown) {
    std::size_t at = 0;
    for (;;) {
        std::size_t first = text.find(u'%', at);
        if (first == std::u16string_view::npos) return;
        std::size_t second = text.find(u'%', first + 1);
        if (second == std::u16string_view::npos) return;
        std::u16string_view token = text.substr(first, second - first + 1);
        const MacroEntry* known = nullptr;
        for (const auto& e : MacroTable)
            if (token == e.name) known = &e;
        if (known)
            onKnown(*known);
        else
            onUnknown(token);
        at = second + 1;
    }
}

std::u16string FormatFileTimeText(FILETIME utc, bool withTime) {
    if (platform::FileTimeToTicks(utc) == 0) return {};
    FILETIME local;
    SYSTEMTIME st;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return {};
    WCHAR date[64];
    if (GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, 64) == 0) return {};
    std::u16string out(date);
    if (!withTime) return out;
    WCHAR time[64];
    if (GetTimeFormatW(LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, &st, nullptr, time, 64) == 0)
        return {};
    // Local minus UTC in whole minutes, signed so that zones behind UTC come out negative.
    long long offset =
        (long long)(platform::FileTimeToTicks(local) - platform::FileTimeToTicks(utc)) /
        (long long)(60 * platform::kTicksPerSecond);
    char zone[32];
    // The sign is printed apart from the digits because -30 / 60 is 0 and would lose it. An offset
    // of 180 gives "UTC+03:00", and -210 gives "UTC-03:30".
    std::snprintf(zone, sizeof zone, "UTC%c%02lld:%02lld", offset < 0 ? '-' : '+',
                  (offset < 0 ? -offset : offset) / 60, (offset < 0 ? -offset : offset) % 60);
    out += u" ";
    out += time;
    out += u" ";
    // The zone text is plain ASCII, so widening it char by char is exact.
    for (const char* c = zone; *c; ++c) out += char16_t(*c);
    return out;
}

// Notification macros: the table of %NAME% placeholders and the per-event value
// set substituted into notification subjects and bodies.
//
// Thread-safety: a CMacroText belongs to one thread; the table is constant.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/types.h"

struct MacroEntry {
    DWORD id;
    DWORD kinds;
    const char16_t* name;
};
// 26 placeholders and the terminator {0, 0xFFFFFFFF, "%%"}.
extern const MacroEntry MacroTable[27];

inline constexpr char16_t kProductDisplayName[] = u"TVG4Exchange";

class CMacroText {
public:
    enum Id : int {
        kPercent = 0,
        kObjectType = 1,
        kObjectName = 2,
        kSubmitTime = 3,
        kRecvTime = 4,
        kProcessedTime = 5,
        kCc = 6,
        kTo = 7,
        kDatabaseName = 8,
        kServerName = 9,
        kContentCodepage = 10,
        kSentRepresentingName = 11,
        kFrom = 12,
        kMessageUrlName = 13,
        kMailboxName = 14,
        kContentLength = 15,
        kSubject = 16,
        kContentType = 17,
        kAction = 18,
        kVirusName = 19,
        kAvbasesLastUpdate = 20,
        kScannerVersion = 21,
        kScannerVendor = 22,
        kOccurrenceNumber = 23,
        kPeriodLength = 24,
        kPeriodType = 25,
        kProductName = 26,
    };
    CMacroText();
    // A null value changes nothing; otherwise it replaces the stored one.
    void Set(int id, const WCHAR* value);
    void SetServerName(const WCHAR* v) { Set(kServerName, v); }
    void SetVirusName(const WCHAR* v) { Set(kVirusName, v); }
    void SetOccurrenceNumber(const WCHAR* v) { Set(kOccurrenceNumber, v); }
    void SetPeriodLength(const WCHAR* v) { Set(kPeriodLength, v); }
    void SetPeriodType(const WCHAR* v) { Set(kPeriodType, v); }

    // The value stored for the placeholder named token ("%NAME%"); empty when the
    // name is unknown or has no value.
    std::u16string GetMacroValue(std::u16string_view token) const;
    // Every "%...%" pair replaced by its value; a lone "%" stays.
    std::u16string ExpandMacros(std::u16string_view text) const;

private:
    std::map<int, std::u16string> m_values;
};

// Date and time text of a UTC time for the notification macros: the local date in
// the user's short format, then (withTime) the local time and the zone, e.g.
// "17.12.2026 10:25:17 UTC+03:00". Every time macro uses this one base, so times of
// one notification compare. A zero or unconvertible time gives empty text.
std::u16string FormatFileTimeText(FILETIME utc, bool withTime);


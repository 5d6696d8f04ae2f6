// Notification macros: the table of %NAME% placeholders and the per-event value set
// substituted into notification subjects and bodies, replacement texts and outbreak
// texts. Every library that fills notifications uses this one engine; they differ
// only in which values they set.
//
// Thread-safety: a CMacroText belongs to one thread; the table is constant.
#pragma once

#include <functional>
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

// Kinds bits: where a placeholder may be used.
inline constexpr DWORD kMacroReplacementText = 1;
inline constexpr DWORD kMacroOutbreakText = 2;
inline constexpr DWORD kMacroNotificationText = 4;
inline constexpr DWORD kMacroAntiSpamText = 8;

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
    void SetPercent(const WCHAR* v) { Set(kPercent, v); }
    void SetObjectType(const WCHAR* v) { Set(kObjectType, v); }
    void SetObjectName(const WCHAR* v) { Set(kObjectName, v); }
    void SetSubmitTime(const WCHAR* v) { Set(kSubmitTime, v); }
    void SetRecvTime(const WCHAR* v) { Set(kRecvTime, v); }
    void SetProcessedTime(const WCHAR* v) { Set(kProcessedTime, v); }
    void SetCc(const WCHAR* v) { Set(kCc, v); }
    void SetTo(const WCHAR* v) { Set(kTo, v); }
    void SetDatabaseName(const WCHAR* v) { Set(kDatabaseName, v); }
    void SetServerName(const WCHAR* v) { Set(kServerName, v); }
    void SetContentCodepage(const WCHAR* v) { Set(kContentCodepage, v); }
    void SetSentRepresentingName(const WCHAR* v) { Set(kSentRepresentingName, v); }
    void SetFrom(const WCHAR* v) { Set(kFrom, v); }
    void SetMessageUrlName(const WCHAR* v) { Set(kMessageUrlName, v); }
    void SetMailboxName(const WCHAR* v) { Set(kMailboxName, v); }
    void SetContentLength(const WCHAR* v) { Set(kContentLength, v); }
    void SetSubject(const WCHAR* v) { Set(kSubject, v); }
    void SetContentType(const WCHAR* v) { Set(kContentType, v); }
    void SetAction(const WCHAR* v) { Set(kAction, v); }
    void SetVirusName(const WCHAR* v) { Set(kVirusName, v); }
    void SetAvbasesLastUpdate(const WCHAR* v) { Set(kAvbasesLastUpdate, v); }
    void SetScannerVersion(const WCHAR* v) { Set(kScannerVersion, v); }
    void SetScannerVendor(const WCHAR* v) { Set(kScannerVendor, v); }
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

using MacroSink = std::function<void(const MacroEntry&)>;
// Every table entry whose kinds share the bit, or every entry, in table order.
void ListMacros(DWORD kindsBit, const MacroSink& sink);
void ListAllMacros(const MacroSink& sink);
// Walks the "%...%" tokens of a text as ExpandMacros does: known placeholders go to
// onKnown with their entry, every other token to onUnknown.
void ScanMacros(std::u16string_view text, const MacroSink& onKnown,
                const std::function<void(std::u16string_view)>& onUnknown);
// Date and time text of a UTC time for the notification macros: the local date in
// the user's short format, then (withTime) the local time and the zone, e.g.
// "17.12.2026 10:25:17 UTC+03:00". Every time macro uses this one base, so times of
// one notification compare. A zero or unconvertible time gives empty text.
std::u16string FormatFileTimeText(FILETIME utc, bool withTime);

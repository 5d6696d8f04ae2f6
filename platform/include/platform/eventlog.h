// The event log: event sources and ReportEventW, stored as rows in
// <machine root>/eventlog.db (SQLite, WAL) so that every process of the machine
// writes to one log, and read back by platform::eventlog::Read and the tvgevents
// command. Thread-safe; an event source handle may be used from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

using PSID = void*;

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// server: null, empty or this computer's name (with or without a leading "\\");
// there are no remote logs. Returns null with the last error set on failure. The
// handle is a kernel handle: DeregisterEventSource or CloseHandle releases it.
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
BOOL DeregisterEventSource(HANDLE eventLog);
// Writes one entry; user is not recorded. FALSE with the last error set when the
// handle is not an event source or the row cannot be written.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID user,
                  WORD numStrings, DWORD dataSize, LPCWSTR* strings, LPVOID rawData);

namespace platform::eventlog {

// The log keeps to a maximum size and overwrites its oldest entries as needed, as the
// platform's application log does. The size is the DWORD "MaxSize" (bytes) under this
// key of HKEY_LOCAL_MACHINE; missing or 0 means the default, smaller values count as
// the minimum. A record counts its source, texts and data and 64 bytes. An insertion
// string longer than 31,839 characters is refused with RPC_S_INVALID_BOUND (1734), a
// record larger than the whole log with ERROR_INVALID_PARAMETER.
inline constexpr char16_t kSettingsKey[] =
    u"System\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr std::int64_t kDefaultMaxSize = 20 * 1024 * 1024;
inline constexpr std::int64_t kMinMaxSize = 64 * 1024;

struct Record {
    std::int64_t recordNumber = 0;  // increasing; never reused
    std::u16string source;
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    std::vector<std::u16string> strings;
    std::vector<BYTE> data;
    FILETIME timeWritten{};
    DWORD processId = 0;
};

struct Filter {
    std::optional<std::u16string> source;  // compared without case
    std::optional<DWORD> eventId;
    std::optional<WORD> type;
    std::int64_t afterRecord = 0;  // only records with a larger number
    std::size_t limit = 0;         // 0: no limit
};

// One entry for ReportEvents: what ReportEventW takes, without raw data.
struct Entry {
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    std::vector<std::u16string> strings;
};

// Writes the entries in their order, in as few commits as possible (a commit is most of
// a record's cost). An entry ReportEventW would refuse is left out and the others are
// written. TRUE when every entry was written; otherwise FALSE with the last error set
// to the first failure.
BOOL ReportEvents(HANDLE eventLog, const Entry* entries, std::size_t count);

// Entries in record order. An unreadable log gives an empty list and sets the
// last error; an empty log clears it.
std::vector<Record> Read(const Filter& filter = {});

// Text of a type for listings: "success", "error", "warning", "information",
// "audit success", "audit failure", or the number.
std::string TypeName(WORD type);

}  // namespace platform::eventlog

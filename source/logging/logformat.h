// The log line format shared by every sink of the log client: Log::Formatter's two
// operations (defined in logformat.cc) and the argument conversion the forwarding sinks
// use on their own.
//
// A line is: date and time columns (UTC, "dd:MM:yyyy" and "HH:mm:ss") and the category
// column, unless the format type is 1 or 4; the source column (" file.ext (line) "
// padded to 25); the message column (the template of the format type with its
// placeholders filled, or every argument as "<text>"). A line never exceeds
// kMaxLineChars characters; longer lines are cut.
//
// Thread-safety: a formatter belongs to one sink and is used by one thread at a time
// (the library delivers events one by one). An argument's text is made once and then
// shared by every sink; making it is not synchronised beyond that delivery order.
#pragma once

#include "log/log.h"

namespace logclient {

inline constexpr DWORD kMaxLineChars = 10238;
inline constexpr DWORD kMaxFileTimeArgChars = 100;

// The argument's text, made and cached in arg.text on first use (null when the argument
// has no text: a null string pointer, or no memory).
BSTR ArgumentText(Log::EventArg& arg);

// The number of arguments a block really holds: its count, but never more than the ten
// slots it has.
inline DWORD ArgumentCount(const Log::EventArgs* args) {
    if (!args) return 0;
    return args->dwCount < Log::EventArgs::kMaxArgs ? args->dwCount : Log::EventArgs::kMaxArgs;
}

}  // namespace logclient

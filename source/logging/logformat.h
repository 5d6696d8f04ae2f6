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

#include <string>
#include <string_view>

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

// Formatted lines a sink holds back to write them together: each with its line end,
// so a piece written from them never splits a line from its end.
class CGatheredLines {
public:
    // What a sink gathers before it writes without waiting for the queue to run empty.
    static constexpr std::size_t kEnough = 32 * 1024;  // characters
    // The line the formatter made (its own output buffer, or a text of its own) and
    // the line end.
    void Add(const Log::Formatter& f, const WCHAR* line, std::u16string_view end) {
        m_text.append(line, line == f.output ? std::size_t(f.length)
                                             : std::char_traits<char16_t>::length(line));
        m_text.append(end);
    }
    bool Empty() const { return m_text.empty(); }
    bool Enough() const { return m_text.size() >= kEnough; }
    const std::u16string& Text() const { return m_text; }
    // Forgets the lines; room beyond four times kEnough characters goes back.
    void Clear() {
        m_text.clear();
        if (m_text.capacity() > 4 * kEnough) m_text.shrink_to_fit();
    }

private:
    std::u16string m_text;
};

}  // namespace logclient

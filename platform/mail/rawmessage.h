// An RFC 5322 message held as its exact bytes: the header block split into fields
// (each kept with its folding and line ends as received) and the body kept whole.
// Writing it back gives the same bytes, except for the fields that were set or
// removed, so a body is never re-encoded and unknown or malformed header lines
// survive as they came.
//
// The header block ends at the first empty line; a text without one is all header.
// A line that starts with blank or tab continues the field before it; a line that is
// neither a field nor a continuation is kept as a line of its own. Names compare
// without case (ASCII).
//
// Thread-safety: a RawMessage is a plain value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mail {

class RawMessage {
public:
    static RawMessage Parse(std::string_view text);
    std::string Serialize() const;

    // The value of the first field with that name as written (folding kept, the
    // blank after the colon and the line end dropped); nothing when there is none.
    std::optional<std::string> RawValue(std::string_view name) const;
    // Replaces the first field of that name (dropping the others) or adds it at the
    // end of the header block. `folded` is the whole field text without its final
    // line end ("Name: value", continuation lines separated by "\n"); its line ends
    // become the message's own.
    void SetField(std::string_view name, std::string_view folded);
    // Removes every field of that name.
    void RemoveField(std::string_view name);

    // The line end the message uses ("\r\n" unless its first line ends in a bare "\n").
    const std::string& LineEnd() const { return eol_; }
    std::string_view Body() const { return body_; }

    // A field name as RFC 5322 allows it: printable ASCII but the colon, not empty.
    static bool ValidName(std::string_view name);

private:
    struct Field {
        std::string name;  // empty: a line that is no field
        std::string raw;   // exact bytes, line ends included
    };
    std::vector<Field> fields_;
    std::string separator_;  // the empty line ending the header block ("" when none)
    std::string body_;
    std::string eol_ = "\r\n";
};

}  // namespace platform::mail

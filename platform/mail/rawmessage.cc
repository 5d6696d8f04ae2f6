// The byte-faithful header split of a message.
#include "rawmessage.h"

#include "platform/text.h"

namespace platform::mail {
namespace {

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && platform::CompareNoCase(a, b) == 0;
}

std::string_view WithoutLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The field name of a header line, or empty when the line is no field.
std::string_view NameOf(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view name = line.substr(0, colon);
    // The obsolete form allows blanks between the name and the colon.
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return RawMessage::ValidName(name) ? name : std::string_view{};
}

}  // namespace

bool RawMessage::ValidName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126 || c == ':')
            return false;
    return true;
}

RawMessage RawMessage::Parse(std::string_view text) {
    RawMessage m;
    std::size_t first = text.find('\n');
    if (first != std::string_view::npos && (first == 0 || text[first - 1] != '\r')) m.eol_ = "\n";
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(at, end - at);
        at = end;
        if (WithoutLineEnd(line).empty() && nl != std::string_view::npos) {
            m.separator_ = line;
            m.body_ = text.substr(at);
            return m;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !m.fields_.empty()) {
            m.fields_.back().raw += line;
            continue;
        }
        m.fields_.push_back(Field{std::string(NameOf(WithoutLineEnd(line))), std::string(line)});
    }
    return m;
}

std::string RawMessage::Serialize() const {
    std::size_t size = separator_.size() + body_.size();
    for (const Field& f : fields_) size += f.raw.size();
    std::string out;
    out.reserve(size);
    for (const Field& f : fields_) out += f.raw;
    out += separator_;
    out += body_;
    return out;
}

std::optional<std::string> RawMessage::RawValue(std::string_view name) const {
    for (const Field& f : fields_) {
        if (f.name.empty() || !SameName(f.name, name)) continue;
        std::string_view v = f.raw;
        v.remove_prefix(v.find(':') + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        return std::string(WithoutLineEnd(v));
    }
    return std::nullopt;
}

void RawMessage::SetField(std::string_view name, std::string_view folded) {
    std::string raw;
    raw.reserve(folded.size() + 8);
    for (char c : folded) {
        if (c == '\r') continue;
        if (c == '\n')
            raw += eol_;
        else
            raw += c;
    }
    raw += eol_;
    bool placed = false;
    for (auto it = fields_.begin(); it != fields_.end();) {
        if (it->name.empty() || !SameName(it->name, name)) {
            ++it;
        } else if (!placed) {
            it->raw = raw;
            placed = true;
            ++it;
        } else {
            it = fields_.erase(it);
        }
    }
    if (placed) return;
    // A last line that ended the text without a line end gets one before the new field,
    // unless that would make it the empty line that ends the header block (a lone CR
    // in a message of bare LFs): the new field then goes before it, so that it stays a
    // field and the body stays empty.
    if (!fields_.empty() && fields_.back().raw.back() != '\n') {
        std::string ended = fields_.back().raw + eol_;
        if (WithoutLineEnd(ended).empty()) {
            fields_.insert(fields_.end() - 1, Field{std::string(name), std::move(raw)});
            return;
        }
        fields_.back().raw = std::move(ended);
    }
    fields_.push_back(Field{std::string(name), std::move(raw)});
}

void RawMessage::RemoveField(std::string_view name) {
    std::erase_if(fields_,
                  [&](const Field& f) { return !f.name.empty() && SameName(f.name, name); });
}

}  // namespace platform::mail

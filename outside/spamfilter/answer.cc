// rspamd's answer and the filter setting text.
#include "answer.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace spamfilter {
namespace {

// Counts objects and arrays together, as both raise open_ in AnswerReader.
constexpr std::size_t kMaxDepth = 64;

// A name shorter than the prefix yields a shorter substr and compares unequal, so no length check
// is needed.
bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// Reads the answer as nlohmann-json parses it, building nothing but the answer: the
// document must be one object; its "action" a string, its "symbols" an object whose
// member names are kept; every other value is skipped. A value nested deeper than
// kMaxDepth ends the parse, so a hostile answer costs no more than its size.
class AnswerReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit AnswerReader(Answer* out) : out_(out) {}
    bool HaveAction() const { return haveAction_; }

    bool null() override { return Scalar(); }
    bool boolean(bool) override { return Scalar(); }
    bool number_integer(number_integer_t) override { return Scalar(); }
    bool number_unsigned(number_unsigned_t) override { return Scalar(); }
    bool number_float(number_float_t, const string_t&) override { return Scalar(); }
    bool binary(binary_t&) override { return false; }
    bool string(string_t& value) override {
        // With open_ at 0 the string would be the whole document, which must be an object. The
        // other handlers refuse a bare value or array the same way.
        if (!Enter() || open_ == 0) return false;
        if (expect_ == Expect::kAction) {
            // A repeated "action" overwrites the earlier one, so the last wins.
            out_->action = value;
            haveAction_ = true;
        } else if (expect_ == Expect::kSymbols) {
            return false;
        }
        expect_ = Expect::kAny;
        return true;
    }
    bool start_object(std::size_t) override {
        if (!Enter()) return false;
        // An object under some other member or inside a symbol leaves inSymbols_ alone. A symbol's
        // own body must not clear it, or the symbol names after that body would be missed.
        if (open_ == 0 || expect_ == Expect::kSymbols)
            inSymbols_ = expect_ == Expect::kSymbols;
        else if (expect_ == Expect::kAction)
            return false;
        expect_ = Expect::kAny;
        ++open_;
        return true;
    }
    bool key(string_t& name) override {
        if (open_ == 1) {
            // Only keys of the outermost object choose a role, so an "action" nested deeper is
            // skipped like other data. The match is exact, including case.
            expect_ = name == "action"    ? Expect::kAction
                      : name == "symbols" ? Expect::kSymbols
                                          : Expect::kAny;
        } else if (open_ == 2 && inSymbols_) {
            // The flags are only ever set, so one matching symbol is enough, and a repeated
            // "symbols" object adds to what the first one found.
            if (StartsWith(name, kObscenePrefix)) out_->obscene = true;
            if (StartsWith(name, kFormalPrefix)) out_->formal = true;
        }
        return true;
    }
    bool end_object() override {
        --open_;
        // Back at depth 1 the object just closed was a direct member of the root. Closing a
        // symbol's body goes from 3 to 2 and keeps the flag.
        if (open_ == 1) inSymbols_ = false;
        return true;
    }
    bool start_array(std::size_t) override {
        // An array is refused as the value of "action" or "symbols". Elsewhere it counts as a
        // level, so an object inside it sits at depth 3 or more and its keys are ignored.
        if (!Enter() || open_ == 0 || expect_ != Expect::kAny) return false;
        ++open_;
        return true;
    }
    bool end_array() override {
        --open_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Expect { kAny, kAction, kSymbols };

    // A value may stand here: inside the document, and not too deep.
    bool Enter() const { return open_ <= kMaxDepth; }
    bool Scalar() {
        // Numbers, booleans and nulls fit neither wanted member, so {"action":null} ends the
        // parse. expect_ is already kAny on success and needs no reset.
        if (!Enter() || open_ == 0 || expect_ != Expect::kAny) return false;
        return true;
    }

    Answer* out_;
    std::size_t open_ = 0;
    // What the next value must be. key() sets it in the outermost object, and the handler that
    // accepts the value puts it back to kAny.
    Expect expect_ = Expect::kAny;
    bool inSymbols_ = false;
    bool haveAction_ = false;
};

// ---- Setting ----------------------------------------------------------------------

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Empty text is refused, so callers may pass an accepted string to std::stoi or std::stol once
// they have also bounded its length.
bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A loopback HOST:PORT, written back as it is used in a URL.
bool ParseAddress(std::string_view v, std::string* hostPort) {
    std::string_view host, port;
    if (!v.empty() && v.front() == '[') {
        auto close = v.find(']');
        if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':')
            return false;
        host = v.substr(0, close + 1);
        port = v.substr(close + 2);
        if (host != "[::1]") return false;
    } else {
        auto colon = v.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = v.substr(0, colon);
        port = v.substr(colon + 1);
        if (platform::AsciiLower(host) == "localhost") {
            host = "localhost";
        } else {
            // Dotted IPv4 of 127.0.0.0/8, four decimal parts of at most three digits.
            int parts = 0;
            std::size_t start = 0;
            // The bound is inclusive so that a trailing dot is seen as an empty part: "127.0.0."
            // fails in AllDigits rather than passing as three parts.
            while (start <= host.size()) {
                std::size_t dot = host.find('.', start);
                std::string_view part = host.substr(
                    start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
                if (!AllDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255)
                    return false;
                if (parts == 0 && std::stoi(std::string(part)) != 127) return false;
                ++parts;
                if (dot == std::string_view::npos) break;
                start = dot + 1;
            }
            if (parts != 4) return false;
        }
    }
    // Five digits at most keep std::stoi in range before the 65535 check. Leading zeros within
    // that length are dropped on output, so "00080" becomes 80.
    if (!AllDigits(port) || port.size() > 5) return false;
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return false;
    *hostPort = std::string(host) + ":" + std::to_string(p);
    return true;
}

// A decimal score, kept as its text for the JSON rspamd reads.
bool ParseScore(std::string_view v, std::string* out) {
    std::string_view digits = v;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    auto dot = digits.find('.');
    std::string_view whole = digits.substr(0, dot);
    // Refuses empty input, a lone "-" and ".5", which also makes the later v.front() valid. The
    // five-digit limit keeps std::stol in range.
    if (!AllDigits(whole) || whole.size() > 5) return false;
    if (dot != std::string_view::npos && !AllDigits(digits.substr(dot + 1))) return false;
    if (digits.size() > 16) return false;
    if (std::stol(std::string(whole)) > 10000) return false;
    // The range is -10000 to 10000 inclusive: "10000.00" passes, "10000.01" does not.
    if (std::stol(std::string(whole)) == 10000 && dot != std::string_view::npos &&
        digits.substr(dot + 1).find_first_not_of('0') != std::string_view::npos)
        return false;
    // JSON wants no leading zeros before other digits.
    std::size_t lead = whole.find_first_not_of('0');
    // Only the whole part is stripped and the fraction is kept as typed: "007.50" becomes "7.50"
    // and "-0" becomes "0".
    std::string clean = lead == std::string_view::npos ? "0" : std::string(whole.substr(lead));
    if (dot != std::string_view::npos) clean += std::string(digits.substr(dot));
    *out = (v.front() == '-' && clean != "0" ? "-" : "") + clean;
    return true;
}

}  // namespace

bool ParseAnswer(std::string_view json, Answer* out) {
    if (!out || json.size() > kMaxAnswer) return false;
    // Filled locally and moved out at the end, so a failed parse leaves the caller's Answer
    // untouched even if symbols were already read.
    Answer a;
    AnswerReader reader(&a);
    if (!nlohmann::json::sax_parse(json, &reader, nlohmann::json::input_format_t::json, true) ||
        !reader.HaveAction())
        return false;
    *out = std::move(a);
    return true;
}

int CategoryOf(const Answer& a) {
    // The first match wins, and the action outranks the symbols: "add header" with an obscene
    // symbol gives 5, not 3. Other actions, unknown ones included, fall through to the symbol
    // flags.
    if (a.action == "reject") return 9;
    if (a.action == "add header" || a.action == "rewrite subject" || a.action == "soft reject")
        return 5;
    if (a.obscene) return 3;
    if (a.formal) return 1;
    return 0;
}

bool ParseSetting(std::u16string_view text, Setting* out) {
    if (!out || text.size() > kMaxSetting) return false;
    std::string s;
    s.reserve(text.size());
    for (char16_t c : text) {
        // Every meaningful character of the grammar is printable ASCII.
        if (c < 0x20 && c != '\t') return false;
        if (c > 0x7E) return false;
        s.push_back(char(c));
    }
    std::string address, reject, addHeader;
    bool haveAddress = false, haveReject = false, haveAddHeader = false;
    std::size_t start = 0;
    // Empty entries are skipped, so a trailing or doubled ';' is accepted.
    while (start <= s.size()) {
        std::size_t end = s.find(';', start);
        std::string_view entry(s.data() + start,
                               (end == std::string::npos ? s.size() : end) - start);
        entry = Trim(entry);
        if (!entry.empty()) {
            auto eq = entry.find('=');
            if (eq == std::string_view::npos) return false;
            std::string name = platform::AsciiLower(Trim(entry.substr(0, eq)));
            std::string_view value = Trim(entry.substr(eq + 1));
            if (name == "rspamd") {
                if (haveAddress || !ParseAddress(value, &address)) return false;
                haveAddress = true;
            } else if (name == "reject") {
                if (haveReject || !ParseScore(value, &reject)) return false;
                haveReject = true;
            } else if (name == "add_header") {
                if (haveAddHeader || !ParseScore(value, &addHeader)) return false;
                haveAddHeader = true;
            } else {
                return false;
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The default does not pass through ParseAddress, so it must already have the HOST:PORT form
    // that the URLs and the port below rely on.
    if (!haveAddress) address = std::string(kDefaultAddress);
    Setting r;
    r.checkUrl = "http://" + address + "/checkv2";
    r.pingUrl = "http://" + address + "/ping";
    // Searches from the end because a host such as [::1] contains colons itself.
    r.port = address.substr(address.rfind(':') + 1);
    if (haveReject || haveAddHeader) {
        // The scores hold only digits, a dot and a minus sign, so they go in unquoted as JSON
        // numbers. reject=15 with add_header=6 gives {"actions":{"reject":15,"add header":6}}. The
        // setting's name has an underscore, the JSON key a space.
        r.settingsHeader = "Settings: {\"actions\":{";
        if (haveReject) r.settingsHeader += "\"reject\":" + reject;
        if (haveReject && haveAddHeader) r.settingsHeader += ",";
        if (haveAddHeader) r.settingsHeader += "\"add header\":" + addHeader;
        r.settingsHeader += "}}";
    }
    *out = std::move(r);
    return true;
}

}  // namespace spamfilter

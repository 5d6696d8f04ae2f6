// rspamd's answer and the filter setting text.
#include "answer.h"

#include <cstdint>

namespace spamfilter {
namespace {

constexpr int kMaxDepth = 64;

// A strict JSON reader over one text (RFC 8259), which the answer parser walks.
class Json {
public:
    explicit Json(std::string_view s) : s_(s) {}

    bool AtEnd() {
        Blank();
        return i_ == s_.size();
    }
    bool Take(char c) {
        Blank();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool Peek(char c) {
        Blank();
        return i_ < s_.size() && s_[i_] == c;
    }

    // A string; its decoded text into *out when out is not null.
    bool String(std::string* out) {
        if (!Take('"')) return false;
        if (out) out->clear();
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                if (out) out->push_back(char(c));
                continue;
            }
            if (i_ >= s_.size()) return false;
            char e = s_[i_++];
            char plain = 0;
            switch (e) {
                case '"':
                    plain = '"';
                    break;
                case '\\':
                    plain = '\\';
                    break;
                case '/':
                    plain = '/';
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!Hex4(&cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                            return false;
                        i_ += 2;
                        if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    if (out) AppendUtf8(out, cp);
                    continue;
                }
                default:
                    return false;
            }
            if (out) out->push_back(plain);
        }
        return false;
    }

    // Any value, skipped.
    bool Value(int depth) {
        if (depth > kMaxDepth) return false;
        Blank();
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
            case '"':
                return String(nullptr);
            case '{': {
                ++i_;
                if (Take('}')) return true;
                do {
                    if (!String(nullptr) || !Take(':') || !Value(depth + 1)) return false;
                } while (Take(','));
                return Take('}');
            }
            case '[': {
                ++i_;
                if (Take(']')) return true;
                do {
                    if (!Value(depth + 1)) return false;
                } while (Take(','));
                return Take(']');
            }
            case 't':
                return Word("true");
            case 'f':
                return Word("false");
            case 'n':
                return Word("null");
            default:
                return Number();
        }
    }

private:
    void Blank() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool Word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    bool Digits() {
        std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }
    bool Number() {
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ < s_.size() && s_[i_] == '0') {
            ++i_;
        } else if (!Digits()) {
            return false;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!Digits()) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!Digits()) return false;
        }
        return true;
    }
    bool Hex4(std::uint32_t* v) {
        if (i_ + 4 > s_.size()) return false;
        std::uint32_t r = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            r <<= 4;
            if (c >= '0' && c <= '9')
                r |= std::uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                r |= std::uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                r |= std::uint32_t(c - 'A' + 10);
            else
                return false;
        }
        *v = r;
        return true;
    }
    static void AppendUtf8(std::string* out, std::uint32_t cp) {
        if (cp < 0x80) {
            out->push_back(char(cp));
        } else if (cp < 0x800) {
            out->push_back(char(0xC0 | (cp >> 6)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(char(0xE0 | (cp >> 12)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(char(0xF0 | (cp >> 18)));
            out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(char(0x80 | (cp & 0x3F)));
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// ---- Setting ----------------------------------------------------------------------

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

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
        if (Lower(host) == "localhost") {
            host = "localhost";
        } else {
            // Dotted IPv4 of 127.0.0.0/8, four decimal parts of at most three digits.
            int parts = 0;
            std::size_t start = 0;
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
    if (!AllDigits(whole) || whole.size() > 5) return false;
    if (dot != std::string_view::npos && !AllDigits(digits.substr(dot + 1))) return false;
    if (digits.size() > 16) return false;
    if (std::stol(std::string(whole)) > 10000) return false;
    if (std::stol(std::string(whole)) == 10000 && dot != std::string_view::npos &&
        digits.substr(dot + 1).find_first_not_of('0') != std::string_view::npos)
        return false;
    // JSON wants no leading zeros before other digits.
    std::size_t lead = whole.find_first_not_of('0');
    std::string clean = lead == std::string_view::npos ? "0" : std::string(whole.substr(lead));
    if (dot != std::string_view::npos) clean += std::string(digits.substr(dot));
    *out = (v.front() == '-' && clean != "0" ? "-" : "") + clean;
    return true;
}

}  // namespace

bool ParseAnswer(std::string_view json, Answer* out) {
    if (!out || json.size() > kMaxAnswer) return false;
    Answer a;
    bool haveAction = false;
    Json r(json);
    if (!r.Take('{')) return false;
    if (!r.Take('}')) {
        std::string key;
        do {
            if (!r.String(&key) || !r.Take(':')) return false;
            if (key == "action") {
                if (!r.String(&a.action)) return false;
                haveAction = true;
            } else if (key == "symbols") {
                if (!r.Take('{')) return false;
                if (!r.Take('}')) {
                    std::string name;
                    do {
                        if (!r.String(&name) || !r.Take(':') || !r.Value(2)) return false;
                        if (StartsWith(name, kObscenePrefix)) a.obscene = true;
                        if (StartsWith(name, kFormalPrefix)) a.formal = true;
                    } while (r.Take(','));
                    if (!r.Take('}')) return false;
                }
            } else if (!r.Value(1)) {
                return false;
            }
        } while (r.Take(','));
        if (!r.Take('}')) return false;
    }
    if (!r.AtEnd() || !haveAction) return false;
    *out = std::move(a);
    return true;
}

int CategoryOf(const Answer& a) {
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
    while (start <= s.size()) {
        std::size_t end = s.find(';', start);
        std::string_view entry(s.data() + start,
                               (end == std::string::npos ? s.size() : end) - start);
        entry = Trim(entry);
        if (!entry.empty()) {
            auto eq = entry.find('=');
            if (eq == std::string_view::npos) return false;
            std::string name = Lower(Trim(entry.substr(0, eq)));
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
    if (!haveAddress) address = std::string(kDefaultAddress);
    Setting r;
    r.checkUrl = "http://" + address + "/checkv2";
    r.pingUrl = "http://" + address + "/ping";
    r.port = address.substr(address.rfind(':') + 1);
    if (haveReject || haveAddHeader) {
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

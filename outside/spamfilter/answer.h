// rspamd's answer to /checkv2 and the spam category it gives, and the filter setting
// text: both come from outside the filter (the daemon, the configuration) and are
// read strictly and within bounds.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace spamfilter {

// Symbol name prefixes of the product's own rule groups (rspamd/rspamd.local.lua).
inline constexpr std::string_view kObscenePrefix = "TVG_OBSCENE_";
inline constexpr std::string_view kFormalPrefix = "TVG_FORMAL_";

// The largest answer read; rspamd's answer for a message is a few kilobytes.
inline constexpr std::size_t kMaxAnswer = 1u << 20;

struct Answer {
    std::string action;  // "no action", "add header", "reject", ...
    bool obscene = false;
    bool formal = false;
};

// Parses one JSON answer: a single object with a string "action" and, optionally, an
// object "symbols" whose member names are the symbols that matched. False for any
// text that is not such a document (bad JSON, nesting deeper than 64, more than
// kMaxAnswer bytes, no action).
bool ParseAnswer(std::string_view json, Answer* out);

// The category the SMTP filter sink acts on: 9 spam for "reject"; 5 suspicious for
// "add header", "rewrite subject" and "soft reject"; else 3 obscene for a symbol of
// the obscene group; else 1 formal for one of the formal group; else 0.
int CategoryOf(const Answer& answer);

// The filter setting text: entries "name=value" separated by ";", blanks around
// names and values ignored, names in any letter case, each at most once:
//   rspamd=HOST:PORT   where rspamd's normal worker listens; HOST is a loopback
//                      address (127.x.x.x, [::1] or localhost)
//   reject=SCORE       score from which rspamd answers "reject" (spam)
//   add_header=SCORE   score from which it answers "add header" (suspicious)
// A SCORE is a decimal number between -10000 and 10000. An empty text is the
// default: rspamd on 127.0.0.1:11333 with the thresholds of its own configuration.
inline constexpr std::string_view kDefaultAddress = "127.0.0.1:11333";
inline constexpr std::size_t kMaxSetting = 4096;

struct Setting {
    std::string checkUrl;        // http://HOST:PORT/checkv2
    std::string pingUrl;         // http://HOST:PORT/ping
    std::string settingsHeader;  // "Settings: {...}" with the thresholds, or empty
    std::string port;            // PORT alone, naming the daemon's Unix socket
};

// False for a text outside the grammar above.
bool ParseSetting(std::u16string_view text, Setting* out);

}  // namespace spamfilter

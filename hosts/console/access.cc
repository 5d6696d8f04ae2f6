/*
 * Decides whether a browser's request may use the console, and turns a posted JSON body into
 * checked input for it. CheckAccess holds the request against the rules and takes the token from
 * the cookie or the address. ParseInput picks the fields that the named op takes and hands on
 * checked copies of just those. The frame functions build a page and a policy for a sandboxed
 * frame whose script posts messages to its parent. The functions share no state; what they need
 * comes in as arguments.
 */
#include "access.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/text.h"

namespace console {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// An empty secret matches nothing, not even another empty one, so a missing cookie cannot equal an
// unset token. The loop gathers the differences in diff and does not leave early, so its length
// tells nothing about where the first wrong byte is.
bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The result is a view into header and is valid as long as the header's text is. The first cookie
// of that name wins. From "a=1; tvgconsole=xyz" the name tvgconsole gives "xyz"; spaces before the
// name and after the value are cut.
std::string_view CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        std::size_t semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = part.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        if (key == name) {
            std::string_view v = part.substr(eq + 1);
            while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
            return v;
        }
    }
    return {};
}

// The order is Host, Origin, Sec-Fetch-Site, then the token, and the first check that fails
// decides. Origin and Sec-Fetch-Site are tested when the browser sent them; their absence is no
// refusal.
Access CheckAccess(const AccessRules& rules, const RequestView& r) {
    // A page of another site may make the browser send the cookie; it never names this
    // console as its Host and its Origin, and the browser says it is cross-site.
    bool hostKnown = false;
    for (const auto& h : rules.hosts)
        if (EqualNoCase(r.host, h)) hostKnown = true;
    if (!hostKnown) return Access::Deny;
    if (r.origin) {
        bool ours = false;
        for (const auto& h : rules.hosts)
            if (EqualNoCase(*r.origin, "http://" + h)) ours = true;
        if (!ours) return Access::Deny;
    }
    if (!r.fetchSite.empty() && r.fetchSite != "same-origin" && r.fetchSite != "none")
        return Access::Deny;
    if (rules.token.empty()) return Access::Deny;
    if (SameSecret(CookieValue(r.cookie, kCookieName), rules.token)) return Access::Allow;
    // The token in the address counts just for GET / and answers SetCookie instead of Allow, so
    // other paths and methods need the cookie.
    if (r.method == "GET" && r.path == "/" && SameSecret(r.queryToken, rules.token))
        return Access::SetCookie;
    return Access::Deny;
}

namespace {

using json = nlohmann::json;

// Copies one whole number from j to out when it lies between lo and hi, both included. A number
// written as 5.0 is a float to the JSON library and is refused. On failure out is left as it was
// and why names the field.
bool Int(const json& j, const char* key, long long lo, long long hi, json* out, std::string* why) {
    if (!j.contains(key) || !j[key].is_number_integer()) {
        *why = std::string(key) + " must be a whole number";
        return false;
    }
    long long v = j[key].get<long long>();
    if (v < lo || v > hi) {
        *why = std::string(key) + " is out of range";
        return false;
    }
    (*out)[key] = v;
    return true;
}
bool Text(const json& j, const char* key, bool optional, json* out, std::string* why) {
    if (!j.contains(key)) {
        if (optional) return true;
        *why = std::string(key) + " is missing";
        return false;
    }
    if (!j[key].is_string()) {
        *why = std::string(key) + " must be a text";
        return false;
    }
    const std::string& s = j[key].get_ref<const std::string&>();
    bool invalid = false;
    // Decoding serves as the check: it finds broken UTF-8, and its size counts UTF-16 units, so a
    // character outside the basic plane counts as two of the 32768. A zero character is refused
    // because it would cut the text short for code that reads up to a null.
    std::u16string u = platform::DecodeUtf8(s, &invalid);
    if (invalid || u.size() > kMaxText || u.find(u'\0') != std::u16string::npos) {
        *why = std::string(key) + " is not a text of at most 32768 characters";
        return false;
    }
    (*out)[key] = s;
    return true;
}
// A missing flag is stored as false, so a reader of the checked fields finds the key; the date
// branch of ParseInput relies on that when it reads none.
bool Flag(const json& j, const char* key, json* out, std::string* why) {
    if (!j.contains(key)) {
        (*out)[key] = false;
        return true;
    }
    if (!j[key].is_boolean()) {
        *why = std::string(key) + " must be true or false";
        return false;
    }
    (*out)[key] = j[key].get<bool>();
    return true;
}

}  // namespace

// out is written once, at the end, so a refused body leaves the caller's Input untouched. why may
// be null; a local string takes the text then.
bool ParseInput(std::string_view body, Input* out, std::string* why) {
    std::string dummy;
    if (!why) why = &dummy;
    if (body.size() > kMaxInput) {
        *why = "the input is too large";
        return false;
    }
    // The last argument turns exceptions off: malformed JSON gives a discarded value, which the
    // next test refuses together with arrays and plain values.
    json j = json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        *why = "the input is not a JSON object";
        return false;
    }
    if (!j.contains("op") || !j["op"].is_string()) {
        *why = "op is missing";
        return false;
    }
    Input in;
    in.op = j["op"].get<std::string>();
    // Checked fields are copied into a fresh object, so a key that the op does not take is dropped
    // rather than passed on.
    json a = json::object();
    a["op"] = in.op;
    constexpr long long kBig = 0x7FFFFFFF;
    const std::string& op = in.op;
    bool ok = true;
    if (op == "select" || op == "expand" || op == "collapse") {
        in.forConsole = true;
        ok = Int(j, "node", 1, kBig, &a, why);
    } else if (op == "menu" || op == "verb") {
        in.forConsole = true;
        // With node present the row is not looked at, even if node turns out to be bad. Nodes
        // start at 1 and rows at 0, as the console numbers them.
        if (j.contains("node"))
            ok = Int(j, "node", 1, kBig, &a, why);
        else
            ok = Int(j, "row", 0, kBig, &a, why);
        if (ok && op == "verb") {
            ok = Text(j, "verb", false, &a, why);
            if (ok && a["verb"] != "refresh" && a["verb"] != "delete" &&
                a["verb"] != "properties") {
                *why = "no such verb";
                ok = false;
            }
        }
    } else if (op == "toolbar" || op == "task") {
        in.forConsole = true;
        // -kBig - 1 is the lowest 32-bit int, so a command may be negative; the console reads it
        // back as an int.
        ok = Int(j, "command", -kBig - 1, kBig, &a, why);
    } else if (op == "about" || op == "save") {
        in.forConsole = true;
    } else {
        // The model's operations name a window by its handle, in hexadecimal.
        if (!j.contains("window") || !j["window"].is_string()) {
            *why = "window is missing";
            return false;
        }
        if (!ParseWindowHandle(j["window"].get_ref<const std::string&>(), &in.window)) {
            *why = "window is not a handle";
            return false;
        }
        if (op == "click" || op == "focus" || op == "help" || op == "close") {
        } else if (op == "type") {
            ok = Text(j, "text", false, &a, why);
        } else if (op == "choose") {
            ok = Int(j, "index", 0, kBig, &a, why);
        } else if (op == "listclick") {
            ok = Int(j, "row", 0, kBig, &a, why) && Flag(j, "check", &a, why) &&
                 Flag(j, "add", &a, why) && Flag(j, "range", &a, why);
        } else if (op == "listscroll") {
            ok = Int(j, "first", 0, kBig, &a, why) && Int(j, "count", 1, 200, &a, why);
        } else if (op == "updown") {
            ok = Int(j, "delta", -1000000, 1000000, &a, why);
        } else if (op == "date") {
            ok = Flag(j, "none", &a, why);
            if (ok && !a["none"].get<bool>())
                ok = Int(j, "year", 1601, 30827, &a, why) && Int(j, "month", 1, 12, &a, why) &&
                     Int(j, "day", 1, 31, &a, why) && Int(j, "hour", 0, 23, &a, why) &&
                     Int(j, "minute", 0, 59, &a, why) && Int(j, "second", 0, 59, &a, why);
        } else if (op == "key") {
            // Only the keys a dialog routes itself; what a key types comes as text.
            ok = Text(j, "key", false, &a, why) && Flag(j, "shift", &a, why);
            if (ok && a["key"] != "escape" && a["key"] != "enter" && a["key"] != "tab") {
                *why = "no such key";
                ok = false;
            }
        } else if (op == "menuitem") {
            ok = Int(j, "id", 0, 0xFFFFFFFF, &a, why);
        } else if (op == "page") {
            // The range fits the limit of 64 pages in SheetProvider::AddPage in console.cc.
            ok = Int(j, "index", 0, 63, &a, why);
        } else if (op == "pick") {
            ok = Text(j, "text", false, &a, why);
        } else if (op == "link") {
            ok = Text(j, "href", false, &a, why);
        } else if (op == "external") {
            ok = Text(j, "name", false, &a, why);
            if (ok && !IsExternalName(a["name"].get_ref<const std::string&>())) {
                *why = "name is not a method's name";
                ok = false;
            }
        } else {
            *why = "no such operation";
            return false;
        }
    }
    if (!ok) return false;
    in.args = std::move(a);
    *out = std::move(in);
    return true;
}

// Takes what Hex in console.cc writes: digits without a prefix. The digit loop refuses signs,
// spaces and 0x, and from_chars reports a value too large for uintptr_t. Zero, the null window, is
// refused, and out is written on success alone.
bool ParseWindowHandle(std::string_view w, std::uintptr_t* out) {
    if (w.empty() || w.size() > 16) return false;
    for (char c : w)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    std::uintptr_t v = 0;
    auto r = std::from_chars(w.data(), w.data() + w.size(), v, 16);
    if (r.ec != std::errc() || r.ptr != w.data() + w.size() || v == 0) return false;
    *out = v;
    return true;
}

// Written with explicit ranges, so the locale plays no part. The rule is the one in the patterns
// of kFrameScript: get2 passes and 2get does not, as a digit may not come first.
bool IsExternalName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

namespace {

// The frame's script: `external.anyName()` and a followed link become messages to the
// console page, which checks them again before they reach the console.
constexpr const char* kFrameScript = R"JS(
(function () {
  "use strict";
  var parentOrigin = %ORIGIN%;
  var post = function (message) { window.parent.postMessage(message, parentOrigin); };
  var external = new Proxy({}, {
    get: function (target, name) {
      if (typeof name !== "string" || !/^[A-Za-z_$][A-Za-z0-9_$]{0,63}$/.test(name)) return undefined;
      return function () { post({ external: name }); };
    }
  });
  Object.defineProperty(window, "external", { value: external, configurable: false, writable: false });
  // The documents were written for a browser that took the system colours' names in
  // the legacy colour attributes (bgColor="buttonface"); this one reads them as hex.
  var systemColour = /^(activeborder|activecaption|appworkspace|background|buttonface|buttonhighlight|buttonshadow|buttontext|captiontext|graytext|highlight|highlighttext|inactiveborder|inactivecaption|inactivecaptiontext|infobackground|infotext|menu|menutext|scrollbar|threeddarkshadow|threedface|threedhighlight|threedlightshadow|threedshadow|window|windowframe|windowtext)$/i;
  document.addEventListener("DOMContentLoaded", function () {
    var coloured = document.querySelectorAll("[bgcolor]");
    for (var i = 0; i < coloured.length; i++) {
      var name = (coloured[i].getAttribute("bgcolor") || "").trim();
      if (systemColour.test(name)) coloured[i].style.backgroundColor = name;
    }
  });
  document.addEventListener("click", function (ev) {
    var a = ev.target && ev.target.closest ? ev.target.closest("a[href]") : null;
    if (!a) return;
    var href = a.getAttribute("href") || "";
    // A link that only calls the external object is that call; other script runs.
    var call = /^\s*javascript:\s*(?:window\.)?external\.([A-Za-z_$][A-Za-z0-9_$]{0,63})\(\s*\)\s*;?\s*$/.exec(href);
    if (call) {
      ev.preventDefault();
      post({ external: call[1] });
      return;
    }
    if (/^\s*javascript:/i.test(href)) return;
    ev.preventDefault();
    if (href.length <= 2048) post({ navigate: href });
  }, true);
})();
)JS";

// A JavaScript string literal of an origin: only what an origin is made of.
std::string OriginLiteral(std::string_view origin) {
    // Other characters are dropped, not escaped: without a quote, a backslash or '<' the text can
    // end neither the literal nor the script element.
    std::string out = "\"";
    for (char c : origin)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '/' || c == '.' ||
            c == '-' || c == '[' || c == ']')
            out.push_back(c);
    out.push_back('"');
    return out;
}

}  // namespace

std::string FrameDocument(std::string_view html, std::string_view parentOrigin) {
    std::string script = kFrameScript;
    script.replace(script.find("%ORIGIN%"), 8, OriginLiteral(parentOrigin));
    // The script stands before the page's HTML, so external and the click listener are in place
    // before a script of the page runs.
    std::string out =
        "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<script>" + script + "</script>\n";
    out.append(html);
    return out;
}

std::string FramePolicy(std::string_view parentOrigin) {
    std::string origin;
    // Dropping spaces and semicolons keeps the origin a single value of frame-ancestors; a
    // semicolon would start another directive.
    for (char c : parentOrigin)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '/' || c == '.' ||
            c == '-' || c == '[' || c == ']')
            origin.push_back(c);
    return "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; "
           "style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
           "frame-ancestors " +
           origin;
}

}  // namespace console

// Who may use the console's web front end: requests that name this console's own
// address as their Host, come from its own pages (Origin), and carry the run's secret
// token, first in the printed address and then in an HttpOnly, SameSite=Strict cookie.
// Everything here works on what the browser sent and nothing else, so the fuzz target
// exercises it as the server does.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console {

inline constexpr const char* kCookieName = "tvgconsole";

struct AccessRules {
    std::string token;
    // host:port forms the console answers to, such as "127.0.0.1:8123" and
    // "localhost:8123"; compared without case.
    std::vector<std::string> hosts;
};
struct RequestView {
    std::string_view method;
    std::string_view path;
    std::string_view host;                   // the Host header
    std::optional<std::string_view> origin;  // the Origin header, when sent
    std::string_view cookie;                 // the Cookie header
    std::string_view queryToken;             // ?token= of the request, when sent
    std::string_view fetchSite;              // Sec-Fetch-Site, when sent
};
enum class Access {
    Allow,      // the cookie holds the token
    SetCookie,  // the address's token: answer with the cookie and send the person on
    Deny,       // 403
};
Access CheckAccess(const AccessRules& rules, const RequestView& request);
// The value of one cookie in a Cookie header; empty when it is not there.
std::string_view CookieValue(std::string_view header, std::string_view name);
bool SameSecret(std::string_view a, std::string_view b);  // constant-time for equal lengths

// A person's input as the page posts it: one JSON object with "op" and its fields,
// checked against what each operation takes. Bounded: a body above kMaxInput bytes,
// a text above kMaxText characters, or anything of the wrong type is refused.
inline constexpr std::size_t kMaxInput = 64 * 1024;
inline constexpr std::size_t kMaxText = 32 * 1024;
struct Input {
    std::string op;
    bool forConsole = false;    // select, expand, menu, verb, toolbar, task, about, save
    std::uintptr_t window = 0;  // the model's window, for the model's operations
    nlohmann::json args;        // the checked fields
};
bool ParseInput(std::string_view body, Input* out, std::string* why);
// A window of the model as the page names it: 1 … 16 hexadecimal digits, not 0.
bool ParseWindowHandle(std::string_view text, std::uintptr_t* out);
// A method of a browser document's external object as the page passes it on: a
// script name of 1 … 64 letters, digits, '_' or '$', not starting with a digit.
bool IsExternalName(std::string_view name);

// The document of a browser's view as its sandboxed frame gets it: the page's HTML
// after a small script that makes the document's external object and its links post
// to the console page at `parentOrigin` (its own origin, "http://host:port"), and
// the frame's own policy (no network, no same origin, scripts only inline).
std::string FrameDocument(std::string_view html, std::string_view parentOrigin);
std::string FramePolicy(std::string_view parentOrigin);

}  // namespace console

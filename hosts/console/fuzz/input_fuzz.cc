// Fuzz target of what the console's front end receives from a browser: the posted
// input, the request's access headers, and a browser document's address (the window
// it names) with the frame document and policy built for it. The first byte chooses
// which one the rest is; a parsed input must hold only the fields its operation takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "access.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 0x10) {
        // The address's window, then (after a newline) the Host the request named.
        std::size_t nl = rest.find('\n');
        std::string_view window = rest.substr(0, nl);
        std::string_view host = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
        std::uintptr_t handle = 0;
        if (console::ParseWindowHandle(window, &handle) && handle == 0) std::abort();
        if (console::IsExternalName(window) && (window.empty() || window.size() > 64)) std::abort();
        std::string origin = "http://" + std::string(host);
        std::string policy = console::FramePolicy(origin);
        // Whatever the Host held, the policy stays one header of the frame's own rules.
        if (policy.rfind("sandbox allow-scripts; default-src 'none';", 0) != 0) std::abort();
        if (policy.find_first_of("\r\n,;", policy.rfind(';') + 1) != std::string::npos)
            std::abort();
        std::string doc = console::FrameDocument(window, origin);
        if (doc.rfind("<!DOCTYPE html>", 0) != 0) std::abort();
        // The origin lands in the script as one string literal.
        std::size_t at = doc.find("var parentOrigin = \"");
        if (at == std::string::npos) std::abort();
        std::size_t end = doc.find('"', at + 20);
        if (end == std::string::npos || doc.compare(end, 2, "\";") != 0) std::abort();
        return 0;
    }
    if (data[0] & 1) {
        console::Input in;
        std::string why;
        if (console::ParseInput(rest, &in, &why)) {
            if (!in.args.is_object() || in.args["op"] != in.op) std::abort();
            if (!in.forConsole && in.window == 0) std::abort();
            if (in.args.dump().size() > 4 * console::kMaxInput) std::abort();
        }
        return 0;
    }
    // Host, Origin, Cookie and the address's token, separated by newlines.
    std::string_view parts[5];
    for (int i = 0; i < 4; ++i) {
        std::size_t nl = rest.find('\n');
        parts[i] = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    parts[4] = rest;
    console::AccessRules rules{std::string(64, '7'), {"127.0.0.1:8123", "localhost:8123"}};
    console::RequestView r;
    r.method = (data[0] & 2) ? "GET" : "POST";
    r.path = (data[0] & 4) ? "/" : "/api/state";
    r.host = parts[0];
    if (!parts[1].empty()) r.origin = parts[1];
    r.cookie = parts[2];
    r.queryToken = parts[3];
    r.fetchSite = parts[4];
    console::Access a = console::CheckAccess(rules, r);
    // Nothing but the token itself opens the console.
    bool cookieOk = console::CookieValue(r.cookie, console::kCookieName) == rules.token;
    if (a == console::Access::Allow && !cookieOk) std::abort();
    if (a == console::Access::SetCookie && r.queryToken != rules.token) std::abort();
    return 0;
}

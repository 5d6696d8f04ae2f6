/*
 * Serves a console program's windows to a browser over HTTP and passes the browser's input back.
 * Start registers the routes, binds the port and runs the listener on its own thread. Guard then
 * sees each request first and sets the headers, answers with the token cookie, refuses, or lets
 * the route run. State goes out as JSON built from a window snapshot and from console data fetched
 * on the user-interface thread through OnUi. Input is parsed, then Apply hands it to the console
 * or the addressed window. The page pairs /api/state with /api/wait, using the change count as the
 * version it has seen.
 */
#include "web.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "access.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "platform/text.h"
#include "platform/ui/model.h"

namespace console {

using json = nlohmann::json;

// Each draw supplies one byte, written as two hex digits: 0xA7 gives "a7". The 32 rounds make 64
// characters, well over the 32 that Start demands, and hex needs no escaping in the query string
// or the cookie.
std::string NewToken() {
    std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 32; ++i) {
        unsigned v = rd() & 0xFF;
        t.push_back(hex[v >> 4]);
        t.push_back(hex[v & 15]);
    }
    return t;
}

namespace {

// Lowercase, with no prefix or padding, so a null pointer gives "0" and a 64-bit one at most 16
// digits. The /view route accepts just this form; change both together.
std::string HexOf(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)reinterpret_cast<std::uintptr_t>(p));
    return buf;
}

// These words are part of the JSON the page receives, so renaming one changes the protocol.
const char* KindName(platform::ui::WindowKind k) {
    using K = platform::ui::WindowKind;
    switch (k) {
        case K::Frame:
            return "frame";
        case K::Dialog:
            return "dialog";
        case K::MessageBox:
            return "messagebox";
        case K::PropertySheet:
            return "sheet";
        case K::Wizard:
            return "wizard";
        case K::Menu:
            return "menu";
        case K::Picker:
            return "picker";
    }
    // Reached only by a value outside the listed kinds; such a window is reported as a dialog.
    return "dialog";
}

// Calls itself for submenus. An item without children gets no "children" key at all, so a reader
// must test for the key rather than for an empty array.
json MenuJson(const std::vector<platform::ui::MenuItemView>& items) {
    json a = json::array();
    for (const auto& m : items) {
        json x;
        x["id"] = m.id;
        x["text"] = platform::ToUtf8(m.text);
        x["separator"] = m.separator;
        x["grayed"] = m.grayed;
        x["checked"] = m.checked;
        if (!m.children.empty()) x["children"] = MenuJson(m.children);
        a.push_back(x);
    }
    return a;
}

// Reduces a window class and its style bits to one word. WindowsJson picks the extra fields of a
// control by this word, so a new kind usually needs a branch there too. The class name is
// lower-cased first because Windows treats class names without regard to case.
std::string ControlKind(const platform::ui::ControlView& c) {
    std::u16string cls = platform::AsciiLower(c.className);
    if (cls == u"button") {
        // The button type is a number held in the low style bits, not a set of flags, so it is
        // masked and compared whole. Types not listed, plain push buttons among them, fall through
        // to "button".
        switch (c.style & BS_TYPEMASK) {
            case BS_GROUPBOX:
                return "group";
            case BS_AUTOCHECKBOX:
            case BS_CHECKBOX:
            case BS_AUTO3STATE:
            case BS_3STATE:
                return "check";
            case BS_AUTORADIOBUTTON:
            case BS_RADIOBUTTON:
                return "radio";
            case BS_DEFPUSHBUTTON:
                return "default";
        }
        return "button";
    }
    if (cls == u"static") {
        DWORD t = c.style & SS_TYPEMASK;
        if (t == SS_ICON || t == SS_BITMAP) return "image";
        if (t == SS_ETCHEDHORZ) return "etched";
        return "text";
    }
    if (cls == u"edit") return "edit";
    // The low two bits hold the combo box type: 3 is the drop-down list without free text, while 1
    // and 2 have an edit field and become "combo".
    if (cls == u"combobox") return (c.style & 3) == CBS_DROPDOWNLIST ? "list" : "combo";
    if (cls == u"listbox") return "listbox";
    if (cls == u"syslistview32") return "listview";
    if (cls == u"msctls_updown32") return "updown";
    if (cls == u"sysdatetimepick32") return "datetime";
    if (cls == u"msctls_progress32") return "progress";
    if (cls == u"sysanimate32") return "animate";
    if (cls == u"axhost") return "axhost";
    if (cls == u"htmlview") return "html";
    return "other";
}

// Packs three bytes into 24 bits and emits four 6-bit digits. Missing bytes count as zero and
// their digits become "=": the single byte 0x4D gives v = 0x4D0000, digits 19 and 16, so "TQ==".
// Empty input gives an empty string.
std::string Base64(const std::vector<BYTE>& b) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 3) {
        unsigned v = unsigned(b[i]) << 16 | (i + 1 < b.size() ? unsigned(b[i + 1]) << 8 : 0) |
                     (i + 2 < b.size() ? b[i + 2] : 0);
        out.push_back(t[(v >> 18) & 63]);
        out.push_back(t[(v >> 12) & 63]);
        out.push_back(i + 1 < b.size() ? t[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < b.size() ? t[v & 63] : '=');
    }
    return out;
}

// Builds the "windows" part of /api/state from one snapshot. Keys that make sense for some kinds
// only are left out elsewhere, so the page must check the kind before it reads them.
json WindowsJson() {
    json a = json::array();
    for (const auto& w : platform::ui::Snapshot()) {
        json x;
        x["window"] = HexOf(w.hwnd);
        x["kind"] = KindName(w.kind);
        x["owner"] = HexOf(w.owner);
        x["caption"] = platform::ToUtf8(w.caption);
        x["modal"] = w.modal;
        x["enabled"] = w.enabled;
        x["width"] = w.width;
        x["height"] = w.height;
        // The icon values overlap in their bits: warning is 0x30, which contains both error (0x10)
        // and question (0x20). The masked field is therefore compared whole; testing single bits
        // would mistake one icon for another.
        x["icon"] = (w.boxType & MB_ICONMASK) == MB_ICONERROR         ? "error"
                    : (w.boxType & MB_ICONMASK) == MB_ICONQUESTION    ? "question"
                    : (w.boxType & MB_ICONMASK) == MB_ICONWARNING     ? "warning"
                    : (w.boxType & MB_ICONMASK) == MB_ICONINFORMATION ? "information"
                                                                      : "";
        if (w.kind == platform::ui::WindowKind::PropertySheet ||
            w.kind == platform::ui::WindowKind::Wizard) {
            json pages = json::array();
            for (auto& p : w.pages) pages.push_back(platform::ToUtf8(p));
            x["pages"] = pages;
            x["page"] = w.currentPage;
            x["pageReady"] = w.pageReady;
        }
        if (w.kind == platform::ui::WindowKind::Menu) x["menu"] = MenuJson(w.menu);
        if (w.kind == platform::ui::WindowKind::Picker) x["choice"] = platform::ToUtf8(w.choice);
        json controls = json::array();
        for (const auto& c : w.controls) {
            json y;
            y["window"] = HexOf(c.hwnd);
            y["id"] = c.id;
            y["kind"] = ControlKind(c);
            y["text"] = platform::ToUtf8(c.text);
            y["enabled"] = c.enabled;
            y["visible"] = c.visible;
            y["focused"] = c.focused;
            y["group"] = c.group;
            // A negative host means there is none to report, and the key is then omitted.
            if (c.host >= 0) y["host"] = c.host;
            // Sent as left, top, width, height: a rectangle from (10, 20) to (110, 45) becomes
            // [10, 20, 100, 25]. A control with no positive width gets no "rect" key.
            if (c.rect.right > c.rect.left)
                y["rect"] = {c.rect.left, c.rect.top, c.rect.right - c.rect.left,
                             c.rect.bottom - c.rect.top};
            // The kind is read back once as a string and steers all the branches below.
            std::string k = y["kind"];
            if (k == "check" || k == "radio") y["check"] = c.check;
            // A text that tells its page of clicks: the page follows it like a link.
            if (k == "text" && (c.style & SS_NOTIFY)) y["notify"] = true;
            if (k == "edit") {
                y["multiline"] = (c.style & ES_MULTILINE) != 0;
                y["readonly"] = (c.style & ES_READONLY) != 0;
                y["password"] = (c.style & ES_PASSWORD) != 0;
                y["number"] = (c.style & ES_NUMBER) != 0;
                y["limit"] = c.limit;
                y["wantreturn"] = (c.style & ES_WANTRETURN) != 0;
            }
            if (k == "list" || k == "combo" || k == "listbox") {
                json items = json::array();
                for (auto& i : c.items) items.push_back(platform::ToUtf8(i));
                y["items"] = items;
                y["current"] = c.current;
                y["selected"] = c.selected;
            }
            if (k == "listview") {
                json cols = json::array(), rows = json::array();
                for (auto& col : c.columns)
                    cols.push_back({{"text", platform::ToUtf8(col.text)}, {"width", col.width}});
                // The index travels with each row, so the page need not derive it from the
                // position in the array. A list view keeps its check mark as a state image: image
                // 1 is unchecked and image 2 checked, hence the comparison with 2.
                for (auto& r : c.rows) {
                    json cells = json::array();
                    for (auto& cell : r.cells) cells.push_back(platform::ToUtf8(cell));
                    rows.push_back(
                        {{"index", r.index},
                         {"cells", cells},
                         {"selected", (r.state & LVIS_SELECTED) != 0},
                         {"checked", (r.state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2)},
                         {"image", r.image}});
                }
                y["columns"] = cols;
                y["rows"] = rows;
                y["count"] = c.rowCount;
                y["first"] = c.firstRow;
                y["checkboxes"] = (c.exStyle & LVS_EX_CHECKBOXES) != 0;
                y["header"] = (c.style & LVS_NOCOLUMNHEADER) == 0;
            }
            if (k == "updown" || k == "progress") {
                y["low"] = c.low;
                y["high"] = c.high;
                y["pos"] = c.pos;
                y["buddy"] = HexOf(c.buddy);
            }
            if (k == "datetime") {
                y["none"] = c.timeNone;
                // Six numbers from year to second; the weekday and the milliseconds are dropped.
                // The "date" input in Apply sends the same six back by name.
                y["time"] = {c.time.wYear, c.time.wMonth,  c.time.wDay,
                             c.time.wHour, c.time.wMinute, c.time.wSecond};
                // DTS_TIMEFORMAT is made of more than one bit and shares one with DTS_UPDOWN. Only
                // the full comparison tells a time picker from a date picker with up-down arrows.
                y["timeOnly"] = (c.style & DTS_TIMEFORMAT) == DTS_TIMEFORMAT;
            }
            if (k == "image" && !c.image.empty()) {
                // The picture is embedded in the JSON, which works because the page's policy in
                // Secure allows data: for images.
                y["image"] = "data:" + platform::ToUtf8(c.imageType) + ";base64," + Base64(c.image);
            }
            if (k == "html") {
                std::u16string html;
                // "browser" records where the text came from: true for a browser document, which
                // /view can also serve under this window's number, false for the text of an HTML
                // view, used as the fallback.
                y["browser"] = platform::ui::BrowserDocument(c.hwnd, &html);
                if (!y["browser"].get<bool>()) html = platform::ui::HtmlViewText(c.hwnd);
                y["html"] = platform::ToUtf8(html);
            }
            // The control's font as the page draws it: the face is always the page's own,
            // its weight and slant are the program's.
            if (c.fontWeight >= FW_SEMIBOLD) y["bold"] = true;
            if (c.fontItalic) y["italic"] = true;
            // All bits set stands for no colour of its own. A real COLORREF has a zero top byte,
            // so the two cannot collide.
            if (c.textColor != 0xFFFFFFFF) {
                // Exactly "#", six digits and the terminator. COLORREF keeps red in the lowest
                // byte, so 0x000080FF is written as "#ff8000".
                char col[8];
                std::snprintf(col, sizeof col, "#%02x%02x%02x", GetRValue(c.textColor),
                              GetGValue(c.textColor), GetBValue(c.textColor));
                y["color"] = col;
            }
            controls.push_back(y);
        }
        x["controls"] = controls;
        a.push_back(x);
    }
    return a;
}

// Resources of the page: the files shipped inside the program.
bool Asset(const std::string& name, std::string* body) {
    // Returns false and leaves the body untouched when there is no such resource.
    HMODULE self = platform::ThisModule();
    std::u16string n = platform::ToUtf16(name);
    HRSRC r = FindResourceW(self, n.c_str(), RT_HTML);
    if (!r) return false;
    // Resource data has no terminating zero, so the length must come from SizeofResource. The
    // memory belongs to the module and is not freed here.
    auto* d = static_cast<const char*>(LockResource(LoadResource(self, r)));
    body->assign(d, SizeofResource(self, r));
    return true;
}
// Goes by the suffix alone and is case-sensitive: "a.PNG" becomes application/octet-stream. As
// Secure sends nosniff, the browser will not guess a better type, so a new kind of asset needs its
// line here.
const char* TypeOf(const std::string& name) {
    auto ends = [&](const char* e) {
        std::size_t n = std::strlen(e);
        // The size test must come first: for a name shorter than the suffix the subtraction would
        // wrap around, and compare would throw.
        return name.size() >= n && name.compare(name.size() - n, n, e) == 0;
    };
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".htm") || ends(".html")) return "text/html; charset=utf-8";
    if (ends(".gif")) return "image/gif";
    if (ends(".png")) return "image/png";
    if (ends(".bmp")) return "image/bmp";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace

// The state shared by the route handlers, which run on the HTTP library's threads. The options,
// the rules and the port are settled before the listener thread starts and are only read by the
// handlers after that.
struct WebServer::Impl {
    Console* console;
    WebOptions options;
    AccessRules rules;
    httplib::Server server;
    // Declared after the server so that it is destroyed, and thereby joined, before the server it
    // runs.
    std::jthread thread;
    int port = 0;
    // Identifies the user-interface thread to RunOnWindowThread; the constructor fills it from the
    // console's main window.
    HWND ui = nullptr;

    // Work on the user-interface thread, waited for at most `ms`.
    template <class F>
    bool OnUi(F f, int ms) {
        // Blocks the calling thread until the work is done. False means either that the work could
        // not be handed over or that time ran out, and in the second case the work may still run
        // later. Whatever it captures must therefore stay alive without the caller: capture shared
        // pointers or copies, never references to the caller's locals.
        struct Slot {
            std::mutex mu;
            std::condition_variable cv;
            bool done = false;
        };
        // Shared by the waiter and the work, so whichever finishes last releases it. A slot on the
        // stack would be gone when late work sets done.
        auto slot = std::make_shared<Slot>();
        // Held by pointer so the wrapping lambda can be copied even if F itself cannot.
        auto work = std::make_shared<F>(std::move(f));
        if (!platform::ui::RunOnWindowThread(ui, [slot, work] {
                (*work)();
                std::lock_guard g(slot->mu);
                slot->done = true;
                slot->cv.notify_all();
            }))
            return false;
        std::unique_lock lock(slot->mu);
        // The predicate covers work that finished before the wait began as well as spurious
        // wake-ups.
        return slot->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return slot->done; });
    }

    // Called by Guard before the access decision, so refusals and redirects carry these headers
    // too. The policy starts from nothing and opens only what the page uses; inline scripts and
    // styles stay blocked, so assets must be separate files.
    static void Secure(httplib::Response& res) {
        res.set_header(
            "Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self'; font-src 'self'; frame-src 'self'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Cache-Control", "no-store");
        res.set_header("Cross-Origin-Opener-Policy", "same-origin");
        res.set_header("Cross-Origin-Resource-Policy", "same-origin");
    }

    // Unhandled lets the library go on to the matching route; Handled ends the request with what
    // is in the response.
    httplib::Server::HandlerResponse Guard(const httplib::Request& req, httplib::Response& res) {
        Secure(res);
        RequestView v;
        v.method = req.method;
        v.path = req.path;
        auto host = req.get_header_value("Host");
        auto cookie = req.get_header_value("Cookie");
        auto site = req.get_header_value("Sec-Fetch-Site");
        std::string origin = req.get_header_value("Origin");
        std::string token = req.has_param("token") ? req.get_param_value("token") : "";
        v.host = host;
        v.cookie = cookie;
        v.fetchSite = site;
        // Set only when the header was sent; otherwise the field keeps its default.
        if (req.has_header("Origin")) v.origin = origin;
        v.queryToken = token;
        switch (CheckAccess(rules, v)) {
            case Access::Allow:
                return httplib::Server::HandlerResponse::Unhandled;
            case Access::SetCookie:
                // The cookie has no lifetime, so it ends with the browser session, and HttpOnly
                // hides it from page scripts. Status 303 makes the browser follow with a GET of
                // "/", this time with the cookie instead of the parameter.
                res.set_header("Set-Cookie", std::string(kCookieName) + "=" + rules.token +
                                                 "; Path=/; HttpOnly; SameSite=Strict");
                // The token leaves the address bar and the history.
                res.set_redirect("/", 303);
                return httplib::Server::HandlerResponse::Handled;
            // Leaves the switch for the 403 below.
            case Access::Deny:
                break;
        }
        res.status = 403;
        res.set_content("Forbidden\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    }

    // Must run before the server listens. A route added here is covered by Guard without further
    // steps.
    void Routes() {
        server.set_pre_routing_handler(
            [this](const auto& req, auto& res) { return Guard(req, res); });
        // Larger bodies are turned down by the library before /api/input parses them.
        server.set_payload_max_length(kMaxInput);
        server.set_read_timeout(10, 0);
        server.set_write_timeout(10, 0);
        server.Get("/", [](const httplib::Request&, httplib::Response& res) {
            std::string body;
            Asset("index.html", &body);
            res.set_content(body, "text/html; charset=utf-8");
        });
        // The pattern admits no slash, so the name is a single component, and it is looked up
        // among the resources, not in a directory.
        server.Get(R"(/static/([A-Za-z0-9_.-]{1,64}))",
                   [](const httplib::Request& req, httplib::Response& res) {
                       std::string name = req.matches[1];
                       std::string body;
                       if (!Asset(name, &body)) {
                           res.status = 404;
                           return;
                       }
                       res.set_content(body, TypeOf(name));
                   });
        // res:// addresses of a loaded module's HTML resources (taskpad images and pages).
        server.Get("/res", [](const httplib::Request& req, httplib::Response& res) {
            // Absent parameters read as empty strings: an empty module selects this program's own,
            // an empty name gives 404.
            std::string module = req.get_param_value("m"), name = req.get_param_value("n");
            if (module.size() > 4096 || name.empty() || name.size() > 64) {
                res.status = 404;
                return;
            }
            std::u16string m = platform::ToUtf16(module), n = platform::ToUtf16(name);
            // Only a module the process has loaded: never a file read from the disk.
            HMODULE h = m.empty() ? platform::ThisModule() : GetModuleHandleW(m.c_str());
            HRSRC r = h ? FindResourceW(h, n.c_str(), RT_HTML) : nullptr;
            if (!r) {
                res.status = 404;
                return;
            }
            auto* d = static_cast<const char*>(LockResource(LoadResource(h, r)));
            res.set_content(std::string(d, SizeofResource(h, r)), TypeOf(name));
        });
        server.Get(R"(/image/([a-z]{1,8}-[0-9]{1,4}))", [this](const httplib::Request& req,
                                                               httplib::Response& res) {
            struct Found {
                std::string id;
                std::vector<BYTE> bytes;
                std::string type;
                bool ok = false;
            };
            // Shared with the work because OnUi can give up after three seconds while the image is
            // still being fetched into it.
            auto f = std::make_shared<Found>();
            f->id = req.matches[1];
            auto c = console;
            // The order of the two tests matters: ok may be read only once OnUi has returned true,
            // as until then the other thread may still be writing it.
            if (!OnUi([f, c] { f->ok = c->Image(f->id, &f->bytes, &f->type); }, 3000) || !f->ok) {
                res.status = 404;
                return;
            }
            res.set_content(std::string(f->bytes.begin(), f->bytes.end()), f->type.c_str());
        });
        // A browser's document, for the sandboxed frame that runs it: its own policy
        // (no same origin, no network), framed by the console's own page only.
        server.Get(R"(/view/([0-9a-f]{1,16}))",
                   [](const httplib::Request& req, httplib::Response& res) {
                       std::uintptr_t window = 0;
                       std::u16string html;
                       // The path carries the number that WindowsJson wrote as "window". A number
                       // that does not parse, or a window without a browser document, gives 404.
                       if (!ParseWindowHandle(req.matches[1].str(), &window) ||
                           !platform::ui::BrowserDocument(reinterpret_cast<HWND>(window), &html)) {
                           res.status = 404;
                           return;
                       }
                       std::string origin = "http://" + req.get_header_value("Host");
                       // The library's set_header adds a value rather than replacing one. Without
                       // these erasures two policies would go out, the browser would enforce both,
                       // and the page's frame-ancestors 'none' would keep the frame empty.
                       res.headers.erase("Content-Security-Policy");
                       res.headers.erase("X-Frame-Options");
                       res.headers.erase("Cross-Origin-Opener-Policy");
                       res.set_header("Content-Security-Policy", FramePolicy(origin));
                       res.set_content(FrameDocument(platform::ToUtf8(html), origin),
                                       "text/html; charset=utf-8");
                   });
        server.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
            auto state = std::make_shared<json>();
            // Read before the state is gathered. If the count goes from 7 to 8 meanwhile, the
            // answer says 7 and the next wait since 7 sees the change at once. Read afterwards, it
            // would say 8 and the page could miss that change.
            std::uint64_t version = platform::ui::ChangeCount();
            auto c = console;
            // Console state is gathered on the user-interface thread. If that thread does not
            // answer within three seconds the page gets 503 and no partial state. The json is
            // shared because late work would still write to it.
            if (!OnUi([state, c] { *state = c->State(); }, 3000)) {
                res.status = 503;
                return;
            }
            json out;
            out["version"] = version;
            out["console"] = *state;
            out["windows"] = WindowsJson();
            out["cursor"] = platform::ui::CurrentCursor();
            out["help"] = json::array();
            for (auto& h : platform::ui::HelpTopicsShown())
                out["help"].push_back(platform::ToUtf8(h));
            res.set_content(out.dump(), "application/json; charset=utf-8");
        });
        // The page waits here for the next change (long poll, at most 20 s).
        server.Get("/api/wait", [](const httplib::Request& req, httplib::Response& res) {
            std::uint64_t since = 0;
            // stoull throws on a missing, non-numeric or too large value; since then stays 0 and
            // the request goes on as if nothing had been seen.
            try {
                since = std::stoull(req.get_param_value("since"));
            } catch (...) {
            }
            // Occupies one of the server's threads for as long as it waits.
            std::uint64_t now = platform::ui::WaitForChange(since, 20000);
            res.set_content(json{{"version", now}}.dump(), "application/json");
        });
        server.Post("/api/input", [this](const httplib::Request& req, httplib::Response& res) {
            // A prefix test, so "application/json; charset=utf-8" passes as well. A plain HTML
            // form cannot send this type.
            if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
                res.status = 415;
                return;
            }
            Input in;
            std::string why;
            if (!ParseInput(req.body, &in, &why)) {
                res.status = 400;
                res.set_content(json{{"error", why}}.dump(), "application/json");
                return;
            }
            // 202 says that the input was taken, not that its effect is complete; the page learns
            // of that through the change count. 409 means that it was not taken.
            bool accepted = Apply(in);
            res.status = accepted ? 202 : 409;
            res.set_content(json{{"accepted", accepted}}.dump(), "application/json");
        });
    }

    // Reads the arguments by name and type without checking them, so it must be given only input
    // that ParseInput has accepted. A new operation needs its fields checked there and its branch
    // here.
    bool Apply(const Input& in) {
        if (in.op == "save") {
            // Without a configured file there is nowhere to save, and the request is answered with
            // 409.
            if (options.file.empty()) return false;
            // The work may run after this call has returned, so it takes copies of the pointer and
            // the path. The result reports that saving was handed over, not how it ended.
            auto c = console;
            auto file = options.file;
            return platform::ui::RunOnWindowThread(ui, [c, file] {
                std::string why;
                c->SaveFile(file, &why);
            });
        }
        if (in.forConsole) {
            auto c = console;
            json args = in.args;
            // A menu or a message box may start a modal loop: the input is not waited for.
            return platform::ui::RunOnWindowThread(ui, [c, args] { c->Input(args); });
        }
        HWND w = reinterpret_cast<HWND>(in.window);
        const json& a = in.args;
        namespace ui = platform::ui;
        // From here on "ui" names the namespace and hides the window member of the same name,
        // which is why the calls that need the member stand above.
        if (in.op == "click") return ui::Click(w);
        if (in.op == "focus") return ui::SetFocusTo(w);
        if (in.op == "help") return ui::AskHelp(w);
        if (in.op == "close") return ui::CloseWindow(w);
        if (in.op == "type")
            return ui::TypeText(w, platform::ToUtf16(a["text"].get<std::string>()));
        if (in.op == "choose") return ui::Choose(w, a["index"].get<int>());
        // Must precede the plain "listclick" below, which would otherwise take these clicks too.
        // With add true and check false the click goes to ListClickAdd; with check true it goes to
        // ListClick whatever add and range say.
        if (in.op == "listclick" && (a["add"].get<bool>() || a["range"].get<bool>()) &&
            !a["check"].get<bool>())
            return ui::ListClickAdd(w, a["row"].get<int>(), a["range"].get<bool>());
        if (in.op == "listclick")
            return ui::ListClick(w, a["row"].get<int>(), a["check"].get<bool>());
        if (in.op == "listscroll")
            return ui::ListScroll(w, a["first"].get<int>(), a["count"].get<int>());
        if (in.op == "updown") return ui::TurnUpDown(w, a["delta"].get<int>());
        if (in.op == "date") {
            // Stays all zero when "none" is set, and the date fields are then not read at all. The
            // literal zeros in the filled value are the weekday, which SYSTEMTIME places between
            // month and day, and the milliseconds.
            SYSTEMTIME t{};
            bool none = a["none"].get<bool>();
            if (!none)
                t = SYSTEMTIME{WORD(a["year"].get<int>()),
                               WORD(a["month"].get<int>()),
                               0,
                               WORD(a["day"].get<int>()),
                               WORD(a["hour"].get<int>()),
                               WORD(a["minute"].get<int>()),
                               WORD(a["second"].get<int>()),
                               0};
            return ui::PickDate(w, t, none);
        }
        if (in.op == "key") {
            const std::string& key = a["key"].get_ref<const std::string&>();
            // Any key name other than "escape" and "enter" is sent as Tab.
            return ui::PressKey(w,
                                key == "escape"  ? VK_ESCAPE
                                : key == "enter" ? VK_RETURN
                                                 : VK_TAB,
                                a["shift"].get<bool>());
        }
        // Read as a wide integer because a menu id may exceed the range of int: 3000000000 fits a
        // UINT but not an int.
        if (in.op == "menuitem") return ui::ChooseMenuItem(w, UINT(a["id"].get<long long>()));
        if (in.op == "page") return ui::SheetPage(w, a["index"].get<int>());
        if (in.op == "pick") return ui::Pick(w, platform::ToUtf16(a["text"].get<std::string>()));
        if (in.op == "link")
            return ui::FollowLink(w, platform::ToUtf16(a["href"].get<std::string>()));
        if (in.op == "external")
            return ui::CallExternal(w, platform::ToUtf16(a["name"].get<std::string>()));
        // An operation with no branch above is reported as not accepted.
        return false;
    }
};

// The console is kept as a plain pointer and must outlive the server. Its main window is read
// once, here, so it has to exist by now.
WebServer::WebServer(Console* console, WebOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->console = console;
    impl_->options = std::move(options);
    impl_->ui = console->MainWindow();
}
WebServer::~WebServer() {
    Stop();
}

// The order matters: routes first, then the port, then the rules that need the port, and the
// listener last, so no request is handled with the rules still empty. On failure the reason goes
// to *why, which must not be null.
bool WebServer::Start(std::string* why) {
    Impl& i = *impl_;
    if (i.options.token.size() < 32) {
        *why = "the token is too short";
        return false;
    }
    i.Routes();
    if (i.options.port == 0) {
        // Port 0 asks the system for a free one; the library returns the chosen number, or a
        // negative one on failure.
        i.port = i.server.bind_to_any_port(i.options.listen);
        if (i.port <= 0) {
            *why = "cannot listen on " + i.options.listen;
            return false;
        }
    } else {
        if (!i.server.bind_to_port(i.options.listen, i.options.port)) {
            *why = "cannot listen on " + i.options.listen + ":" + std::to_string(i.options.port);
            return false;
        }
        i.port = i.options.port;
    }
    i.rules.token = i.options.token;
    std::string p = std::to_string(i.port);
    i.rules.hosts = {i.options.listen + ":" + p};
    if (i.options.listen == "127.0.0.1") i.rules.hosts.push_back("localhost:" + p);
    // The reference stays valid because Impl lives on the heap and Stop joins the thread before
    // Impl is destroyed.
    i.thread = std::jthread([&i] { i.server.listen_after_bind(); });
    return true;
}
// May be called repeatedly or without a successful Start, since the join is skipped when no thread
// runs. Never call it from a request handler: the listener waits for its handlers to finish, and
// the handler would be waiting for the listener.
void WebServer::Stop() {
    if (!impl_) return;
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}
// Zero until Start has bound a port.
int WebServer::Port() const {
    return impl_->port;
}
// Meaningful only after Start, when the port is known. The result contains the access token, so
// treat it as a secret and keep it out of logs.
std::string WebServer::Address() const {
    return "http://" + impl_->options.listen + ":" + std::to_string(impl_->port) +
           "/?token=" + impl_->options.token;
}

}  // namespace console

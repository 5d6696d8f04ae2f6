// Dialog templates: the text form of a dialog's control table (platform/ui/model.h).
#include <charconv>
#include <string>

#include "platform/text.h"
#include "platform/ui/model.h"

namespace platform::ui {
namespace {

// The quoted flag keeps "" apart from no token at all, and keeps a caption such as "12" from being
// read as a number. An unquoted token has at least one character.
struct Token {
    std::string text;
    bool quoted = false;
};

// Appends the line's tokens to out, so the caller passes an empty vector. For example, edit 429 ""
// limit=100 gives four tokens, the third quoted and empty. On failure out may hold the tokens read
// so far.
bool Tokenise(std::string_view line, std::vector<Token>* out, std::string* why) {
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        Token t;
        if (c == '"') {
            t.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                // A backslash makes \n a line break and \t a tab; before another character it
                // yields that character, which is how a quote or a backslash gets into a text. As
                // the last character of the line it stays as it is, and the text is then
                // unterminated.
                if (d == '\\' && i < line.size()) {
                    char e = line[i++];
                    d = e == 'n' ? '\n' : e == 't' ? '\t' : e;
                }
                t.text.push_back(d);
            }
            if (!closed) {
                *why = "unterminated text";
                return false;
            }
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                t.text.push_back(line[i++]);
        }
        out->push_back(std::move(t));
    }
    return true;
}

// The whole token must be a decimal number that fits an int: "12a" fails because from_chars stops
// before the end, and a quoted "12" fails because it is text. A leading minus is accepted, so
// callers check the range themselves.
bool Number(const Token& t, int* out) {
    if (t.quoted || t.text.empty()) return false;
    auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), *out);
    return r.ec == std::errc() && r.ptr == t.text.data() + t.text.size();
}

// Each kind here has a branch in ClassOfControl. A kind added to one place must be added to the
// other, or a template that parses will have no window class.
const char* const kKinds[] = {"text",    "icon",    "bitmap",   "etched", "button",   "default",
                              "check",   "check3",  "radio",    "edit",   "list",     "dropdown",
                              "combo",   "listbox", "listview", "updown", "datetime", "progress",
                              "animate", "axhost",  "html",     "group"};

bool KnownKind(const std::string& k) {
    for (const char* known : kKinds)
        if (k == known) return true;
    return false;
}

}  // namespace

// Works on a local template and moves it to out at the very end, so a failed parse leaves the
// caller's template untouched. error is written on failure only and may be null.
bool ParseDialogTemplate(std::string_view text, DialogTemplate* out, std::string* error) {
    DialogTemplate d;
    std::vector<int> open;  // enclosing groups
    bool sawDialog = false;
    int lineNo = 0;
    // A bound on what one dialog may hold: templates are small, and a resource that
    // claims more is not one.
    constexpr std::size_t kMaxControls = 512;
    auto fail = [&](const std::string& what) {
        if (error) *error = "line " + std::to_string(lineNo) + ": " + what;
        return false;
    };
    std::size_t start = 0;
    // The bound includes text.size() so that empty input, or input ending in a line break, still
    // gets a last empty line; the checks of end against text.size() leave the loop after it.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNo;
        std::vector<Token> tok;
        std::string why;
        if (!Tokenise(line, &tok, &why)) return fail(why);
        // A quoted token that begins with # isn't a comment, so it falls through to the error
        // below. The quoted test also guards text[0], as only a quoted token can be empty.
        if (tok.empty() || (!tok[0].quoted && tok[0].text[0] == '#')) {
            if (end == text.size()) break;
            continue;
        }
        if (tok[0].quoted) return fail("a statement starts with a word");
        const std::string& word = tok[0].text;
        if (word == "dialog") {
            if (sawDialog) return fail("second dialog statement");
            if (tok.size() != 4 || !Number(tok[1], &d.width) || !Number(tok[2], &d.height) ||
                !tok[3].quoted || d.width < 0 || d.height < 0 || d.width > 4000 || d.height > 4000)
                return fail("dialog <width> <height> \"caption\"");
            d.caption = ToUtf16(tok[3].text);
            sawDialog = true;
        } else if (!sawDialog) {
            return fail("the dialog statement comes first");
        } else if (word == "style") {
            for (std::size_t i = 1; i < tok.size(); ++i) d.styles.push_back(tok[i].text);
        } else if (word == "font") {
            if (tok.size() != 3 || !Number(tok[1], &d.fontPoints) || !tok[2].quoted ||
                d.fontPoints <= 0 || d.fontPoints > 72)
                return fail("font <points> \"face\"");
            d.font = ToUtf16(tok[2].text);
        } else if (word == "end") {
            if (open.empty() || tok.size() != 1) return fail("end without a group");
            open.pop_back();
        } else if (KnownKind(word)) {
            ControlTemplate c;
            c.kind = word;
            // An id runs from -1 to 65535: the upper end is what fits the 16 bits of a command
            // message, and -1 is the customary id of a control nobody addresses.
            if (tok.size() < 3 || !Number(tok[1], &c.id) || !tok[2].quoted || c.id < -1 ||
                c.id > 0xFFFF)
                return fail(word + " <id> \"caption\"");
            c.caption = ToUtf16(tok[2].text);
            std::size_t i = 3;
            int r[4];
            if (tok.size() >= 7 && Number(tok[3], &r[0])) {
                for (int k = 0; k < 4; ++k)
                    if (!Number(tok[3 + k], &r[k]) || r[k] < 0 || r[k] > 4000)
                        return fail("a rectangle is four numbers from 0 to 4000");
                // The template gives left, top, width and height, while RECT holds edges: 10 20 50
                // 10 becomes left 10, top 20, right 60, bottom 30.
                c.rect = RECT{r[0], r[1], r[0] + r[2], r[1] + r[3]};
                c.hasRect = true;
                i = 7;
            }
            for (; i < tok.size(); ++i) {
                if (tok[i].quoted) return fail("a flag is a word");
                const std::string& f = tok[i].text;
                // The value is checked here but kept as text in the flag, so later readers of
                // "limit=100" may count on a non-negative number after the sign.
                if (f.rfind("limit=", 0) == 0) {
                    int n = 0;
                    if (!Number(Token{f.substr(6), false}, &n) || n < 0) return fail("limit=<n>");
                }
                c.flags.push_back(f);
            }
            // Taken before a group opens itself below, so a group box names the group around it
            // and not itself. The value is an index into controls, which stays good when the
            // vector grows; a pointer wouldn't.
            c.group = open.empty() ? -1 : open.back();
            if (d.controls.size() >= kMaxControls) return fail("too many controls");
            d.controls.push_back(std::move(c));
            if (word == "group") open.push_back(int(d.controls.size()) - 1);
        } else {
            return fail("unknown statement " + word);
        }
        if (end == text.size()) break;
    }
    // These two faults show only once the input has ended, so the message carries the number of
    // the last line read.
    if (!sawDialog) return fail("no dialog statement");
    if (!open.empty()) return fail("a group is not ended");
    *out = std::move(d);
    return true;
}

// Turns a control's kind and flags into a window class and style bits. For example, a "check" with
// the flag "disabled" becomes a Button with BS_AUTOCHECKBOX, WS_TABSTOP, WS_CHILD, WS_VISIBLE and
// WS_DISABLED. An unknown kind returns false and leaves out as it was.
bool ClassOfControl(const ControlTemplate& c, ControlClass* out) {
    auto has = [&](const char* f) {
        for (const auto& x : c.flags)
            if (x == f) return true;
        return false;
    };
    ControlClass r;
    // Kept apart and merged after the branches, because they assign r.style outright and would
    // wipe these bits if they were set first.
    DWORD common = WS_CHILD | (has("hidden") ? 0 : WS_VISIBLE) |
                   (has("disabled") ? WS_DISABLED : 0) | (has("group") ? WS_GROUP : 0);
    const std::string& k = c.kind;
    if (k == "text" || k == "icon" || k == "bitmap" || k == "etched") {
        r.className = WC_STATICW;
        // The order gives the kind precedence over alignment, so "right" and "center" count for
        // plain text and are passed over for an icon, bitmap or etched line.
        r.style = k == "icon"     ? SS_ICON
                  : k == "bitmap" ? SS_BITMAP
                  : k == "etched" ? SS_ETCHEDHORZ
                  : has("right")  ? SS_RIGHT
                  : has("center") ? SS_CENTER
                                  : SS_LEFT;
        if (has("notify")) r.style |= SS_NOTIFY;
    } else if (k == "button" || k == "default" || k == "check" || k == "check3" || k == "radio" ||
               k == "group") {
        r.className = WC_BUTTONW;
        r.style = k == "default"  ? BS_DEFPUSHBUTTON
                  : k == "check"  ? BS_AUTOCHECKBOX
                  : k == "check3" ? BS_AUTO3STATE
                  : k == "radio"  ? BS_AUTORADIOBUTTON
                  : k == "group"  ? BS_GROUPBOX
                                  : BS_PUSHBUTTON;
        // A group box takes no input, so Tab must pass it by.
        if (k != "group") r.style |= WS_TABSTOP;
    } else if (k == "edit") {
        r.className = WC_EDITW;
        r.style = WS_TABSTOP | ES_AUTOHSCROLL;
        if (has("multiline")) r.style |= ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL;
        if (has("readonly")) r.style |= ES_READONLY;
        if (has("number")) r.style |= ES_NUMBER;
        if (has("password")) r.style |= ES_PASSWORD;
        if (has("wantreturn")) r.style |= ES_WANTRETURN;
    } else if (k == "list" || k == "dropdown" || k == "combo") {
        r.className = WC_COMBOBOXW;
        // "list" and "dropdown" mean the same thing, a box with a fixed choice; "combo" also lets
        // a person type.
        r.style = WS_TABSTOP | WS_VSCROLL | (k == "combo" ? CBS_DROPDOWN : CBS_DROPDOWNLIST);
        if (has("sort")) r.style |= CBS_SORT;
    } else if (k == "listbox") {
        r.className = WC_LISTBOXW;
        r.style = WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY;
        if (has("sort")) r.style |= LBS_SORT;
        if (has("multiple")) r.style |= LBS_MULTIPLESEL;
    } else if (k == "listview") {
        r.className = WC_LISTVIEWW;
        r.style = WS_TABSTOP | WS_BORDER | LVS_REPORT;
        if (has("singlesel")) r.style |= LVS_SINGLESEL;
        if (has("ownerdata")) r.style |= LVS_OWNERDATA;
        if (has("showselalways")) r.style |= LVS_SHOWSELALWAYS;
        if (has("noheader")) r.style |= LVS_NOCOLUMNHEADER;
        if (has("checkboxes")) r.exStyle |= LVS_EX_CHECKBOXES;
        // For a list view, exStyle carries LVS_EX_ bits, the control's own extended styles. They
        // overlap in value with the WS_EX_ bits of a window, so the two must not be mixed.
        r.exStyle |= LVS_EX_FULLROWSELECT;
    } else if (k == "updown") {
        r.className = UPDOWN_CLASSW;
        r.style = UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS;
        if (has("autobuddy")) r.style |= UDS_AUTOBUDDY;
        if (has("setbuddyint")) r.style |= UDS_SETBUDDYINT;
    } else if (k == "datetime") {
        r.className = DATETIMEPICK_CLASSW;
        r.style = WS_TABSTOP | (has("time") ? DTS_TIMEFORMAT : DTS_SHORTDATEFORMAT);
        if (has("shownone")) r.style |= DTS_SHOWNONE;
    } else if (k == "progress") {
        r.className = PROGRESS_CLASSW;
    } else if (k == "animate") {
        r.className = ANIMATE_CLASSW;
    } else if (k == "axhost") {
        r.className = AXHOST_CLASSW;
        r.style = WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    } else if (k == "html") {
        r.className = HTMLVIEW_CLASSW;
    } else {
        return false;
    }
    r.style |= common;
    *out = r;
    return true;
}

}  // namespace platform::ui

// Images, cursors, fonts and colours: handles that keep what a person would see.
#include <cstring>
#include <mutex>
#include <set>

#include "internal.h"
#include "platform/resource.h"

namespace platform::ui::detail {
namespace {

// Keeps images, cursors, fonts and brushes as plain records in memory, and hands out each record's
// address as its handle. Creators fill a record and pass it to Make, which registers it in one
// set; functions given a handle look it up there through G before reading it. Nothing is drawn
// here: text colour and font choices are written into the window record, and the image bytes and
// cursor number are there to be fetched. g_mu guards the set and its records, g_cursorMu the
// current cursor, and S().mu the windows.
struct Gdi {
    enum Type { Bitmap, Icon, Font, Brush, Cursor } type;
    std::vector<BYTE> bytes;
    std::u16string mime;
    // For an image, the width asked for at load; for a cursor, its system number, which CursorId
    // reads back.
    int cx = 0;
    int cy = 0;
    COLORREF color = 0;
    LOGFONTW font{};
    // Shared object whose handle is cached in a static table, so DeleteObject must refuse it or
    // the table would dangle.
    bool stock = false;
};
std::mutex g_mu;
// Allocated once and never destroyed, so handles can still be looked up while other statics are
// being torn down.
std::set<Gdi*>& Objects() {
    static auto* s = new std::set<Gdi*>();
    return *s;
}
// Call with g_mu held, and keep it while using the result. The handle is only compared with the
// registered addresses, not dereferenced, so null, foreign or deleted handles give null.
Gdi* G(const void* h) {
    auto* g = static_cast<Gdi*>(const_cast<void*>(h));
    return Objects().count(g) ? g : nullptr;
}
// Takes g_mu itself, so a caller must not already hold it. The set owns the object until
// DeleteObject frees it.
void* Make(Gdi g) {
    std::lock_guard l(g_mu);
    auto* p = new Gdi(std::move(g));
    Objects().insert(p);
    return p;
}

// Judges by the leading bytes, checking the length before each read: 00 00 01 00 gives
// image/x-icon, while empty or unknown data falls through to application/octet-stream.
std::u16string MimeOf(const std::vector<BYTE>& b) {
    if (b.size() >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G')
        return u"image/png";
    if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return u"image/bmp";
    if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0) return u"image/x-icon";
    if (b.size() >= 3 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F') return u"image/gif";
    return u"application/octet-stream";
}

}  // namespace

// Returns a copy, which stays valid after the lock is released and the object deleted. For
// anything but a bitmap or icon the result is empty and *type is left untouched.
std::vector<BYTE> ImageBytes(const void* image, std::u16string* type) {
    std::lock_guard l(g_mu);
    Gdi* g = G(image);
    if (!g || (g->type != Gdi::Bitmap && g->type != Gdi::Icon)) return {};
    if (type) *type = g->mime;
    return g->bytes;
}

}  // namespace platform::ui::detail

namespace platform::ui {
std::vector<BYTE> ImageData(const void* image, std::u16string* type) {
    return detail::ImageBytes(image, type);
}
unsigned CurrentCursor() {
    return detail::CursorId();
}
}  // namespace platform::ui

using namespace platform::ui::detail;
using namespace platform::ui;

HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT) {
    if (type != IMAGE_BITMAP && type != IMAGE_ICON) return nullptr;
    HRSRC r = FindResourceW(instance, name, type == IMAGE_BITMAP ? RT_BITMAP : RT_ICON);
    if (!r) {
        SetLastError(1813);  // ERROR_RESOURCE_TYPE_NOT_FOUND
        return nullptr;
    }
    auto* d = static_cast<const BYTE*>(LockResource(LoadResource(instance, r)));
    Gdi g{type == IMAGE_BITMAP ? Gdi::Bitmap : Gdi::Icon};
    g.bytes.assign(d, d + SizeofResource(instance, r));
    g.mime = MimeOf(g.bytes);
    // The requested size is only recorded; the bytes are not scaled.
    g.cx = cx;
    g.cy = cy;
    return Make(std::move(g));
}
HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name) {
    return static_cast<HBITMAP>(LoadImageW(instance, name, IMAGE_BITMAP, 0, 0, 0));
}
HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
    return static_cast<HICON>(LoadImageW(instance, name, IMAGE_ICON, 32, 32, 0));
}
// Serves every kind of object, which is why DestroyIcon can forward to it. A second delete of the
// same handle finds nothing in the set and returns FALSE.
BOOL DeleteObject(HGDIOBJ object) {
    std::lock_guard l(g_mu);
    Gdi* g = G(object);
    if (!g || g->stock) return FALSE;
    Objects().erase(g);
    delete g;
    return TRUE;
}
BOOL DestroyIcon(HICON icon) {
    return DeleteObject(reinterpret_cast<HGDIOBJ>(icon));
}

namespace {
std::mutex g_cursorMu;
HCURSOR g_cursor = nullptr;
HCURSOR SystemCursor(unsigned id) {
    static std::mutex mu;
    static std::map<unsigned, HCURSOR>* cursors = new std::map<unsigned, HCURSOR>();
    std::lock_guard l(mu);
    // The first request for an id inserts a null entry, which is filled below; later requests get
    // the same handle.
    auto& c = (*cursors)[id];
    if (!c) {
        Gdi g{Gdi::Cursor};
        g.cx = int(id);
        g.stock = true;
        c = static_cast<HCURSOR>(Make(std::move(g)));
    }
    return c;
}
}  // namespace

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    // Only system cursors are served: no instance, and a name that is really a small integer
    // carried in the pointer.
    if (instance || !IS_INTRESOURCE(name)) return nullptr;
    unsigned id = unsigned(reinterpret_cast<std::uintptr_t>(name));
    if (id != IDC_ARROW_ID && id != IDC_WAIT_ID && id != IDC_HAND_ID && id != IDC_APPSTARTING_ID)
        return nullptr;
    return SystemCursor(id);
}
HCURSOR SetCursor(HCURSOR cursor) {
    HCURSOR old;
    {
        std::lock_guard l(g_cursorMu);
        old = g_cursor;
        g_cursor = cursor;
    }
    // The cursor lock was released by the block above, so the two locks are never held together
    // here.
    std::lock_guard g(S().mu);
    Changed();
    return old;
}
HCURSOR GetCursor() {
    std::lock_guard l(g_cursorMu);
    return g_cursor;
}
namespace platform::ui::detail {
// The cursor's system number, 0 for none: the front end shows the wait cursor.
unsigned CursorId() {
    // Fetched before g_mu is taken, so the two locks don't nest. The cursor may be deleted in
    // between, and G then yields 0.
    HCURSOR c = GetCursor();
    std::lock_guard l(g_mu);
    Gdi* g = G(c);
    return g && g->type == Gdi::Cursor ? unsigned(g->cx) : 0;
}
}  // namespace platform::ui::detail

// A device context handed to WM_CTLCOLORSTATIC is the static's own handle.
COLORREF SetTextColor(HDC dc, COLORREF color) {
    std::lock_guard g(S().mu);
    Window* w = Find(reinterpret_cast<HWND>(dc));
    // An unknown handle gives 0xFFFFFFFF, which no RGB value can equal because its top byte is
    // zero.
    if (!w) return 0xFFFFFFFF;
    COLORREF old = w->textColor;
    w->textColor = color;
    Changed();
    return old;
}
COLORREF SetBkColor(HDC, COLORREF) {
    return RGB(255, 255, 255);
}
int SetBkMode(HDC, int) {
    return OPAQUE;
}
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    std::lock_guard l(g_mu);
    Gdi* g = G(object);
    if (g && g->type == Gdi::Font) {
        // Lock order is g_mu first, then S().mu. Code holding S().mu must not call anything here
        // that takes g_mu, or two threads could deadlock.
        std::lock_guard s(S().mu);
        if (Window* w = Find(reinterpret_cast<HWND>(dc))) {
            // The window gets copies of the weight and italic flag, so deleting the font later
            // doesn't affect it.
            w->fontWeight = g->font.lfWeight;
            w->fontItalic = g->font.lfItalic != 0;
            Changed();
        }
    }
    return nullptr;
}
COLORREF GetSysColor(int index) {
    switch (index) {
        case COLOR_WINDOW:
            return RGB(255, 255, 255);
        case COLOR_WINDOWTEXT:
            return RGB(0, 0, 0);
        case COLOR_BTNFACE:
            return RGB(240, 240, 240);
        case COLOR_GRAYTEXT:
            return RGB(109, 109, 109);
        case COLOR_HOTLIGHT:
            return RGB(0, 102, 204);
    }
    return RGB(0, 0, 0);
}
HBRUSH GetSysColorBrush(int index) {
    static HBRUSH brushes[32] = {};
    static std::mutex mu;
    // Checked before the table is touched: 0 to 31 are valid slots, 32 and above or negative give
    // null.
    if (index < 0 || index >= 32) return nullptr;
    std::lock_guard l(mu);
    if (!brushes[index]) {
        Gdi g{Gdi::Brush};
        g.color = GetSysColor(index);
        g.stock = true;
        brushes[index] = static_cast<HBRUSH>(Make(std::move(g)));
    }
    return brushes[index];
}
HGDIOBJ GetStockObject(int index) {
    static HGDIOBJ objects[32] = {};
    static std::mutex mu;
    if (index < 0 || index >= 32) return nullptr;
    std::lock_guard l(mu);
    if (!objects[index]) {
        Gdi g{index == DEFAULT_GUI_FONT ? Gdi::Font : Gdi::Brush};
        // A zeroed LOGFONTW has weight 0, and SelectObject would copy that to the window.
        g.font.lfWeight = FW_NORMAL;
        g.stock = true;
        objects[index] = static_cast<HGDIOBJ>(Make(std::move(g)));
    }
    return objects[index];
}
HBRUSH CreateSolidBrush(COLORREF color) {
    Gdi g{Gdi::Brush};
    g.color = color;
    return static_cast<HBRUSH>(Make(std::move(g)));
}
HFONT CreateFontIndirectW(const LOGFONTW* font) {
    if (!font) return nullptr;
    Gdi g{Gdi::Font};
    g.font = *font;
    return static_cast<HFONT>(Make(std::move(g)));
}
int GetObjectW(HGDIOBJ object, int size, LPVOID out) {
    std::lock_guard l(g_mu);
    Gdi* g = G(object);
    // Answers only for fonts, and only when the buffer holds a whole LOGFONTW; otherwise it writes
    // nothing and returns 0.
    if (!g || g->type != Gdi::Font || !out || size < int(sizeof(LOGFONTW))) return 0;
    std::memcpy(out, &g->font, sizeof(LOGFONTW));
    return int(sizeof(LOGFONTW));
}

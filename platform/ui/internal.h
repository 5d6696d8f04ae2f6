// The window model's shared state: the window table, the threads' queues and the
// one lock that guards both. Window procedures and notifications always run without
// the lock, so a handler may call back into the model.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/prsht.h"
#include "platform/ui/winuser.h"

struct IUnknown;
struct IDispatch;

namespace platform::ui::detail {

enum class Kind {
    Custom,
    Dialog,
    Static,
    Button,
    Edit,
    Combo,
    ListBox,
    ListView,
    UpDown,
    DateTime,
    Progress,
    Animate,
    AxHost,
    HtmlView
};

struct Item {
    std::u16string text;
    LPARAM data = 0;
    bool selected = false;
};
struct Row {
    std::vector<std::u16string> cells;
    UINT state = 0;
    LPARAM lParam = 0;
    int image = -1;
};
struct Sheet;
struct Menu;

struct Window {
    HWND handle = nullptr;
    DWORD thread = 0;
    Kind kind = Kind::Custom;
    std::u16string cls;
    DWORD style = 0;
    DWORD exStyle = 0;
    std::u16string text;
    int id = 0;
    HWND parent = nullptr;
    HWND owner = nullptr;
    std::vector<HWND> children;
    WNDPROC proc = nullptr;
    DLGPROC dlgProc = nullptr;
    LONG_PTR userData = 0;
    LONG_PTR msgResult = 0;
    LONG_PTR dlgUser = 0;
    HINSTANCE instance = nullptr;
    RECT rect{};
    bool hasRect = false;
    HWND groupBox = nullptr;
    bool fromTemplate = false;  // a control of the dialog's template
    std::map<std::u16string, HANDLE> props;
    // Dialogs.
    WindowKind topKind = WindowKind::Dialog;
    bool modal = false;
    bool ended = false;
    INT_PTR result = 0;
    int width = 0;
    int height = 0;
    UINT boxType = 0;
    std::shared_ptr<Sheet> sheet;
    HMENU menu = nullptr;
    UINT menuChoice = 0;
    std::vector<std::u16string> choices;
    std::u16string choice;
    bool chosen = false;
    // Controls.
    UINT check = 0;
    UINT limit = 0;
    DWORD selStart = 0;
    DWORD selEnd = 0;
    std::vector<Item> items;
    int cur = -1;
    std::vector<ListColumn> columns;
    std::vector<Row> rows;
    DWORD lvEx = 0;
    int ownerCount = 0;
    std::set<int> ownerSelected;
    int ownerFocused = -1;
    int firstRow = 0;
    int rowsInView = 20;
    std::map<int, Row> ownerCache;  // rows drawn for the view of an owner-data list
    int low = 0;
    int high = 100;
    int pos = 0;
    HWND buddy = nullptr;
    SYSTEMTIME time{};
    bool timeNone = false;
    COLORREF textColor = 0xFFFFFFFF;
    // The font last given (WM_SETFONT, or the dialog's template font) and how it draws;
    // a dialog owns the font its template names and deletes it when it goes.
    HFONT font = nullptr;
    HFONT ownFont = nullptr;
    LONG fontWeight = 0;
    bool fontItalic = false;
    std::vector<BYTE> image;
    std::u16string imageType;
    IUnknown* control = nullptr;  // ActiveX host: the control and the host's site
    IUnknown* site = nullptr;
    IUnknown* browser = nullptr;  // HTML view: the browser whose window it is (not held)
};

struct SentCall {
    HWND hwnd;
    UINT msg;
    WPARAM w;
    LPARAM l;
    LRESULT result = 0;
    bool done = false;
};
struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT ms;
    TIMERPROC proc;
    std::chrono::steady_clock::time_point due;
};
struct Queue {
    std::deque<MSG> posted;
    std::deque<SentCall*> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
};

struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<HWND, std::unique_ptr<Window>> windows;
    std::vector<HWND> topLevel;  // creation order
    std::map<DWORD, Queue> queues;
    std::map<std::u16string, WNDCLASSEXW> classes;  // lower-cased names
    std::uint64_t changes = 0;
    std::uintptr_t next = 0x1000;
    HWND focus = nullptr;
    ModalHook hook;
    std::vector<std::u16string> help;
};
State& S();
// Under the lock: the window or null.
Window* Find(HWND h);
void Changed();  // under the lock
// A private message whose lParam is a heap std::function<void()> to run.
inline constexpr UINT WM_TVG_RUN = 0x7FF0;
LRESULT Notify(HWND from, UINT code, NMHDR* hdr);  // WM_NOTIFY to from's parent
void Command(HWND from, UINT code);                // WM_COMMAND to from's parent
LRESULT ControlProc(HWND hwnd, Kind kind, UINT msg, WPARAM w, LPARAM l);
LRESULT SheetProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l);
// Runs the modal loop of a window until it ends or is destroyed; answers its result.
INT_PTR RunModal(HWND hwnd, HWND owner, std::u16string* choice = nullptr);
void CallModalHook(HWND hwnd);
HWND CreateFromTemplate(HINSTANCE instance, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param,
                        bool child);
void DrawOwnerRows(HWND listView);  // on the list's own thread
std::u16string Lower(std::u16string_view s);
bool SheetButton(HWND sheet, int id);  // a sheet's own button clicked
bool SelectSheetPage(HWND sheet, int page);
struct SheetView {
    std::vector<std::u16string> titles;
    int current;
    bool apply;
    bool wizard;
    DWORD buttons;
    std::u16string finish;
    HWND page;
};
bool ViewOfSheet(const Window* w, SheetView* out);  // under the lock
std::vector<MenuItemView> MenuView(HMENU h);
bool MenuHasCommand(HMENU h, UINT id);
std::vector<BYTE> ImageBytes(const void* image, std::u16string* type);
unsigned CursorId();
// ActiveX hosts (ole.cc): the control made and activated when the host is created, and
// deactivated, closed and let go while the host still stands when it goes.
void CreateHostedControl(HWND host);
void ReleaseHostedControl(HWND host);
IDispatch* HostExternal(HWND host);  // with a reference; null for none
// The browser (browser.cc): a link followed, a call of the document's external object;
// both on the view's thread.
bool IsBrowserView(HWND view);
void BrowserFollowLink(HWND view, const std::u16string& href);
void BrowserCallExternal(HWND view, const std::u16string& name);
void RegisterBrowserClass();

}  // namespace platform::ui::detail

// The window model as the console shell sees it: what is on screen (a snapshot of
// every top-level window with its controls), a person's input (clicks, typing,
// choices), and a change counter to wait on. Tests drive the model through the same
// calls, so a test's input takes the same road as a person's.
//
// Input calls may come from any thread: each is posted to the thread that owns the
// window and carried out there in its message loop, in order, as the platform
// carries out a person's input. They answer false when the window is gone or the
// input does not apply to it (a disabled control, a click on a static).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "platform/ui/controls.h"
#include "platform/ui/winuser.h"

namespace platform::ui {

// --- Dialog templates ---------------------------------------------------------------
// A dialog resource (RT_DIALOG) is a UTF-8 text, one statement a line ('#' comments):
//   dialog <width> <height> "caption"          size in dialog units
//   style <word>...                             optional: sheetpage, wizardpage, child
//   font <points> "face"                        optional
//   <kind> <id> "caption" [x y w h] [flag]...   one control, in tab order
//   group <id> "caption" [x y w h] ... end      a frame; controls up to "end" are in it
// Kinds: text, icon, bitmap, etched, button, default, check, check3, radio, edit,
// list, dropdown, combo, listbox, listview, updown, datetime, progress, animate,
// axhost, html. Flags: disabled, hidden, group, multiline, readonly, number,
// password, wantreturn, sort, report, checkboxes, ownerdata, singlesel, autobuddy,
// setbuddyint, showselalways, right, center, notify, time, shownone, limit=<n>.
// Sizes are optional: the front end lays a dialog out as a form from the order.
// CreateDialogParamW makes a dialog of style child a shown child of the window it is
// given (a control's own window inside its host), any other an owned pop-up.
struct ControlTemplate {
    std::string kind;
    int id = -1;
    std::u16string caption;
    RECT rect{};
    bool hasRect = false;
    std::vector<std::string> flags;
    int group = -1;  // index of the enclosing group's control, -1 for none
};
struct DialogTemplate {
    int width = 0;
    int height = 0;
    std::u16string caption;
    std::vector<std::string> styles;
    std::u16string font;
    int fontPoints = 8;
    std::vector<ControlTemplate> controls;
};
// false with a reason naming the line for text that is not a template.
bool ParseDialogTemplate(std::string_view text, DialogTemplate* out, std::string* error);
// The class, styles and extended list-view styles of a control kind with its flags.
struct ControlClass {
    std::u16string className;
    DWORD style = 0;
    DWORD exStyle = 0;
};
bool ClassOfControl(const ControlTemplate& control, ControlClass* out);

// --- What is on screen --------------------------------------------------------------
struct ListColumn {
    std::u16string text;
    int width = 0;
    int format = 0;
};
struct ListRow {
    int index = 0;
    std::vector<std::u16string> cells;
    UINT state = 0;  // LVIS_ and the check box state image
    int image = -1;
};
struct ControlView {
    HWND hwnd = nullptr;
    int id = 0;
    std::u16string className;
    DWORD style = 0;
    DWORD exStyle = 0;
    std::u16string text;  // passwords come as many asterisks as characters
    bool enabled = true;
    bool visible = true;
    bool focused = false;
    UINT check = 0;
    RECT rect{};  // in dialog units when the dialog had them; empty otherwise
    int group = -1;
    // The ActiveX host (index in the window's controls) whose control's window holds
    // this one, -1 for none: a hosted control's dialog shows its controls after the
    // host, their rectangles in that dialog's units.
    int host = -1;
    COLORREF textColor = 0xFFFFFFFF;  // set by WM_CTLCOLORSTATIC; all ones: default
    // The weight and slant of the control's font (WM_SETFONT, or the one selected into
    // its device context at WM_CTLCOLORSTATIC); 0: no font of its own.
    LONG fontWeight = 0;
    bool fontItalic = false;
    UINT limit = 0;
    // Lists: items and selection; list views: columns and the rows in view.
    std::vector<std::u16string> items;
    std::vector<int> selected;
    int current = -1;
    std::vector<ListColumn> columns;
    std::vector<ListRow> rows;
    int rowCount = 0;
    int firstRow = 0;
    // Up-down and progress: range and position; date picker: the value.
    int low = 0;
    int high = 0;
    int pos = 0;
    HWND buddy = nullptr;
    SYSTEMTIME time{};
    bool timeNone = false;
    std::vector<BYTE> image;  // icon or bitmap bytes (BMP, ICO or PNG)
    std::u16string imageType;
};
enum class WindowKind { Frame, Dialog, MessageBox, PropertySheet, Wizard, Menu, Picker };
struct MenuItemView {
    UINT id = 0;
    std::u16string text;
    bool separator = false;
    bool grayed = false;
    bool checked = false;
    std::vector<MenuItemView> children;
};
struct WindowView {
    HWND hwnd = nullptr;
    WindowKind kind = WindowKind::Dialog;
    HWND owner = nullptr;
    std::u16string caption;
    bool modal = false;
    bool enabled = true;
    int width = 0;
    int height = 0;
    std::vector<ControlView> controls;
    // Message boxes.
    UINT boxType = 0;
    // Sheets and wizards: pages' titles, the current one and its controls (the page's
    // controls are in `controls`), and the sheet's buttons.
    std::vector<std::u16string> pages;
    int currentPage = -1;
    bool applyEnabled = false;
    DWORD wizardButtons = 0;
    std::u16string finishText;
    // Menus.
    std::vector<MenuItemView> menu;
    // Pickers: the choices offered (folders, files, directory objects).
    std::vector<std::u16string> choices;
    std::u16string choice;
};
// Every top-level window of the process that is visible, oldest first (an owner
// before the windows it owns).
std::vector<WindowView> Snapshot();
// The system number of the cursor set last (IDC_WAIT_ID while a wait cursor is up), 0
// for none.
unsigned CurrentCursor();
// Rises with every change a person could see.
std::uint64_t ChangeCount();
// Waits until ChangeCount() passes seen or timeoutMs passes; answers the count.
std::uint64_t WaitForChange(std::uint64_t seen, int timeoutMs);

// --- A person's input ---------------------------------------------------------------
bool Click(HWND control);  // a button (the sheet's own buttons included), check box, radio,
                           // or a notifying static (STN_CLICKED)
bool TypeText(HWND edit, std::u16string_view text);  // replaces the text, as typing would
bool Choose(HWND list, int index);                   // combo box or list box item
bool SetFocusTo(HWND control);                       // EN_KILLFOCUS of the one that had it
bool ListClick(HWND listView, int row, bool toggleCheck);
// A click with Ctrl held (range false): the row's selection turns over, the other rows
// keep theirs; with Shift held (range true): every row from the focused one to this one
// is selected as well. A single-selection list takes either as a plain click.
bool ListClickAdd(HWND listView, int row, bool range);
// The rows a person scrolled to: an owner-data list asks its parent (a cache hint,
// then each row's text) for exactly these.
bool ListScroll(HWND listView, int firstRow, int rowCount);
bool TurnUpDown(HWND upDown, int delta);
bool PickDate(HWND picker, const SYSTEMTIME& time, bool none);
bool AskHelp(HWND control);  // F1: WM_HELP to the control's dialog
// Escape, Enter or Tab (VK_ESCAPE, VK_RETURN, VK_TAB; shift for Shift+Tab) pressed in a
// control, which takes the focus first, routed as a dialog routes them (winuser.h): to
// the control when its WM_GETDLGCODE keeps the key, else to its top-level window. A
// multi-line edit keeps Enter with ES_WANTRETURN; what the key types into an edit comes
// as its text (TypeText). Any other key answers false.
bool PressKey(HWND control, UINT key, bool shift);
bool ChooseMenuItem(HWND menuWindow, UINT id);       // 0 dismisses the menu
bool CloseWindow(HWND window);                       // the caption's close button
bool SheetPage(HWND sheet, int page);                // a tab of a property sheet
bool Pick(HWND picker, std::u16string_view choice);  // empty: cancel
// A link in an HTML view. In a browser's view it navigates the browser (a
// "javascript:" address is refused: the document's script runs in the front end);
// in any other it comes to the view's parent as NM_CLICK.
bool FollowLink(HWND htmlView, std::u16string_view href);
// The script of a browser's document called a method of its external object: the
// host's external dispatch gets GetIDsOfNames with the name, then Invoke of that
// DISPID as a method without arguments. Names of 1 … kMaxExternalName characters.
inline constexpr std::size_t kMaxExternalName = 64;
bool CallExternal(HWND htmlView, std::u16string_view method);

// Called (on the window's own thread) each time a window becomes shown modal or a
// pop-up menu opens; tests answer message boxes and dialogs from here. Null removes.
using ModalHook = std::function<void(HWND)>;
void SetModalHook(ModalHook hook);

// Runs the work on the thread that owns the window, in its message loop; false when
// the window is gone. (Workers post results to the user-interface thread this way.)
bool RunOnWindowThread(HWND window, std::function<void()> work);

// The bytes and type ("image/bmp", "image/png", ...) of a bitmap or icon handle; empty
// for anything else.
std::vector<BYTE> ImageData(const void* image, std::u16string* type);

// The HTML a view holds.
std::u16string HtmlViewText(HWND view);
// Whether the view is a browser's (its document runs as a page of its own), and then
// its document's text.
bool BrowserDocument(HWND view, std::u16string* html);

// Registers the model's in-process classes (the Global Interface Table, the
// directory object picker) with the component runtime; idempotent.
void RegisterUiClasses();

// The help topics shown so far (ShowHelpTopic, MMCPropertyHelp), newest last.
std::vector<std::u16string> HelpTopicsShown();

}  // namespace platform::ui

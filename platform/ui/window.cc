// Windows, messages, the threads' queues, timers, dialogs, message boxes and menus.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "platform/resource.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/wintime.h"

namespace platform::ui::detail {

// Windows, classes, queues and focus hang on this one object and are guarded by its mutex `mu`.
// That is a plain std::mutex, so a function holding it cannot call another one that takes it. The
// code below therefore copies what it needs under the lock, lets go, and then calls window
// procedures, hooks or SendMessageW.
State& S() {
    static State* s = new State();  // lives as long as the process: windows outlive statics
    return *s;
}
// The caller holds the lock. The pointer is good only while the lock stays held, since
// DestroyWindow erases the entry. After an unlock the handle has to be looked up again.
Window* Find(HWND h) {
    auto& s = S();
    auto it = s.windows.find(h);
    return it == s.windows.end() ? nullptr : it->second.get();
}
// Called under the lock. SendMessageW and TakeMessage sleep on the same condition variable, so
// each change also wakes them to test their conditions again.
void Changed() {
    ++S().changes;
    S().cv.notify_all();
}
std::u16string Lower(std::u16string_view s) {
    return AsciiLower(s);
}
void CallModalHook(HWND hwnd) {
    ModalHook hook;
    {
        // The hook is copied out and run without the lock, so it may itself call window functions
        // that take it.
        std::lock_guard g(S().mu);
        hook = S().hook;
    }
    if (hook) hook(hwnd);
}

// Fills in the sender's part of the header and sends it to the parent synchronously. `hdr` is the
// head of a larger structure, so what the parent writes into that structure is there for the
// caller to read afterwards, as DrawOwnerRows does. A window without a parent gets 0.
LRESULT Notify(HWND from, UINT code, NMHDR* hdr) {
    HWND parent;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(from);
        if (!w) return 0;
        parent = w->parent;
        hdr->hwndFrom = from;
        hdr->idFrom = UINT_PTR(w->id);
        hdr->code = code;
    }
    if (!parent) return 0;
    return SendMessageW(parent, WM_NOTIFY, hdr->idFrom, reinterpret_cast<LPARAM>(hdr));
}
// Packs the control's id into the low word and the code into the high word: id 5 with EN_SETFOCUS
// (0x0100) sends 0x01000005. Only the low 16 bits of the id survive this.
void Command(HWND from, UINT code) {
    HWND parent;
    int id;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(from);
        if (!w) return;
        parent = w->parent;
        id = w->id;
    }
    if (parent)
        SendMessageW(parent, WM_COMMAND, MAKELONG(WORD(id), WORD(code)),
                     reinterpret_cast<LPARAM>(from));
}

namespace {

// Expects a name already lowered. Custom is also the answer for a name nobody registered, so
// CreateWindowExW still has to find it in the class table.
Kind KindOf(const std::u16string& lowerCls) {
    if (lowerCls == u"#32770") return Kind::Dialog;
    if (lowerCls == u"static") return Kind::Static;
    if (lowerCls == u"button") return Kind::Button;
    if (lowerCls == u"edit") return Kind::Edit;
    if (lowerCls == u"combobox") return Kind::Combo;
    if (lowerCls == u"listbox") return Kind::ListBox;
    if (lowerCls == u"syslistview32") return Kind::ListView;
    if (lowerCls == u"msctls_updown32") return Kind::UpDown;
    if (lowerCls == u"sysdatetimepick32") return Kind::DateTime;
    if (lowerCls == u"msctls_progress32") return Kind::Progress;
    if (lowerCls == u"sysanimate32") return Kind::Animate;
    if (lowerCls == u"axhost") return Kind::AxHost;
    if (lowerCls == u"htmlview") return Kind::HtmlView;
    return Kind::Custom;
}

// A dialog's own procedure around the caller's: answers the dialog procedure's value
// for the messages whose answer is that value, DWLP_MSGRESULT for the others it handled.
LRESULT DialogProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    DLGPROC proc;
    {
        std::lock_guard g(S().mu);
        Window* win = Find(hwnd);
        if (!win) return 0;
        proc = win->dlgProc;
        // Reset before each call, so an answer stored through DWLP_MSGRESULT for an earlier
        // message is not given out for this one.
        win->msgResult = 0;
    }
    INT_PTR r = proc ? proc(hwnd, msg, w, l) : FALSE;
    // These go back as they are, even when FALSE: CreateFromTemplate decides from the
    // WM_INITDIALOG value whether to set the focus.
    if (msg == WM_INITDIALOG || msg == WM_CTLCOLORSTATIC || msg == WM_CTLCOLOREDIT) return r;
    if (r) {
        std::lock_guard g(S().mu);
        // Looked up anew, because the procedure may have destroyed its own dialog.
        Window* win = Find(hwnd);
        return win ? win->msgResult : 0;
    }
    // What the platform's dialog does with what the procedure left alone.
    if (msg == WM_CLOSE) {
        // The high word is 0, which equals BN_CLICKED, so closing looks like a press of a Cancel
        // button. It is posted, not sent, and so is handled on a later turn of the message loop.
        PostMessageW(hwnd, WM_COMMAND, IDCANCEL, 0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, w, l);
}

// Runs on the calling thread with the lock released. A window with a sheet goes to SheetProc
// whatever its kind, and the stored window procedure is used for Custom windows only, with
// DefWindowProcW standing in when there is none.
LRESULT CallWindow(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    Kind kind;
    WNDPROC proc;
    bool sheet;
    {
        std::lock_guard g(S().mu);
        Window* win = Find(hwnd);
        if (!win) return 0;
        kind = win->kind;
        proc = win->proc;
        sheet = win->sheet != nullptr;
    }
    if (sheet) return SheetProc(hwnd, msg, w, l);
    if (kind == Kind::Dialog) return DialogProc(hwnd, msg, w, l);
    if (kind != Kind::Custom) return ControlProc(hwnd, kind, msg, w, l);
    return proc ? proc(hwnd, msg, w, l) : DefWindowProcW(hwnd, msg, w, l);
}

// Needs the lock. A queue is made on first use, so messages posted to a thread before it first
// asks for one are kept for it.
Queue& QueueOf(DWORD tid) {
    return S().queues[tid];
}

// Under the lock (held by `lock`): runs the calls other threads sent to this one.
bool RunSent(std::unique_lock<std::mutex>& lock, DWORD tid) {
    bool any = false;
    for (;;) {
        // Fetched again on each turn, because the lock was released while the last call ran and
        // the queue may have changed.
        Queue& q = QueueOf(tid);
        if (q.sent.empty()) return any;
        SentCall* c = q.sent.front();
        // Taken off before the lock is released. The window procedure may send or fetch messages
        // and so come back into RunSent, which would otherwise run the same call twice.
        q.sent.pop_front();
        lock.unlock();
        LRESULT r = CallWindow(c->hwnd, c->msg, c->w, c->l);
        lock.lock();
        c->result = r;
        c->done = true;
        // Wakes the sender, which waits in SendMessageW for `done`.
        S().cv.notify_all();
        any = true;
    }
}

// Destroys nothing itself: it lists the window and its descendants, parents before children. A
// window 1 with children 2 and 3, where 2 has a child 4, gives 1, 2, 4, 3. Owned windows are not
// children and are not listed. Needs the lock.
void Destroy(HWND h, std::vector<HWND>* order) {
    Window* w = Find(h);
    if (!w) return;
    order->push_back(h);
    for (HWND c : w->children) Destroy(c, order);
}

}  // namespace

// Refills the row cache of a list whose rows live with its owner. It works in three steps: the
// range is read under the lock, the parent is asked for each cell without it, and the finished
// rows are stored under it again. Lists without LVS_OWNERDATA are left alone.
void DrawOwnerRows(HWND list) {
    int first, count, columns, total;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(list);
        if (!w || !(w->style & LVS_OWNERDATA)) return;
        total = w->ownerCount;
        // Brings the first row back into range when the list has shrunk: with 5 rows and firstRow
        // 9 it becomes 4, leaving one row to draw. With no rows it is 0 and `count` comes out 0.
        first = std::clamp(w->firstRow, 0, std::max(0, total - 1));
        count = std::min(w->rowsInView, total - first);
        // A list without columns still gets one cell per row, so its text and image are asked for.
        columns = std::max<int>(1, int(w->columns.size()));
        w->firstRow = first;
        w->ownerCache.clear();
    }
    if (count <= 0) {
        std::lock_guard g(S().mu);
        Changed();
        return;
    }
    NMLVCACHEHINT hint{};
    hint.iFrom = first;
    // The hint's end is inclusive: 5 rows from row 10 are 10 to 14.
    hint.iTo = first + count - 1;
    Notify(list, LVN_ODCACHEHINT, &hint.hdr);
    std::map<int, Row> drawn;
    for (int i = first; i < first + count; ++i) {
        Row row;
        for (int c = 0; c < columns; ++c) {
            WCHAR buf[1024] = {0};
            NMLVDISPINFOW di{};
            di.item.mask = LVIF_TEXT | (c == 0 ? LVIF_IMAGE : 0);
            di.item.iItem = i;
            di.item.iSubItem = c;
            di.item.pszText = buf;
            di.item.cchTextMax = 1024;
            // Stays -1, meaning no image, unless the parent fills it in.
            di.item.iImage = -1;
            Notify(list, LVN_GETDISPINFOW, &di.hdr);
            // The parent may write into `buf` or point pszText at a string of its own. The last
            // character is zeroed in case it filled the buffer to the brim without a terminator.
            buf[1023] = 0;
            const WCHAR* t = di.item.pszText ? di.item.pszText : buf;
            row.cells.emplace_back(t);
            if (c == 0) row.image = di.item.iImage;
        }
        drawn[i] = std::move(row);
    }
    std::lock_guard g(S().mu);
    // The parent's handlers ran without the lock and may have destroyed the list.
    Window* w = Find(list);
    if (!w) return;
    for (auto& [i, r] : drawn) {
        // Selection and focus are read now and not with the range, so a change made while the
        // parent was being asked is included.
        r.state = (w->ownerSelected.count(i) ? LVIS_SELECTED : 0) |
                  (w->ownerFocused == i ? LVIS_FOCUSED : 0);
    }
    w->ownerCache = std::move(drawn);
    Changed();
}

// Shows the window and runs a message loop until EndDialog marks it ended, the window is gone, or
// the thread is told to quit. The window is destroyed before this returns. The answer is -1 if the
// window did not exist to begin with.
INT_PTR RunModal(HWND hwnd, HWND owner, std::u16string* choice) {
    {
        std::lock_guard g(S().mu);
        Window* w = Find(hwnd);
        if (!w) return -1;
        w->modal = true;
        w->style |= WS_VISIBLE;
        Changed();
    }
    // Remembered so that an owner already disabled, by an outer modal window for one, is not
    // enabled when this one ends.
    bool ownerWasEnabled = owner && IsWindowEnabled(owner);
    if (ownerWasEnabled) EnableWindow(owner, FALSE);
    CallModalHook(hwnd);
    MSG m;
    bool quit = false;
    int quitCode = 0;
    for (;;) {
        {
            std::lock_guard g(S().mu);
            // Tested before each fetch, so a dialog that called EndDialog while handling
            // WM_INITDIALOG gives its result without waiting for a message.
            Window* w = Find(hwnd);
            if (!w || w->ended) break;
        }
        // No window filter: messages for the thread's other windows are served here too, and so
        // are its timers.
        if (!GetMessageW(&m, nullptr, 0, 0)) {
            quit = true;
            // Fetching WM_QUIT cleared the queue's quit flag, so the code has to be kept here to
            // be posted again below.
            quitCode = int(m.wParam);
            break;
        }
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    INT_PTR result = 0;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(hwnd);
        // Read before DestroyWindow below erases the entry that holds it.
        if (w) result = w->result;
        if (w && choice) *choice = w->chosen ? w->choice : std::u16string();
    }
    if (ownerWasEnabled) EnableWindow(owner, TRUE);
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    if (quit) PostQuitMessage(quitCode);  // the enclosing loop ends as well
    return result;
}

}  // namespace platform::ui::detail

using namespace platform::ui::detail;
using namespace platform::ui;

// Makes the entry under the lock and sends WM_CREATE after it. The class must be one of the
// built-in kinds or registered before, and a parent that is given must exist; otherwise the answer
// is nullptr. Of the built-in kinds only AxHost is told of its creation.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menuOrId, HINSTANCE instance,
                     LPVOID param) {
    if (!className) return nullptr;
    std::u16string cls(className);
    std::u16string lower = Lower(cls);
    Kind kind = KindOf(lower);
    WNDPROC proc = nullptr;
    HWND h;
    {
        std::lock_guard g(S().mu);
        if (kind == Kind::Custom) {
            auto it = S().classes.find(lower);
            if (it == S().classes.end()) {
                SetLastError(1407);  // ERROR_CANNOT_FIND_WND_CLASS
                return nullptr;
            }
            proc = it->second.lpfnWndProc;
        }
        if (parent && !Find(parent)) return nullptr;
        auto w = std::make_unique<Window>();
        // A handle is a number from a rising counter, not an address, so a stale handle is simply
        // not found in the table.
        S().next += 0x10;
        h = reinterpret_cast<HWND>(S().next);
        w->handle = h;
        // The creating thread owns the window: what is posted to it, and its timers, go into that
        // thread's queue.
        w->thread = GetCurrentThreadId();
        w->kind = kind;
        w->cls = cls;
        w->style = style;
        w->exStyle = exStyle;
        w->text = windowName ? std::u16string(windowName) : std::u16string();
        w->proc = proc;
        w->instance = instance;
        w->rect = RECT{x, y, x + width, y + height};
        // A child given a size has a place in its parent (a template may say otherwise).
        w->hasRect = (style & WS_CHILD) && width > 0 && height > 0;
        // The same two arguments mean different things by style. A child takes them as its parent
        // and its control id, any other window as its owner and its menu; TrackPopupMenu hands
        // over its menu this way.
        if (style & WS_CHILD) {
            w->parent = parent;
            w->id = int(reinterpret_cast<std::intptr_t>(menuOrId));
        } else {
            w->owner = parent;
            w->menu = menuOrId;
        }
        if (kind == Kind::Edit) w->limit = 30000;
        // The low two bits hold the combo box type as a number, not as flags: CBS_DROPDOWN is 2
        // and CBS_DROPDOWNLIST is 3, so both bits must be compared. A drop-down list starts with
        // no text, whatever caption was given.
        if (kind == Kind::Combo && (style & 3) == CBS_DROPDOWNLIST) w->text.clear();
        if (kind == Kind::UpDown) {
            w->low = 100;  // the platform's default range runs backwards, 100 to 0
            w->high = 0;
            w->pos = 0;
        }
        if (kind == Kind::DateTime) {
            // A new picker shows the present moment, as a person expects of an unset date.
            GetLocalTime(&w->time);
        }
        // A child is one of its parent's controls; an owned window stays top-level.
        if (style & WS_CHILD) {
            if (!parent) return nullptr;
            Find(parent)->children.push_back(h);
        } else {
            S().topLevel.push_back(h);
        }
        // An up-down with UDS_AUTOBUDDY takes the control created before it.
        if (kind == Kind::UpDown && (style & UDS_AUTOBUDDY) && parent) {
            auto& sib = Find(parent)->children;
            // The new up-down is already the last child here, so the control before it is at size
            // - 2. With an edit and then the up-down, size is 2 and the buddy is element 0.
            if (sib.size() >= 2) w->buddy = sib[sib.size() - 2];
        }
        // Has to come before the next line, which moves `w` away.
        S().queues[w->thread];
        S().windows[h] = std::move(w);
        Changed();
    }
    if (kind == Kind::AxHost) ControlProc(h, kind, WM_CREATE, 0, 0);
    if (kind == Kind::Custom) {
        // Sent once the window can be found by its handle and the lock is free, since the
        // procedure will use both. The lParam is `param` itself, and an answer of -1 refuses the
        // window, which is then destroyed.
        if (SendMessageW(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(param)) == -1) {
            DestroyWindow(h);
            return nullptr;
        }
    }
    return h;
}

// Goes in stages: hosted controls are released, the subtree is told, then the entries are erased
// under one lock. Procedures run between the stages and may destroy windows themselves, so each
// stage looks its handles up anew.
BOOL DestroyWindow(HWND hwnd) {
    std::vector<HWND> order;
    // Hosted controls are deactivated while their hosts still stand, the innermost
    // first: a control's own window goes with its deactivation, not under it.
    std::vector<HWND> hosts;
    {
        std::lock_guard g(S().mu);
        Destroy(hwnd, &order);
        for (HWND h : order)
            if (Find(h)->kind == Kind::AxHost && Find(h)->control) hosts.push_back(h);
        order.clear();
    }
    for (auto it = hosts.rbegin(); it != hosts.rend(); ++it) ReleaseHostedControl(*it);
    {
        std::lock_guard g(S().mu);
        // The list is built a second time, because releasing the controls ran without the lock and
        // may have removed windows. If `hwnd` itself went with them, there is nothing left to do.
        Destroy(hwnd, &order);
        if (order.empty()) return FALSE;
    }
    for (HWND h : order) SendMessageW(h, WM_DESTROY, 0, 0);
    // WM_DESTROY went to parents before their children; WM_NCDESTROY goes the other way round, so
    // a parent hears it last.
    for (auto it = order.rbegin(); it != order.rend(); ++it) SendMessageW(*it, WM_NCDESTROY, 0, 0);
    std::vector<IUnknown*> controls;
    std::vector<HFONT> fonts;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(hwnd);
        if (w && w->parent) {
            Window* p = Find(w->parent);
            // Must go together with the table entry: GetDlgItem, GetNextDlgTabItem and others use
            // Find on a listed child without testing for null.
            if (p) std::erase(p->children, hwnd);
        }
        std::erase(S().topLevel, hwnd);
        for (HWND h : order) {
            Window* x = Find(h);
            if (!x) continue;
            if (x->control) controls.push_back(x->control);
            if (x->ownFont) fonts.push_back(x->ownFont);
            // The focus is dropped, not passed on, and no EN_KILLFOCUS is sent.
            if (S().focus == h) S().focus = nullptr;
            for (auto& [tid, q] : S().queues) {
                std::erase_if(q.timers, [&](const Timer& t) { return t.hwnd == h; });
                // What was posted to a window that is gone is dropped with it.
                std::erase_if(q.posted, [&](const MSG& m) {
                    if (m.hwnd != h) return false;
                    // This message owns a heap-allocated function in its lParam, which
                    // DispatchMessageW would have freed. Dropped undelivered, it has to be freed
                    // here.
                    if (m.message == WM_TVG_RUN)
                        delete reinterpret_cast<std::function<void()>*>(m.lParam);
                    return true;
                });
            }
            S().windows.erase(h);
        }
        Changed();
    }
    // Done after the lock is released: a control's Release may call back into windows, and the
    // fonts' own lock must not be taken while the window table's is held.
    for (IUnknown* c : controls) c->Release();
    for (HFONT f : fonts) DeleteObject(f);
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    std::lock_guard g(S().mu);
    return Find(hwnd) != nullptr;
}
HWND GetParent(HWND hwnd) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    // A child answers its parent, a top-level window its owner, as on the platform.
    return w ? (w->parent ? w->parent : w->owner) : nullptr;
}
HWND GetWindow(HWND hwnd, UINT cmd) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    if (!w) return nullptr;
    if (cmd == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
    if (cmd == GW_OWNER) return w->owner;
    // Siblings are the parent's children, or the top-level windows when there is no parent. The
    // order is that of the vector: order of creation, until SetWindowPos moves a child.
    const std::vector<HWND>* sib = nullptr;
    if (w->parent) {
        sib = &Find(w->parent)->children;
    } else {
        sib = &S().topLevel;
    }
    auto it = std::find(sib->begin(), sib->end(), hwnd);
    if (it == sib->end()) return nullptr;
    switch (cmd) {
        case GW_HWNDFIRST:
            return sib->front();
        case GW_HWNDLAST:
            return sib->back();
        case GW_HWNDNEXT:
            return it + 1 == sib->end() ? nullptr : *(it + 1);
        case GW_HWNDPREV:
            return it == sib->begin() ? nullptr : *(it - 1);
    }
    return nullptr;
}
// Searches direct children only; with a repeated id the first in child order wins.
HWND GetDlgItem(HWND dialog, int id) {
    std::lock_guard g(S().mu);
    Window* w = Find(dialog);
    if (!w) return nullptr;
    for (HWND c : w->children)
        if (Find(c)->id == id) return c;
    return nullptr;
}
int GetDlgCtrlID(HWND hwnd) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    return w ? w->id : 0;
}
int GetClassNameW(HWND hwnd, LPWSTR buffer, int size) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    if (!w || !buffer || size <= 0) return 0;
    // One place is kept for the terminator: "Button" into a buffer of 4 gives "But" and returns 3.
    // The name is as spelled at creation, not lowered.
    int n = std::min<int>(size - 1, int(w->cls.size()));
    std::copy_n(w->cls.data(), n, buffer);
    buffer[n] = 0;
    return n;
}
BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
    // A null text becomes the empty string, so the receiver of WM_SETTEXT gets a readable pointer
    // from here.
    return SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u"")) != 0;
}
int GetWindowTextW(HWND hwnd, LPWSTR buffer, int size) {
    return int(SendMessageW(hwnd, WM_GETTEXT, WPARAM(size), reinterpret_cast<LPARAM>(buffer)));
}
int GetWindowTextLengthW(HWND hwnd) {
    return int(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0));
}
BOOL EnableWindow(HWND hwnd, BOOL enable) {
    bool wasDisabled;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(hwnd);
        if (!w) return FALSE;
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (enable)
            w->style &= ~WS_DISABLED;
        else
            w->style |= WS_DISABLED;
        Changed();
    }
    // WM_ENABLE goes out only on a real change: enabling a disabled window compares true with
    // false and sends, while enabling an enabled one compares false with false and does not. It is
    // sent after the lock is released.
    if (wasDisabled != !enable) SendMessageW(hwnd, WM_ENABLE, enable, 0);
    return wasDisabled;
}
BOOL IsWindowEnabled(HWND hwnd) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    return w && !(w->style & WS_DISABLED);
}
BOOL ShowWindow(HWND hwnd, int cmd) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    if (!w) return FALSE;
    bool was = (w->style & WS_VISIBLE) != 0;
    // Any command but SW_HIDE makes the window visible. The answer is whether it was visible
    // before, and no message is sent.
    if (cmd == SW_HIDE)
        w->style &= ~WS_VISIBLE;
    else
        w->style |= WS_VISIBLE;
    Changed();
    return was;
}
BOOL IsWindowVisible(HWND hwnd) {
    std::lock_guard g(S().mu);
    // Climbs through the parents, and one hidden ancestor hides the window; owners do not count.
    for (Window* w = Find(hwnd); w; w = Find(w->parent))
        if (!(w->style & WS_VISIBLE)) return FALSE;
    // The loop also falls through when the window does not exist, so that case is told apart here.
    return Find(hwnd) != nullptr;
}
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    if (!w) return 0;
    switch (index) {
        case GWL_STYLE:
            return LONG_PTR(w->style);
        case GWL_EXSTYLE:
            return LONG_PTR(w->exStyle);
        case GWLP_ID:
            return w->id;
        case GWLP_USERDATA:
            return w->userData;
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(w->proc);
        case GWLP_HINSTANCE:
            return reinterpret_cast<LONG_PTR>(w->instance);
    }
    // The DWLP_ indices have a meaning only for dialogs and sheets; for other windows they answer
    // 0.
    if (w->kind == Kind::Dialog || w->sheet) {
        if (index == DWLP_MSGRESULT) return w->msgResult;
        if (index == DWLP_USER) return w->dlgUser;
        if (index == DWLP_DLGPROC) return reinterpret_cast<LONG_PTR>(w->dlgProc);
    }
    return 0;
}
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    if (!w) return 0;
    LONG_PTR old = 0;
    // May come before the write: the lock is held to the end, so whoever is woken sees the new
    // value.
    Changed();
    switch (index) {
        case GWL_STYLE:
            old = LONG_PTR(w->style);
            w->style = DWORD(value);
            return old;
        case GWL_EXSTYLE:
            old = LONG_PTR(w->exStyle);
            w->exStyle = DWORD(value);
            return old;
        case GWLP_ID:
            old = w->id;
            w->id = int(value);
            return old;
        case GWLP_USERDATA:
            old = w->userData;
            w->userData = value;
            return old;
        case GWLP_WNDPROC:
            old = reinterpret_cast<LONG_PTR>(w->proc);
            w->proc = reinterpret_cast<WNDPROC>(value);
            return old;
    }
    if (w->kind == Kind::Dialog || w->sheet) {
        // The swap moves the stored answer into `old`, and the new value then replaces the 0 left
        // behind. DialogProc picks it up once the dialog procedure returns.
        if (index == DWLP_MSGRESULT) std::swap(old, w->msgResult), w->msgResult = value;
        if (index == DWLP_USER) old = w->dlgUser, w->dlgUser = value;
        if (index == DWLP_DLGPROC)
            old = reinterpret_cast<LONG_PTR>(w->dlgProc),
            w->dlgProc = reinterpret_cast<DLGPROC>(value);
    }
    return old;
}
LONG GetWindowLongW(HWND hwnd, int index) {
    return LONG(GetWindowLongPtrW(hwnd, index));
}
// A style with the top bit set, such as WS_POPUP, is negative as a LONG and arrives sign-extended;
// the cast to DWORD in SetWindowLongPtrW cuts it back to the same 32 bits.
LONG SetWindowLongW(HWND hwnd, int index, LONG value) {
    return LONG(SetWindowLongPtrW(hwnd, index, value));
}
// There is one focus for the whole process, not one per thread. Only edits report a change to
// their parent, and the focus is already moved when they do, so GetFocus inside EN_KILLFOCUS
// answers the new window.
HWND SetFocus(HWND hwnd) {
    HWND old;
    Kind oldKind = Kind::Custom, newKind = Kind::Custom;
    {
        std::lock_guard g(S().mu);
        old = S().focus;
        if (hwnd && !Find(hwnd)) return nullptr;
        if (old == hwnd) return old;
        if (Window* o = Find(old)) oldKind = o->kind;
        if (Window* n = Find(hwnd)) newKind = n->kind;
        S().focus = hwnd;
        Changed();
    }
    if (oldKind == Kind::Edit) Command(old, EN_KILLFOCUS);
    if (newKind == Kind::Edit) Command(hwnd, EN_SETFOCUS);
    return old;
}
HWND GetFocus() {
    std::lock_guard g(S().mu);
    return S().focus;
}
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    if (!w) return FALSE;
    // The top of the Z order is the first of its parent's children, as GW_HWNDFIRST says;
    // a sibling named as `after` gets the window right behind it.
    if (!(flags & SWP_NOZORDER) && w->parent && after != hwnd) {
        Window* p = Find(w->parent);
        auto& sib = p->children;
        if (after == HWND_TOP) {
            std::erase(sib, hwnd);
            sib.insert(sib.begin(), hwnd);
        } else if (std::find(sib.begin(), sib.end(), after) != sib.end()) {
            // Erased first and searched for afterwards, since erasing shifts the positions:
            // putting C after A in A, B, C gives A, C, B.
            std::erase(sib, hwnd);
            sib.insert(std::find(sib.begin(), sib.end(), after) + 1, hwnd);
        }
    }
    if (!(flags & SWP_NOMOVE)) {
        // A move keeps the size and comes before the resize, which counts from the new corner. A
        // rectangle 10,10,110,60 moved to 0,0 becomes 0,0,100,50, and a width of 200 then puts the
        // right edge at 200.
        LONG ww = w->rect.right - w->rect.left, hh = w->rect.bottom - w->rect.top;
        w->rect = RECT{x, y, x + ww, y + hh};
    }
    if (!(flags & SWP_NOSIZE)) {
        w->rect.right = w->rect.left + cx;
        w->rect.bottom = w->rect.top + cy;
    }
    if (flags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
    if (flags & SWP_HIDEWINDOW) w->style &= ~WS_VISIBLE;
    Changed();
    return TRUE;
}
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
    // SWP_NOZORDER is needed here: without it the null `after` would read as HWND_TOP and bring
    // the window to the front.
    return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER);
}
BOOL GetWindowRect(HWND hwnd, RECT* rect) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    if (!w || !rect) return FALSE;
    *rect = w->rect;
    return TRUE;
}
BOOL GetClientRect(HWND hwnd, RECT* rect) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    if (!w || !rect) return FALSE;
    *rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}
// Uses one fixed scale for any dialog, 3/2 across and 2 down, so a button of 50 by 14 units
// becomes 75 by 28 pixels. Multiplying before dividing drops at most half a pixel.
BOOL MapDialogRect(HWND, RECT* r) {
    if (!r) return FALSE;
    r->left = r->left * 3 / 2;
    r->right = r->right * 3 / 2;
    r->top *= 2;
    r->bottom *= 2;
    return TRUE;
}
BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL) {
    std::lock_guard g(S().mu);
    // A null handle is accepted, as the platform takes it to mean all windows. Nothing is painted
    // here; the change is only counted and announced.
    if (!Find(hwnd) && hwnd) return FALSE;
    Changed();
    return TRUE;
}
BOOL UpdateWindow(HWND hwnd) {
    return IsWindow(hwnd);
}
BOOL SetForegroundWindow(HWND hwnd) {
    return IsWindow(hwnd);
}
HWND GetDesktopWindow() {
    return nullptr;
}
BOOL SetPropW(HWND hwnd, LPCWSTR name, HANDLE data) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    if (!w || !name) return FALSE;
    w->props[name] = data;
    return TRUE;
}
HANDLE GetPropW(HWND hwnd, LPCWSTR name) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    if (!w || !name) return nullptr;
    auto it = w->props.find(name);
    return it == w->props.end() ? nullptr : it->second;
}
// Takes the handle out of the table and gives it back. What it refers to is not freed here, nor in
// DestroyWindow, so that remains with the caller.
HANDLE RemovePropW(HWND hwnd, LPCWSTR name) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    if (!w || !name) return nullptr;
    auto it = w->props.find(name);
    if (it == w->props.end()) return nullptr;
    HANDLE h = it->second;
    w->props.erase(it);
    return h;
}

ATOM RegisterClassExW(const WNDCLASSEXW* cls) {
    if (!cls || !cls->lpszClassName || !cls->lpfnWndProc) return 0;
    std::lock_guard g(S().mu);
    std::u16string name = Lower(cls->lpszClassName);
    // Names are kept lowered, so "MyWnd" and "MYWND" are the same class, and the names of the
    // built-in kinds cannot be taken.
    if (KindOf(name) != Kind::Custom || S().classes.count(name)) {
        SetLastError(1410);  // ERROR_CLASS_ALREADY_EXISTS
        return 0;
    }
    S().classes[name] = *cls;
    return ATOM(0xC000 + S().classes.size());
}
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    if (!className) return FALSE;
    std::lock_guard g(S().mu);
    // Windows already made of the class go on working, since each copied the procedure when it was
    // created.
    return S().classes.erase(Lower(className)) ? TRUE : FALSE;
}
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
        case WM_SETTEXT: {
            std::lock_guard g(S().mu);
            Window* win = Find(hwnd);
            if (!win) return FALSE;
            win->text = l ? std::u16string(reinterpret_cast<LPCWSTR>(l)) : std::u16string();
            Changed();
            return TRUE;
        }
        case WM_GETTEXT: {
            std::lock_guard g(S().mu);
            Window* win = Find(hwnd);
            auto* buf = reinterpret_cast<LPWSTR>(l);
            // A size of 0 has to be caught here, because w - 1 is unsigned and would wrap to a
            // huge count.
            if (!win || !buf || w == 0) return 0;
            std::size_t n = std::min<std::size_t>(w - 1, win->text.size());
            std::copy_n(win->text.data(), n, buf);
            buf[n] = 0;
            return LRESULT(n);
        }
        case WM_GETTEXTLENGTH: {
            std::lock_guard g(S().mu);
            Window* win = Find(hwnd);
            return win ? LRESULT(win->text.size()) : 0;
        }
        case WM_SETFONT: {
            // What the font draws is read before the window table's lock: the fonts
            // have a lock of their own, taken first wherever both are held.
            auto font = reinterpret_cast<HFONT>(w);
            LOGFONTW face{};
            const bool known = font && GetObjectW(font, sizeof face, &face) == int(sizeof face);
            std::lock_guard g(S().mu);
            Window* win = Find(hwnd);
            if (!win) return 0;
            // The window only notes the handle and does not own the font; a font it has to delete
            // is kept in ownFont. A weight of 0 stands for a font whose description could not be
            // read.
            win->font = font;
            win->fontWeight = known ? face.lfWeight : 0;
            win->fontItalic = known && face.lfItalic;
            Changed();
            return 0;
        }
        case WM_GETFONT: {
            std::lock_guard g(S().mu);
            Window* win = Find(hwnd);
            return win ? reinterpret_cast<LRESULT>(win->font) : 0;
        }
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
    }
    return 0;
}
LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    return proc ? proc(hwnd, msg, w, l) : 0;
}

// Calls the window directly on its own thread, or queues the call for the owning thread and waits
// for the answer. A window that does not exist answers 0.
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    DWORD tid = GetCurrentThreadId();
    std::unique_lock lock(S().mu);
    Window* win = Find(hwnd);
    if (!win) return 0;
    // Controls keep their state under the lock, so any thread may ask them at once.
    if (win->thread == tid ||
        (win->kind != Kind::Custom && win->kind != Kind::Dialog && !win->sheet)) {
        lock.unlock();
        return CallWindow(hwnd, msg, w, l);
    }
    SentCall call{hwnd, msg, w, l};
    QueueOf(win->thread).sent.push_back(&call);
    // Copied now, because `win` may no longer be valid once the wait lets go of the lock.
    DWORD target = win->thread;
    S().cv.notify_all();
    while (!call.done) {
        // While it waits, this thread serves the calls sent to it. Without this, two threads
        // sending to each other would wait forever.
        RunSent(lock, tid);
        // RunSent lets go of the lock while it works, so the answer may have come meanwhile; the
        // test saves a needless wait.
        if (call.done) break;
        if (!Find(hwnd)) {
            // The window went away before its thread took the call.
            std::erase(QueueOf(target).sent, &call);
            return 0;
        }
        S().cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    return call.result;
}
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT msg, WPARAM w, LPARAM l) {
    HWND c = GetDlgItem(dialog, id);
    return c ? SendMessageW(c, msg, w, l) : 0;
}
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    std::lock_guard g(S().mu);
    Window* win = Find(hwnd);
    if (!win) return FALSE;
    // Queued for the thread that owns the window, whichever thread posts, and left there until
    // that thread fetches it.
    QueueOf(win->thread).posted.push_back(MSG{hwnd, msg, w, l, 0, {0, 0}});
    S().cv.notify_all();
    return TRUE;
}
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM w, LPARAM l) {
    std::lock_guard g(S().mu);
    // The message has no window, so DispatchMessageW drops it unless it is WM_TVG_RUN or a timer
    // with a procedure. The loop that fetches it has to look at it itself.
    QueueOf(threadId).posted.push_back(MSG{nullptr, msg, w, l, 0, {0, 0}});
    S().cv.notify_all();
    return TRUE;
}
void PostQuitMessage(int code) {
    std::lock_guard g(S().mu);
    Queue& q = QueueOf(GetCurrentThreadId());
    // Quitting is a flag and not a queued message, so what is already posted is served first. Two
    // calls before the flag is read count as one, with the later code.
    q.quit = true;
    q.quitCode = code;
    S().cv.notify_all();
}

namespace {
// Serves the thread in a fixed order: calls sent from other threads, posted messages, the quit
// flag, then timers that are due. With `wait` it sleeps until one turns up and returns true;
// without it, it returns false when there is nothing.
bool TakeMessage(MSG* m, HWND filter, bool remove, bool wait) {
    DWORD tid = GetCurrentThreadId();
    std::unique_lock lock(S().mu);
    for (;;) {
        RunSent(lock, tid);
        Queue& q = QueueOf(tid);
        // The filter matches that very window, not its children. The quit flag below is not
        // filtered at all.
        auto it = std::find_if(q.posted.begin(), q.posted.end(),
                               [&](const MSG& x) { return !filter || x.hwnd == filter; });
        if (it != q.posted.end()) {
            *m = *it;
            if (remove) q.posted.erase(it);
            return true;
        }
        if (q.quit) {
            *m = MSG{nullptr, WM_QUIT, WPARAM(q.quitCode), 0, 0, {0, 0}};
            if (remove) q.quit = false;
            return true;
        }
        auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::hours(1);
        for (Timer& t : q.timers) {
            if (filter && t.hwnd != filter) continue;
            if (t.due <= now) {
                *m = MSG{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), 0, {0, 0}};
                // Counted from now and not from the missed time, so a late timer does not fire in
                // a burst: a 100 ms timer due at 1000 and fetched at 1350 fires once and is next
                // due at 1450. A mere peek leaves it due.
                if (remove) t.due = now + std::chrono::milliseconds(t.ms);
                return true;
            }
            next = std::min(next, t.due);
        }
        if (!wait) return false;
        // Sleeps until the nearest timer but no longer than 200 ms, then goes round again: 30 ms
        // if a timer is due in 30, and 200 if there is none. A notification ends the sleep early.
        S().cv.wait_until(lock, std::min(next, now + std::chrono::milliseconds(200)));
    }
}
}  // namespace

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT, UINT) {
    if (!msg) return FALSE;
    TakeMessage(msg, hwnd, true, true);
    // FALSE on WM_QUIT is what ends the usual message loop. The message range in the last two
    // parameters is not used.
    return msg->message != WM_QUIT;
}
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT, UINT, UINT remove) {
    if (!msg) return FALSE;
    // Calls sent from other threads are run even when the answer is that no message is waiting.
    return TakeMessage(msg, hwnd, (remove & PM_REMOVE) != 0, false);
}
BOOL TranslateMessage(const MSG*) {
    return FALSE;
}
LRESULT DispatchMessageW(const MSG* m) {
    if (!m) return 0;
    if (m->message == WM_TVG_RUN) {
        // Takes ownership of the function, so it is freed even if it throws. Such a message may
        // therefore be dispatched only once.
        std::unique_ptr<std::function<void()>> work(
            reinterpret_cast<std::function<void()>*>(m->lParam));
        if (work && *work) (*work)();
        return 0;
    }
    // A timer with a procedure calls it directly and the window is not told; one without goes on
    // to the window as an ordinary WM_TIMER.
    if (m->message == WM_TIMER && m->lParam) {
        reinterpret_cast<TIMERPROC>(m->lParam)(m->hwnd, WM_TIMER, m->wParam, GetTickCount());
        return 0;
    }
    if (!m->hwnd) return 0;
    return CallWindow(m->hwnd, m->message, m->wParam, m->lParam);
}
BOOL IsDialogMessageW(HWND, MSG*) {
    // FALSE tells the caller's loop that the message was not consumed and that it should dispatch
    // it as usual.
    return FALSE;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc) {
    std::lock_guard g(S().mu);
    DWORD tid = GetCurrentThreadId();
    if (hwnd) {
        Window* w = Find(hwnd);
        if (!w) return 0;
        // The timer goes into the queue of the window's thread, whichever thread asks, so it fires
        // where the window lives.
        tid = w->thread;
    }
    Queue& q = QueueOf(tid);
    // Without a window, an id of 0 asks for one to be chosen, and the caller needs the returned
    // number for KillTimer.
    if (!hwnd && id == 0) id = 0x7000 + q.timers.size();
    // Setting a timer again with the same window and id replaces it and restarts its time.
    std::erase_if(q.timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    // At least 10 ms, the platform's own minimum. With 0 the timer would be due on every look, and
    // a loop would never get to sleep.
    ms = std::max<UINT>(ms, 10);
    q.timers.push_back(Timer{hwnd, id, ms, proc,
                             std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)});
    S().cv.notify_all();
    return id;
}
BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    std::lock_guard g(S().mu);
    bool any = false;
    // Every queue is searched, since the timer may belong to another thread. WM_TIMER is made up
    // when a message is fetched and is never stored in the queue, so none is left over afterwards.
    for (auto& [tid, q] : S().queues)
        any |= std::erase_if(q.timers,
                             [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }) > 0;
    return any;
}

// --- Dialogs ------------------------------------------------------------------------

namespace platform::ui::detail {

// Builds a dialog from its resource in the order a dialog procedure relies on: the window, its
// controls, their font, WM_INITDIALOG, the first focus, and last the colours of the statics.
// Returns nullptr if the resource is missing or cannot be parsed.
HWND CreateFromTemplate(HINSTANCE instance, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param,
                        bool child) {
    HRSRC res = FindResourceW(instance, name, RT_DIALOG);
    if (!res) return nullptr;
    auto* data = static_cast<const char*>(LockResource(LoadResource(instance, res)));
    DWORD size = SizeofResource(instance, res);
    DialogTemplate t;
    std::string why;
    if (!data || !ParseDialogTemplate(std::string_view(data, size), &t, &why)) return nullptr;
    // A template of style child (a control's own dialog) is a shown child of its
    // parent, as a child dialog of the platform is.
    bool childTemplate =
        !child && parent && std::find(t.styles.begin(), t.styles.end(), "child") != t.styles.end();
    // A dialog the caller wants as a child starts without WS_VISIBLE, unlike the other two forms.
    DWORD style = child           ? (WS_CHILD)
                  : childTemplate ? (WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS)
                                  : (WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE);
    HWND dlg = CreateWindowExW(0, WC_DIALOGW, t.caption.c_str(), style, 0, 0, t.width, t.height,
                               parent, nullptr, instance, nullptr);
    if (!dlg) return nullptr;
    std::vector<HWND> made;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(dlg);
        // Set after creation without missing anything, because CreateWindowExW sends no WM_CREATE
        // to a dialog.
        w->dlgProc = proc;
        w->width = t.width;
        w->height = t.height;
        w->hasRect = true;
    }
    for (const ControlTemplate& c : t.controls) {
        ControlClass cc;
        if (!ClassOfControl(c, &cc)) continue;
        HWND h =
            CreateWindowExW(0, cc.className.c_str(), c.caption.c_str(), cc.style, c.rect.left,
                            c.rect.top, c.rect.right - c.rect.left, c.rect.bottom - c.rect.top, dlg,
                            reinterpret_cast<HMENU>(std::intptr_t(c.id)), instance, nullptr);
        // A control that could not be made still takes a place, as nullptr, because c.group is an
        // index into this list. The loop over `made` further down therefore tests for null.
        made.push_back(h);
        if (!h) continue;
        std::unique_lock g(S().mu);
        Window* w = Find(h);
        w->hasRect = c.hasRect;
        w->fromTemplate = true;
        w->lvEx = cc.exStyle;
        if (c.group >= 0 && c.group < int(made.size())) w->groupBox = made[c.group];
        for (const auto& f : c.flags)
            if (f.rfind("limit=", 0) == 0) w->limit = UINT(std::stoul(f.substr(6)));
        // An icon or a picture names its resource by number in its caption.
        if ((c.kind == "icon" || c.kind == "bitmap") && !c.caption.empty() &&
            std::all_of(c.caption.begin(), c.caption.end(),
                        [](char16_t ch) { return ch >= u'0' && ch <= u'9'; }) &&
            c.caption.size() < 6) {
            unsigned n = 0;
            // The size test allows at most five digits, which cannot overflow: "104" goes 1, 10,
            // 104.
            for (char16_t ch : c.caption) n = n * 10 + unsigned(ch - u'0');
            // Cleared so that the resource number is not shown as the control's text.
            w->text.clear();
            // The lock is released while the image is loaded and its bytes are read, and the
            // control is looked up again afterwards.
            g.unlock();
            HANDLE img = LoadImageW(instance, MAKEINTRESOURCEW(n),
                                    c.kind == "icon" ? IMAGE_ICON : IMAGE_BITMAP, 0, 0, 0);
            std::u16string type;
            std::vector<BYTE> bytes = ImageBytes(img, &type);
            if (img) DeleteObject(static_cast<HGDIOBJ>(img));
            g.lock();
            if ((w = Find(h))) {
                w->image = std::move(bytes);
                w->imageType = type;
            }
        }
    }
    // The face the template names is the dialog's font and every control's, as the
    // platform's dialog manager hands it out before WM_INITDIALOG.
    if (!t.font.empty()) {
        LOGFONTW face{};
        // A negative height asks for the height of the characters. The 36 is half of 72 and rounds
        // to the nearest pixel at 96 dpi: 8 points give (768 + 36) / 72 = 11, so -11.
        face.lfHeight = -(t.fontPoints * 96 + 36) / 72;
        face.lfWeight = FW_NORMAL;
        // lfFaceName has 32 places. Copying at most 31 leaves the last one zero, as `face` was
        // cleared.
        const std::size_t n = std::min<std::size_t>(t.font.size(), 31);
        std::copy_n(t.font.data(), n, face.lfFaceName);
        if (HFONT font = CreateFontIndirectW(&face)) {
            {
                std::lock_guard g(S().mu);
                // This makes the dialog the font's owner: DestroyWindow deletes it after the
                // dialog and its controls are gone.
                if (Window* w = Find(dlg)) w->ownFont = font;
            }
            // Goes straight to the default handling, so the dialog procedure does not see this
            // message.
            DefWindowProcW(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
            for (HWND h : made)
                if (h) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        }
    }
    HWND firstTab = nullptr;
    {
        std::lock_guard g(S().mu);
        for (HWND h : Find(dlg)->children) {
            Window* w = Find(h);
            // The first control in child order that the Tab key could reach: a tab stop, enabled
            // and visible.
            if ((w->style & WS_TABSTOP) && !(w->style & WS_DISABLED) && (w->style & WS_VISIBLE)) {
                firstTab = h;
                break;
            }
        }
    }
    // TRUE from the procedure lets the first tab stop have the focus; FALSE means it has placed
    // the focus itself. The procedure may also have destroyed the control, so it is checked first.
    if (SendMessageW(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTab), param) && firstTab &&
        IsWindow(firstTab))
        SetFocus(firstTab);
    // Statics ask their dialog for their colours once they are shown.
    std::vector<HWND> statics;
    {
        // The handles are collected first because the dialog procedure, called below, must run
        // without the lock.
        std::lock_guard g(S().mu);
        if (Window* w = Find(dlg))
            for (HWND h : w->children)
                if (Find(h)->kind == Kind::Static) statics.push_back(h);
    }
    for (HWND h : statics)
        SendMessageW(dlg, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(h),
                     reinterpret_cast<LPARAM>(h));
    return dlg;
}

}  // namespace platform::ui::detail

INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC proc, LPARAM param) {
    HWND dlg = CreateFromTemplate(instance, name, owner, proc, param, false);
    if (!dlg) return -1;
    {
        std::lock_guard g(S().mu);
        if (Window* w = Find(dlg)) w->topKind = WindowKind::Dialog;
    }
    return RunModal(dlg, owner);
}
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC proc, LPARAM param) {
    return CreateFromTemplate(instance, name, owner, proc, param, false);
}
// Only marks the dialog and hides it. The procedure that called this goes on with a valid window;
// RunModal sees the mark after the current message, reads the result and destroys the dialog.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    std::lock_guard g(S().mu);
    Window* w = Find(dialog);
    if (!w) return FALSE;
    w->ended = true;
    w->result = result;
    w->style &= ~WS_VISIBLE;
    Changed();
    return TRUE;
}
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND c = GetDlgItem(dialog, id);
    return c ? SetWindowTextW(c, text) : FALSE;
}
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int size) {
    HWND c = GetDlgItem(dialog, id);
    if (!c) {
        // A missing control leaves an empty string, so the caller does not read an uninitialised
        // buffer.
        if (buffer && size > 0) buffer[0] = 0;
        return 0;
    }
    return UINT(GetWindowTextW(c, buffer, size));
}
BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned) {
    // The same bits read two ways: 0xFFFFFFFF is "-1" signed and "4294967295" unsigned. The digits
    // are ASCII, so widening them one by one is enough.
    std::string s = isSigned ? std::to_string(int(value)) : std::to_string(value);
    std::u16string t(s.begin(), s.end());
    return SetDlgItemTextW(dialog, id, t.c_str());
}
// Accepts spaces around the digits and, if signed, one leading minus; anything else gives 0. As 0
// is also a valid number, `translated` is what tells the two apart, and it stays FALSE until the
// very end.
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL isSigned) {
    if (translated) *translated = FALSE;
    WCHAR buf[64];
    if (!GetDlgItem(dialog, id)) return 0;
    GetDlgItemTextW(dialog, id, buf, 64);
    std::u16string_view t(buf);
    while (!t.empty() && t.front() == u' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == u' ') t.remove_suffix(1);
    bool neg = false;
    if (isSigned && !t.empty() && t.front() == u'-') {
        neg = true;
        t.remove_prefix(1);
    }
    if (t.empty()) return 0;
    long long v = 0;
    for (char16_t c : t) {
        if (c < u'0' || c > u'9') return 0;
        v = v * 10 + (c - u'0');
        // Tested after each digit, so `v` cannot overflow however long the text is. An unsigned
        // minus sign has already failed the digit test above.
        if (v > 0xFFFFFFFFll) return 0;
    }
    if (neg) v = -v;
    if (isSigned && (v > 2147483647ll || v < -2147483648ll)) return 0;
    if (translated) *translated = TRUE;
    // A negative value comes back as its 32-bit pattern: "-5" gives 0xFFFFFFFB, which the caller
    // casts to int.
    return UINT(std::uint32_t(v));
}
BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    // The comma sends the message first and then answers whether the control exists, which the
    // message's own result would not tell.
    return SendDlgItemMessageW(dialog, id, BM_SETCHECK, check, 0),
           GetDlgItem(dialog, id) != nullptr;
}
UINT IsDlgButtonChecked(HWND dialog, int id) {
    return UINT(SendDlgItemMessageW(dialog, id, BM_GETCHECK, 0, 0));
}
BOOL CheckRadioButton(HWND dialog, int first, int last, int check) {
    for (int i = first; i <= last; ++i)
        if (GetDlgItem(dialog, i)) SendDlgItemMessageW(dialog, i, BM_SETCHECK, i == check, 0);
    return TRUE;
}
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
    std::lock_guard g(S().mu);
    Window* d = Find(dialog);
    if (!d) return nullptr;
    std::vector<HWND> tabs;
    for (HWND h : d->children) {
        Window* w = Find(h);
        if ((w->style & WS_TABSTOP) && (w->style & WS_VISIBLE) && !(w->style & WS_DISABLED))
            tabs.push_back(h);
    }
    if (tabs.empty()) return nullptr;
    auto it = std::find(tabs.begin(), tabs.end(), control);
    // A control that is not among the tab stops, or a null one, starts from the first. Otherwise
    // the walk wraps: after the last comes the first, and before the first the last.
    if (it == tabs.end()) return tabs.front();
    if (previous) return it == tabs.begin() ? tabs.back() : *(it - 1);
    return it + 1 == tabs.end() ? tabs.front() : *(it + 1);
}

// --- Message boxes --------------------------------------------------------------------

namespace {
INT_PTR BoxProc(HWND hwnd, UINT msg, WPARAM w, LPARAM) {
    if (msg == WM_COMMAND && HIWORD(DWORD(w)) == BN_CLICKED) {
        // The button's id becomes the box's result. Closing the box arrives here too, since
        // DialogProc posts IDCANCEL with a high word of 0, the value of BN_CLICKED.
        EndDialog(hwnd, LOWORD(DWORD(w)));
        return TRUE;
    }
    return FALSE;
}
}  // namespace

// Builds the box as an ordinary dialog window with a static and its buttons, then runs it modally
// and answers the id of the button pressed, or 0 if the box could not be made.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    struct B {
        int id;
        const char16_t* text;
    };
    std::vector<B> buttons;
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            buttons = {{IDOK, u"ОК"}, {IDCANCEL, u"Отмена"}};
            break;
        case MB_ABORTRETRYIGNORE:
            buttons = {{IDABORT, u"Прервать"}, {IDRETRY, u"Повторить"}, {IDIGNORE, u"Пропустить"}};
            break;
        case MB_YESNOCANCEL:
            buttons = {{IDYES, u"Да"}, {IDNO, u"Нет"}, {IDCANCEL, u"Отмена"}};
            break;
        case MB_YESNO:
            buttons = {{IDYES, u"Да"}, {IDNO, u"Нет"}};
            break;
        case MB_RETRYCANCEL:
            buttons = {{IDRETRY, u"Повторить"}, {IDCANCEL, u"Отмена"}};
            break;
        default:
            buttons = {{IDOK, u"ОК"}};
    }
    // The default button is stored as a number from bit 8 up: MB_DEFBUTTON2 is 0x100 and gives
    // index 1. An index beyond the row falls back to the last button, so a fourth default of two
    // buttons is the second.
    std::size_t def = std::min<std::size_t>((type & MB_DEFMASK) >> 8, buttons.size() - 1);
    HWND box = CreateWindowExW(0, WC_DIALOGW, caption ? caption : u"Ошибка",
                               WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0, 0, 0, owner, nullptr,
                               nullptr, nullptr);
    if (!box) return 0;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(box);
        w->dlgProc = BoxProc;
        w->topKind = WindowKind::MessageBox;
        w->boxType = type;
    }
    CreateWindowExW(0, WC_STATICW, text ? text : u"", WS_CHILD | WS_VISIBLE | SS_LEFT, 0, 0, 0, 0,
                    box, reinterpret_cast<HMENU>(std::intptr_t(0xFFFF)), nullptr, nullptr);
    HWND defButton = nullptr;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        HWND b = CreateWindowExW(
            0, WC_BUTTONW, buttons[i].text,
            WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON), 0,
            0, 0, 0, box, reinterpret_cast<HMENU>(std::intptr_t(buttons[i].id)), nullptr, nullptr);
        if (i == def) defButton = b;
    }
    SetFocus(defButton);
    INT_PTR r = RunModal(box, owner);
    return int(r);
}

// --- Menus ----------------------------------------------------------------------------

namespace platform::ui::detail {
// A popup entry uses `sub` and leaves `id` at 0; any other entry uses `id` and leaves `sub` null.
// MF_POPUP in the flags tells which.
struct MenuEntry {
    UINT flags = 0;
    UINT id = 0;
    std::u16string text;
    HMENU sub = nullptr;
};
struct Menu {
    std::vector<MenuEntry> items;
};
}  // namespace platform::ui::detail

namespace {
// Menus have a lock of their own, apart from the window table's. It is not recursive either, so
// functions that take it must not call each other while holding it.
std::mutex g_menuMu;
std::set<Menu*>& Menus() {
    static auto* m = new std::set<Menu*>();
    return *m;
}
// A menu handle is the object's address, so it is looked for among the live menus before it is
// used; an unknown or destroyed handle gives nullptr. Needs g_menuMu.
Menu* M(HMENU h) {
    auto* m = reinterpret_cast<Menu*>(h);
    return Menus().count(m) ? m : nullptr;
}
// By position it looks in this menu alone; by id it goes depth first into the submenus. Popup
// entries never match an id themselves. The pointer holds only while g_menuMu is held and no entry
// is inserted.
MenuEntry* Entry(Menu* m, UINT item, bool byPosition) {
    if (!m) return nullptr;
    if (byPosition) return item < m->items.size() ? &m->items[item] : nullptr;
    for (auto& e : m->items) {
        if (e.id == item && !(e.flags & MF_POPUP)) return &e;
        if (e.flags & MF_POPUP)
            if (MenuEntry* x = Entry(M(e.sub), item, false)) return x;
    }
    return nullptr;
}
}  // namespace

HMENU CreatePopupMenu() {
    std::lock_guard g(g_menuMu);
    auto* m = new Menu();
    Menus().insert(m);
    return reinterpret_cast<HMENU>(m);
}
HMENU CreateMenu() {
    return CreatePopupMenu();
}
BOOL DestroyMenu(HMENU h) {
    std::vector<HMENU> subs;
    {
        std::lock_guard g(g_menuMu);
        Menu* m = M(h);
        if (!m) return FALSE;
        for (auto& e : m->items)
            if (e.flags & MF_POPUP) subs.push_back(e.sub);
        Menus().erase(m);
        delete m;
    }
    // Submenus go after the lock is released, because this function takes it again for each of
    // them. One that was destroyed earlier is not found and ends there with FALSE.
    for (HMENU s : subs) DestroyMenu(s);
    return TRUE;
}
BOOL InsertMenuW(HMENU h, UINT position, UINT flags, UINT_PTR idOrSub, LPCWSTR text) {
    std::lock_guard g(g_menuMu);
    Menu* m = M(h);
    if (!m) return FALSE;
    MenuEntry e;
    // MF_BYPOSITION tells how to read `position` in this call and is no property of the entry, so
    // it is not stored.
    e.flags = flags & ~MF_BYPOSITION;
    if (flags & MF_POPUP)
        e.sub = reinterpret_cast<HMENU>(idOrSub);
    else
        e.id = UINT(idOrSub);
    if (text && !(flags & MF_SEPARATOR)) e.text = text;
    std::size_t at = m->items.size();
    if (flags & MF_BYPOSITION) {
        // A position past the end means the end: 7 in a menu of two entries inserts at 2.
        // AppendMenuW relies on this with the largest UINT.
        at = std::min<std::size_t>(position, at);
    } else if (position != UINT(-1)) {
        for (std::size_t i = 0; i < m->items.size(); ++i)
            if (m->items[i].id == position) at = i;
    }
    m->items.insert(m->items.begin() + at, e);
    return TRUE;
}
BOOL AppendMenuW(HMENU h, UINT flags, UINT_PTR idOrSub, LPCWSTR text) {
    return InsertMenuW(h, UINT(-1), flags | MF_BYPOSITION, idOrSub, text);
}
BOOL InsertMenuItemW(HMENU h, UINT item, BOOL byPosition, const MENUITEMINFOW* info) {
    if (!info) return FALSE;
    // Translates the structure into the flags and arguments of InsertMenuW, reading a field only
    // when fMask names it.
    UINT flags = byPosition ? MF_BYPOSITION : 0;
    if ((info->fMask & (MIIM_TYPE | MIIM_FTYPE)) && (info->fType & MFT_SEPARATOR))
        flags |= MF_SEPARATOR;
    if (info->fMask & MIIM_STATE) flags |= info->fState & (MF_GRAYED | MF_DISABLED | MF_CHECKED);
    UINT_PTR id = (info->fMask & MIIM_ID) ? info->wID : 0;
    if ((info->fMask & MIIM_SUBMENU) && info->hSubMenu) {
        flags |= MF_POPUP;
        // InsertMenuW has one argument for both, so a submenu takes the place of the id.
        id = reinterpret_cast<UINT_PTR>(info->hSubMenu);
    }
    LPCWSTR text = (info->fMask & (MIIM_STRING | MIIM_TYPE)) ? info->dwTypeData : nullptr;
    if (!byPosition && item == 0) flags |= MF_BYPOSITION, item = UINT(-1);
    return InsertMenuW(h, byPosition ? item : UINT(-1), flags | (byPosition ? 0 : MF_BYPOSITION),
                       id, text);
}
BOOL EnableMenuItem(HMENU h, UINT item, UINT flags) {
    std::lock_guard g(g_menuMu);
    MenuEntry* e = Entry(M(h), item, flags & MF_BYPOSITION);
    if (!e) return -1;
    UINT old = e->flags & (MF_GRAYED | MF_DISABLED);
    // MF_ENABLED is 0, so both state bits are cleared before the new ones are set; otherwise an
    // entry could never be enabled again. The old bits are the answer, and -1 means no such entry.
    e->flags = (e->flags & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
    return BOOL(old);
}
DWORD CheckMenuItem(HMENU h, UINT item, UINT flags) {
    std::lock_guard g(g_menuMu);
    MenuEntry* e = Entry(M(h), item, flags & MF_BYPOSITION);
    if (!e) return DWORD(-1);
    DWORD old = e->flags & MF_CHECKED;
    e->flags = (e->flags & ~MF_CHECKED) | (flags & MF_CHECKED);
    return old;
}
int GetMenuItemCount(HMENU h) {
    std::lock_guard g(g_menuMu);
    Menu* m = M(h);
    return m ? int(m->items.size()) : -1;
}
UINT GetMenuItemID(HMENU h, int position) {
    std::lock_guard g(g_menuMu);
    MenuEntry* e = Entry(M(h), UINT(position), true);
    // Popups and positions out of range answer UINT(-1). A negative position turns into a huge
    // UINT and so counts as out of range.
    return e && !(e->flags & MF_POPUP) ? e->id : UINT(-1);
}
HMENU GetSubMenu(HMENU h, int position) {
    std::lock_guard g(g_menuMu);
    MenuEntry* e = Entry(M(h), UINT(position), true);
    return e && (e->flags & MF_POPUP) ? e->sub : nullptr;
}

namespace {
void MenuToView(Menu* m, std::vector<MenuItemView>* out, int depth) {
    // The depth limit ends the walk for a menu that contains itself; levels 0 to 8 are copied.
    if (!m || depth > 8) return;
    for (auto& e : m->items) {
        MenuItemView v;
        v.id = e.id;
        v.text = e.text;
        v.separator = (e.flags & MF_SEPARATOR) != 0;
        v.grayed = (e.flags & (MF_GRAYED | MF_DISABLED)) != 0;
        v.checked = (e.flags & MF_CHECKED) != 0;
        if (e.flags & MF_POPUP) MenuToView(M(e.sub), &v.children, depth + 1);
        out->push_back(std::move(v));
    }
}
}  // namespace

namespace platform::ui::detail {
// Returns a copy of the whole tree taken under one lock, so it can be read later while the menu
// changes or is destroyed.
std::vector<MenuItemView> MenuView(HMENU h) {
    std::lock_guard g(g_menuMu);
    std::vector<MenuItemView> v;
    MenuToView(M(h), &v, 0);
    return v;
}
// Searches submenus as well, and refuses entries that a person could not choose: grayed, disabled
// or separators.
bool MenuHasCommand(HMENU h, UINT id) {
    std::lock_guard g(g_menuMu);
    MenuEntry* e = Entry(M(h), id, false);
    return e && !(e->flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR));
}
}  // namespace platform::ui::detail

// Shows the menu as a popup dialog window that carries `h` as its menu and runs it modally; the
// result that window is ended with is the chosen command. The menu lock is released before the
// window is made.
BOOL TrackPopupMenu(HMENU h, UINT flags, int, int, int, HWND owner, const RECT*) {
    {
        std::lock_guard g(g_menuMu);
        if (!M(h)) return FALSE;
    }
    HWND win = CreateWindowExW(0, WC_DIALOGW, u"", WS_POPUP | WS_VISIBLE, 0, 0, 0, 0, owner, h,
                               nullptr, nullptr);
    if (!win) return FALSE;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(win);
        w->topKind = WindowKind::Menu;
    }
    // A menu does not disable its owner.
    INT_PTR chosen = RunModal(win, nullptr);
    if (flags & TPM_RETURNCMD) return BOOL(chosen);
    // Without TPM_RETURNCMD the choice reaches the owner as a posted WM_COMMAND, whose high word
    // is 0 for an id that fits in 16 bits. The menu's window is already gone by then. A result of
    // 0 means nothing was chosen.
    if (chosen && owner) PostMessageW(owner, WM_COMMAND, WPARAM(chosen), 0);
    return TRUE;
}
// The pointer is reported at the origin, whatever happens on screen.
BOOL GetCursorPos(POINT* p) {
    if (!p) return FALSE;
    *p = POINT{0, 0};
    return TRUE;
}

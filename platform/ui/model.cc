// The model as the shell sees it: snapshots of what is shown and a person's input,
// carried out on the thread that owns the window.
#include <algorithm>

#include "internal.h"
#include "platform/thread.h"

namespace platform::ui {
using namespace detail;

namespace {

// A control a program made itself (not from the template) is drawn in the group box
// whose frame holds its rectangle, as a person sees it on the dialog.
HWND FrameAround(Window* c) {
    // Returns null for a template control, one with no known rectangle and one with no parent. The
    // caller must hold the model's lock, since this walks live windows.
    if (c->fromTemplate || !c->hasRect || !c->parent) return nullptr;
    Window* p = Find(c->parent);
    if (!p) return nullptr;
    for (HWND h : p->children) {
        Window* f = Find(h);
        if (!f || f == c || f->kind != Kind::Button || !f->hasRect ||
            (f->style & BS_TYPEMASK) != BS_GROUPBOX)
            continue;
        // The edges are inclusive: a frame of (0,0)-(100,50) holds a control at (10,10)-(100,50),
        // but not one whose right edge is 101. The first frame in child order that fits wins, so
        // of two nested frames the one earlier in the list is taken, even if the other is tighter.
        const RECT& r = f->rect;
        if (c->rect.left >= r.left && c->rect.top >= r.top && c->rect.right <= r.right &&
            c->rect.bottom <= r.bottom)
            return h;
    }
    return nullptr;
}

// Copies one live control into a plain view that can outlive the lock; the caller holds the lock
// throughout. The index maps the handles already added to their positions in the view's control
// list.
void ViewOfControl(Window* c, const std::map<HWND, int>& index, ControlView* v) {
    v->hwnd = c->handle;
    v->id = c->id;
    v->className = c->cls;
    v->style = c->style;
    v->exStyle = c->kind == Kind::ListView ? c->lvEx : c->exStyle;
    v->text = c->text;
    // The mask has one star for each UTF-16 unit, so the view gives the length of a password but
    // not its text.
    if (c->kind == Kind::Edit && (c->style & ES_PASSWORD)) v->text.assign(c->text.size(), u'*');
    v->enabled = !(c->style & WS_DISABLED);
    v->visible = (c->style & WS_VISIBLE) != 0;
    v->focused = S().focus == c->handle;
    v->check = c->check;
    if (c->hasRect) v->rect = c->rect;
    // The frame is found by handle in the index, so it resolves only if it was added before this
    // control. A control with no frame, or whose frame comes later among the children, gets group
    // -1.
    auto g = index.find(c->groupBox ? c->groupBox : FrameAround(c));
    v->group = g == index.end() ? -1 : g->second;
    v->textColor = c->textColor;
    v->fontWeight = c->fontWeight;
    v->fontItalic = c->fontItalic;
    v->limit = c->limit;
    for (std::size_t i = 0; i < c->items.size(); ++i) {
        v->items.push_back(c->items[i].text);
        // A multiple-selection list can give several positions here. The separate current field
        // holds the single index last made current.
        if (c->items[i].selected) v->selected.push_back(int(i));
    }
    v->current = c->cur;
    v->columns = c->columns;
    if (c->kind == Kind::ListView) {
        if (c->style & LVS_OWNERDATA) {
            // An owner-data list keeps only a count and a cache of rows. The view carries the full
            // count but just the cached rows, so a row must be placed by its index field, not by
            // its position in the vector.
            v->rowCount = c->ownerCount;
            v->firstRow = c->firstRow;
            for (auto& [i, r] : c->ownerCache) {
                ListRow lr;
                lr.index = i;
                lr.cells = r.cells;
                lr.state = r.state;
                lr.image = r.image;
                v->rows.push_back(std::move(lr));
            }
        } else {
            v->rowCount = int(c->rows.size());
            // A list shows at most a screenful from its first row; the rest is scrolled to.
            int first = std::clamp(c->firstRow, 0, std::max(0, int(c->rows.size()) - 1));
            // An empty list gives 0, because the upper bound is held at 0 rather than -1. With 10
            // rows and a stored first row of 50, the view starts at row 9.
            v->firstRow = first;
            // The copy stops after 200 rows or at the end of the list: 1000 rows from row 950 give
            // rows 950 to 999, while 1000 rows from row 0 give 0 to 199. The row count still tells
            // the whole size.
            for (int i = first; i < int(c->rows.size()) && i < first + 200; ++i) {
                ListRow lr;
                lr.index = i;
                lr.cells = c->rows[i].cells;
                lr.state = c->rows[i].state;
                lr.image = c->rows[i].image;
                v->rows.push_back(std::move(lr));
            }
        }
    }
    v->low = c->low;
    v->high = c->high;
    v->pos = c->pos;
    v->buddy = c->buddy;
    v->time = c->time;
    v->timeNone = c->timeNone;
    v->image = c->image;
    v->imageType = c->imageType;
}

// A control's window inside an ActiveX host is shown after the host: a dialog by its
// controls, anything else (a browser's view) as it is. Hosts nest.
void AddControls(Window* parent, WindowView* view, std::map<HWND, int>& index, int host) {
    // Walks the children in order and goes down where it meets them, so the flat control list
    // keeps the drawing order. The host argument is the list position of the enclosing ActiveX
    // host, or -1 outside one.
    for (HWND h : parent->children) {
        Window* c = Find(h);
        if (!c) continue;
        // A shown child dialog (a wizard's step) is drawn by its controls where it
        // stands among its parent's children.
        if (c->kind == Kind::Dialog) {
            // A hidden child dialog is left out with everything in it, whereas a plain hidden
            // control is listed with visible set to false. Once the list is past 4096 entries no
            // further child dialog is entered, which bounds deep nesting.
            if ((c->style & WS_VISIBLE) && view->controls.size() <= 4096)
                AddControls(c, view, index, host);
            continue;
        }
        ControlView v;
        ViewOfControl(c, index, &v);
        v.host = host;
        // The position is taken before the push, when the size equals the index the new entry will
        // get. It is both recorded for later group lookups and handed down as the host of what the
        // control contains.
        int at = int(view->controls.size());
        index[h] = at;
        view->controls.push_back(std::move(v));
        if (c->kind != Kind::AxHost || view->controls.size() > 4096) continue;
        for (HWND inner : c->children) {
            Window* d = Find(inner);
            // Inside a host, unlike directly under a dialog, hidden windows are dropped from the
            // list.
            if (!d || !(d->style & WS_VISIBLE)) continue;
            if (d->kind == Kind::Dialog) {
                AddControls(d, view, index, at);
            } else {
                ControlView iv;
                ViewOfControl(d, index, &iv);
                iv.host = at;
                index[inner] = int(view->controls.size());
                view->controls.push_back(std::move(iv));
            }
        }
    }
}
// Each call starts an empty index, so group and host numbers are positions within this one view's
// controls and mean nothing in another window's view.
void AddControls(Window* parent, WindowView* view) {
    std::map<HWND, int> index;
    AddControls(parent, view, index, -1);
}

}  // namespace

// Builds the whole answer under one hold of the lock, so all the windows in it belong to the same
// moment. The views come in the order of the top-level list, and hidden windows are left out.
std::vector<WindowView> Snapshot() {
    std::lock_guard g(S().mu);
    std::vector<WindowView> out;
    for (HWND h : S().topLevel) {
        Window* w = Find(h);
        if (!w || !(w->style & WS_VISIBLE)) continue;
        if (w->kind != Kind::Dialog && w->kind != Kind::Custom) continue;
        WindowView v;
        v.hwnd = h;
        // A custom window is reported as a frame whatever its own top kind says; a dialog keeps
        // the kind stored with it.
        v.kind = w->kind == Kind::Custom ? WindowKind::Frame : w->topKind;
        v.owner = w->owner;
        v.caption = w->text;
        v.modal = w->modal;
        v.enabled = !(w->style & WS_DISABLED);
        v.width = w->width;
        v.height = w->height;
        v.boxType = w->boxType;
        SheetView sv;
        // A property sheet or wizard is flattened: the current page's controls come first, then
        // the sheet's buttons, all in one list. Other child windows of the sheet are not shown as
        // controls.
        if (ViewOfSheet(w, &sv)) {
            v.pages = sv.titles;
            v.currentPage = sv.current;
            v.applyEnabled = sv.apply;
            v.wizardButtons = sv.buttons;
            v.finishText = sv.finish;
            // The view takes the page's size in place of the sheet's. If there is no page window,
            // the sheet's own size stands and only its buttons are listed.
            if (Window* page = Find(sv.page)) {
                v.width = page->width;
                v.height = page->height;
                AddControls(page, &v);
            }
            // The sheet's own buttons follow the page's controls.
            for (HWND b : w->children) {
                Window* c = Find(b);
                if (!c || c->kind != Kind::Button) continue;
                ControlView cv;
                // The index passed is empty, so a sheet button belongs to no group and gets -1.
                ViewOfControl(c, {}, &cv);
                v.controls.push_back(std::move(cv));
            }
        } else if (w->topKind == WindowKind::Menu) {
            v.menu = MenuView(w->menu);
        } else {
            AddControls(w, &v);
        }
        v.choices = w->choices;
        v.choice = w->choice;
        out.push_back(std::move(v));
    }
    return out;
}

// Read this before taking a snapshot, then pass it to WaitForChange. A change that falls between
// the two calls then makes the wait return at once instead of being missed.
std::uint64_t ChangeCount() {
    std::lock_guard g(S().mu);
    return S().changes;
}

// Returns the current count, which equals the seen one if the time ran out. The test is for a
// difference, not for a greater value, and it is made before sleeping as well, so a change that
// has already happened is not waited for. A negative timeout counts as 0 and just checks.
std::uint64_t WaitForChange(std::uint64_t seen, int timeoutMs) {
    std::unique_lock lock(S().mu);
    S().cv.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                    [&] { return S().changes != seen; });
    return S().changes;
}

bool RunOnWindowThread(HWND window, std::function<void()> work) {
    // The work goes to the heap because only a pointer fits in the message. Once the post
    // succeeds, ownership goes with the message and it must not be touched here; if the post
    // fails, nobody else has it and it is deleted. True means queued, not yet run.
    auto* p = new std::function<void()>(std::move(work));
    if (!PostMessageW(window, WM_TVG_RUN, 0, reinterpret_cast<LPARAM>(p))) {
        delete p;
        return false;
    }
    return true;
}

void SetModalHook(ModalHook hook) {
    std::lock_guard g(S().mu);
    S().hook = std::move(hook);
}

namespace {

// What the input applies to, read under the lock.
struct Target {
    // The values are copied out, so no Window pointer is kept after the lock is released, when the
    // window could be destroyed by its own thread.
    Kind kind = Kind::Custom;
    DWORD style = 0;
    bool enabled = false;
    HWND parent = nullptr;
    bool sheetButton = false;
    WindowKind topKind = WindowKind::Dialog;
};
// Returns false for an unknown handle and leaves the target as it was. This is a first check on
// the caller's thread; the queued work looks the window up again, since it may have gone or
// changed by the time it runs.
bool Look(HWND h, Target* t) {
    std::lock_guard g(S().mu);
    Window* w = Find(h);
    if (!w) return false;
    t->kind = w->kind;
    t->style = w->style;
    t->enabled = !(w->style & WS_DISABLED);
    t->parent = w->parent;
    t->topKind = w->topKind;
    if (Window* p = Find(w->parent)) t->sheetButton = p->sheet != nullptr;
    return true;
}

// A person's input runs on the window's thread, as if from its message loop.
bool Later(HWND h, std::function<void()> work) {
    return RunOnWindowThread(h, std::move(work));
}

}  // namespace

// True means the click was accepted and queued; its effect comes later. The mark and the focus are
// changed under the lock first, and the command is sent after it is released, so the program's
// handler already sees the new state and the lock is not held while it runs.
bool Click(HWND control) {
    Target t;
    if (!Look(control, &t) || !t.enabled) return false;
    // A static that asks to be told of clicks (a link, say) answers STN_CLICKED.
    if (t.kind == Kind::Static && (t.style & SS_NOTIFY))
        return Later(control, [control] { Command(control, 0); });
    if (t.kind != Kind::Button) return false;
    DWORD type = t.style & BS_TYPEMASK;
    if (type == BS_GROUPBOX) return false;
    return Later(control, [control, type] {
        {
            std::lock_guard g(S().mu);
            Window* w = Find(control);
            // The window may have been destroyed or disabled after the click was queued, for
            // instance by an earlier click's handler, so both are tested again.
            if (!w || (w->style & WS_DISABLED)) return;
            if (type == BS_AUTOCHECKBOX)
                w->check = w->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
            // The cycle is unchecked 0, checked 1, indeterminate 2, then 0 again. Button types
            // without automatic marking pass through these tests unchanged and leave the mark to
            // the program.
            if (type == BS_AUTO3STATE) w->check = (w->check + 1) % 3;
            if (type == BS_AUTORADIOBUTTON) {
                // The group's other radio buttons lose their mark.
                Window* parent = Find(w->parent);
                if (parent) {
                    // A group runs from the nearest WS_GROUP child at or before the button up to,
                    // but not including, the next one; the ends of the child list also bound it.
                    // With A (group), B, C, D (group), a click on C covers A, B and C and leaves D
                    // alone.
                    auto& sib = parent->children;
                    auto it = std::find(sib.begin(), sib.end(), control);
                    auto first = it;
                    while (first != sib.begin() && !(Find(*first)->style & WS_GROUP)) --first;
                    auto last = it + 1;
                    while (last != sib.end() && !(Find(*last)->style & WS_GROUP)) ++last;
                    for (auto x = first; x != last; ++x) {
                        Window* o = Find(*x);
                        if (o->kind == Kind::Button &&
                            (o->style & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
                            o->check = BST_UNCHECKED;
                    }
                }
                // This must follow the clearing loop, which also clears the button that was
                // clicked.
                w->check = BST_CHECKED;
            }
            S().focus = control;
            Changed();
        }
        Command(control, BN_CLICKED);
    });
}

// The text replaces what the field holds; it is not inserted at the caret. False means the control
// cannot be typed into or the text is not allowed, and then nothing is queued.
bool TypeText(HWND edit, std::u16string_view text) {
    Target t;
    if (!Look(edit, &t) || !t.enabled) return false;
    if (t.kind == Kind::Edit) {
        if (t.style & ES_READONLY) return false;
        // One character outside 0 to 9 refuses the whole text, so "12a" and "-5" change nothing.
        // An empty text passes and clears the field.
        if (t.style & ES_NUMBER)
            for (char16_t c : text)
                if (c < u'0' || c > u'9') return false;
        // The view points at the caller's characters, which may be gone when the work runs, so the
        // queued work carries its own copy.
        std::u16string s(text);
        return Later(edit, [edit, s] { SetWindowTextW(edit, s.c_str()); });
    }
    // The low two bits hold the combo box's type. Only the drop-down with an edit field matches;
    // the list-only drop-down has both bits set and is refused.
    if (t.kind == Kind::Combo && (t.style & 3) == CBS_DROPDOWN) {
        std::u16string s(text);
        return Later(edit, [edit, s] {
            {
                std::lock_guard g(S().mu);
                Window* w = Find(edit);
                if (!w) return;
                w->text = s;
                // A limit of 0 means none. With a limit of 5, "abcdefg" is stored as "abcde". The
                // current list index is not touched by typing.
                if (w->limit && w->text.size() > w->limit) w->text.resize(w->limit);
                Changed();
            }
            Command(edit, CBN_EDITCHANGE);
        });
    }
    return false;
}

// The index is checked when the work runs, against the items the list has then. A true result
// therefore does not promise that the index was in range; a bad one is dropped without a
// notification.
bool Choose(HWND list, int index) {
    Target t;
    if (!Look(list, &t) || !t.enabled || (t.kind != Kind::Combo && t.kind != Kind::ListBox))
        return false;
    return Later(list, [list, index] {
        Kind kind;
        {
            std::lock_guard g(S().mu);
            Window* w = Find(list);
            if (!w || index < 0 || index >= int(w->items.size())) return;
            kind = w->kind;
            w->cur = index;
            if (kind == Kind::Combo) w->text = w->items[index].text;
            // In a multiple-selection list a click flips just the chosen item and leaves the
            // others. In any other list, and in a combo box, it ends with exactly one item
            // selected. The current index moves in both cases.
            if (kind == Kind::ListBox && (w->style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL))) {
                w->items[index].selected = !w->items[index].selected;
            } else {
                for (auto& it : w->items) it.selected = false;
                w->items[index].selected = true;
            }
            Changed();
        }
        // The notification goes out after the lock is released, and also when the item chosen was
        // already the current one.
        Command(list, kind == Kind::Combo ? CBN_SELCHANGE : LBN_SELCHANGE);
    });
}

bool SetFocusTo(HWND control) {
    Target t;
    if (!Look(control, &t) || !t.enabled) return false;
    return Later(control, [control] { SetFocus(control); });
}

// Either flips a row's check box or makes the row the only selected one, then reports the click.
// The row states are changed by messages to the list rather than written here, so a change takes
// the same way as one the program makes itself.
bool ListClick(HWND listView, int row, bool toggleCheck) {
    Target t;
    if (!Look(listView, &t) || !t.enabled || t.kind != Kind::ListView) return false;
    return Later(listView, [listView, row, toggleCheck] {
        int count;
        bool owner, single;
        UINT state = 0;
        {
            std::lock_guard g(S().mu);
            Window* w = Find(listView);
            if (!w) return;
            owner = (w->style & LVS_OWNERDATA) != 0;
            single = (w->style & LVS_SINGLESEL) != 0;
            count = owner ? w->ownerCount : int(w->rows.size());
            if (row < 0 || row >= count) return;
            if (!owner) state = w->rows[row].state;
            // Only a list that has check boxes and holds its own rows can be ticked here.
            // Otherwise the click ends without a state change and without NM_CLICK.
            if (toggleCheck && (!(w->lvEx & LVS_EX_CHECKBOXES) || owner)) return;
        }
        LVITEMW it{};
        if (toggleCheck) {
            // State image 1 is the empty box and 2 the ticked one, kept in bits 12 to 15 of the
            // state. A row with 0x2000 there is ticked, so it is set to 0x1000, and the reverse.
            // The mask keeps selection and focus out of it.
            bool on = (state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
            it.stateMask = LVIS_STATEIMAGEMASK;
            it.state = INDEXTOSTATEIMAGEMASK(on ? 1 : 2);
            SendMessageW(listView, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&it));
        } else {
            (void)single;
            it.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            it.state = 0;
            // Only the clicked row stays selected: a click without keys held.
            LVITEMW clear{};
            clear.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            // The rows to clear are gathered under the lock and the messages sent after it, so the
            // list's handling and the program's handlers run with the lock free.
            std::vector<int> others;
            {
                std::lock_guard g(S().mu);
                Window* w = Find(listView);
                if (!w) return;
                if (owner) {
                    for (int i : w->ownerSelected)
                        if (i != row) others.push_back(i);
                    // The focused row need not be selected, so it is added separately. If it is
                    // both, it is listed twice, and the second clearing merely repeats the first.
                    if (w->ownerFocused >= 0 && w->ownerFocused != row)
                        others.push_back(w->ownerFocused);
                } else {
                    for (int i = 0; i < int(w->rows.size()); ++i)
                        if (i != row && (w->rows[i].state & (LVIS_SELECTED | LVIS_FOCUSED)))
                            others.push_back(i);
                }
            }
            for (int i : others)
                SendMessageW(listView, LVM_SETITEMSTATE, WPARAM(i),
                             reinterpret_cast<LPARAM>(&clear));
            // The new row is set after the others are cleared, so a program following the changes
            // does not see the old and the new row selected together.
            it.state = LVIS_SELECTED | LVIS_FOCUSED;
            SendMessageW(listView, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&it));
        }
        NMITEMACTIVATE nm{};
        nm.iItem = row;
        Notify(listView, NM_CLICK, &nm.hdr);
    });
}

// Acts as a click with a key held: a range click selects from the focused row to this one, and a
// plain adding click flips this row alone. Other rows keep their selection.
bool ListClickAdd(HWND listView, int row, bool range) {
    Target t;
    if (!Look(listView, &t) || !t.enabled || t.kind != Kind::ListView) return false;
    bool single = false;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(listView);
        single = w && (w->style & LVS_SINGLESEL);
    }
    // A single-selection list cannot add to its selection, so the click is handled as an ordinary
    // one.
    if (single) return ListClick(listView, row, false);
    return Later(listView, [listView, row, range] {
        const LRESULT count = SendMessageW(listView, LVM_GETITEMCOUNT, 0, 0);
        if (row < 0 || row >= count) return;
        LVITEMW it{};
        it.stateMask = LVIS_SELECTED;
        if (range) {
            // The focused row is the fixed end of the range; with none focused, the range is just
            // the clicked row. With focus on row 5, a range click on row 2 selects 2 to 5, the
            // bounds being put in order below. Rows already selected outside the range stay so.
            LRESULT anchor = SendMessageW(listView, LVM_GETNEXTITEM, WPARAM(-1), LVNI_FOCUSED);
            if (anchor < 0) anchor = row;
            it.state = LVIS_SELECTED;
            for (LRESULT i = std::min<LRESULT>(anchor, row); i <= std::max<LRESULT>(anchor, row);
                 ++i)
                SendMessageW(listView, LVM_SETITEMSTATE, WPARAM(i), reinterpret_cast<LPARAM>(&it));
        } else {
            const UINT state =
                UINT(SendMessageW(listView, LVM_GETITEMSTATE, WPARAM(row), LVIS_SELECTED));
            it.state = (state & LVIS_SELECTED) ? 0 : LVIS_SELECTED;
            SendMessageW(listView, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&it));
        }
        // Focus is set with its own mask so that a row just deselected is not selected again. It
        // also makes this row the start of the next range click: after the click on row 2, one on
        // row 4 runs from 2.
        LVITEMW focus{};
        focus.stateMask = LVIS_FOCUSED;
        focus.state = LVIS_FOCUSED;
        SendMessageW(listView, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&focus));
        NMITEMACTIVATE nm{};
        nm.iItem = row;
        Notify(listView, NM_CLICK, &nm.hdr);
    });
}

// A disabled list can still be scrolled, so unlike the clicks this does not test for enabled.
bool ListScroll(HWND listView, int firstRow, int rowCount) {
    Target t;
    if (!Look(listView, &t) || t.kind != Kind::ListView) return false;
    return Later(listView, [listView, firstRow, rowCount] {
        bool owner;
        {
            std::lock_guard g(S().mu);
            Window* w = Find(listView);
            if (!w) return;
            owner = (w->style & LVS_OWNERDATA) != 0;
            w->firstRow = std::max(0, firstRow);
            // At least one row is in view, and at most 200, the same bound as Snapshot uses for a
            // list's own rows. The first row is only kept from being negative here; Snapshot
            // limits it to the last row where the list holds its rows.
            w->rowsInView = std::clamp(rowCount, 1, 200);
            Changed();
        }
        // Called after the lock's scope has ended; an owner-data list has its row contents in a
        // cache rather than in the rows vector.
        if (owner) DrawOwnerRows(listView);
    });
}

// The parent is asked first with the current position and the proposed step, and only then is the
// position moved. The lock is released for the question, so the window is looked up again
// afterwards.
bool TurnUpDown(HWND upDown, int delta) {
    Target t;
    if (!Look(upDown, &t) || !t.enabled || t.kind != Kind::UpDown) return false;
    return Later(upDown, [upDown, delta] {
        NMUPDOWN nm{};
        {
            std::lock_guard g(S().mu);
            Window* w = Find(upDown);
            if (!w) return;
            nm.iPos = w->pos;
        }
        nm.iDelta = delta;
        if (Notify(upDown, UDN_DELTAPOS, &nm.hdr)) return;  // the parent refused
        HWND buddy = nullptr;
        int pos;
        {
            std::lock_guard g(S().mu);
            Window* w = Find(upDown);
            if (!w) return;
            int lo = std::min(w->low, w->high), hi = std::max(w->low, w->high);
            // A range that runs backwards turns the arrows round.
            int step = w->low > w->high ? -nm.iDelta : nm.iDelta;
            // The sum is made in 64 bits so that a position near the limit of int cannot overflow
            // before it is clamped. From 9 in a range of 0 to 10, a step of 5 gives 14 and stops
            // at 10. With low 10 and high 0, a step of 1 from 5 goes to 4. The parent may have
            // altered the step in its answer, and the altered one is used.
            long long p = (long long)w->pos + step;
            w->pos = int(std::clamp<long long>(p, lo, hi));
            pos = w->pos;
            if (w->style & UDS_SETBUDDYINT) buddy = w->buddy;
            Changed();
        }
        if (buddy) {
            // The number is plain ASCII digits and perhaps a minus sign, so widening it character
            // by character gives correct UTF-16. The text is set only with UDS_SETBUDDYINT and
            // outside the lock, because setting it can notify the program.
            std::string s = std::to_string(pos);
            std::u16string u(s.begin(), s.end());
            SetWindowTextW(buddy, u.c_str());
        }
    });
}

bool PickDate(HWND picker, const SYSTEMTIME& time, bool none) {
    Target t;
    if (!Look(picker, &t) || !t.enabled || t.kind != Kind::DateTime) return false;
    // No date can be chosen only in a picker that offers it. The fields of the time are checked
    // only when a date is being set.
    if (none && !(t.style & DTS_SHOWNONE)) return false;
    if (!none && (time.wMonth < 1 || time.wMonth > 12 || time.wDay < 1 || time.wDay > 31 ||
                  time.wHour > 23 || time.wMinute > 59 || time.wSecond > 59))
        return false;
    return Later(picker, [picker, time, none] {
        {
            std::lock_guard g(S().mu);
            Window* w = Find(picker);
            if (!w) return;
            w->timeNone = none;
            // With no date chosen, the earlier time stays in the model beside the flag. The
            // notification tells the two cases apart by its flags.
            if (!none) w->time = time;
            Changed();
        }
        NMDATETIMECHANGE nm{};
        nm.dwFlags = none ? GDT_NONE : GDT_VALID;
        nm.st = time;
        Notify(picker, DTN_DATETIMECHANGE, &nm.nmhdr);
    });
}

// A disabled control can be asked about too, so the enabled state is not tested.
bool AskHelp(HWND control) {
    Target t;
    if (!Look(control, &t)) return false;
    return Later(control, [control] {
        HWND dialog;
        int id;
        {
            std::lock_guard g(S().mu);
            Window* w = Find(control);
            if (!w) return;
            // The question goes to the control's direct parent, with the control named in the
            // message; a top-level window gets it itself.
            dialog = w->parent ? w->parent : control;
            id = w->id;
        }
        HELPINFO hi{};
        hi.cbSize = sizeof hi;
        hi.iContextType = HELPINFO_WINDOW;
        hi.iCtrlId = id;
        hi.hItemHandle = control;
        SendMessageW(dialog, WM_HELP, 0, reinterpret_cast<LPARAM>(&hi));
    });
}

bool ChooseMenuItem(HWND menuWindow, UINT id) {
    Target t;
    if (!Look(menuWindow, &t) || t.topKind != WindowKind::Menu) return false;
    HMENU menu;
    {
        std::lock_guard g(S().mu);
        menu = Find(menuWindow)->menu;
    }
    // An id of 0 closes the menu without a choice. Any other must be a command of this menu, and
    // is returned as the result of ending its window.
    if (id && !MenuHasCommand(menu, id)) return false;
    return Later(menuWindow, [menuWindow, id] { EndDialog(menuWindow, INT_PTR(id)); });
}

namespace {

// The caption's close button of a top-level window, on its thread.
void CloseTop(HWND window) {
    // The kind, the box type and the button ids are copied under the lock, and the window is then
    // ended or messaged without it. Each kind has its own way to close, and DialogKey uses the
    // same path for Escape on everything but a plain dialog.
    WindowKind kind;
    UINT type;
    std::vector<int> ids;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(window);
        if (!w) return;
        kind = w->topKind;
        type = w->boxType & MB_TYPEMASK;
        // The ids show whether a message box has a Cancel button. A Yes/No box has none, so
        // closing it does nothing; Yes/No/Cancel closes with IDCANCEL, and a box with only OK
        // closes with IDOK.
        for (HWND c : w->children) ids.push_back(Find(c)->id);
    }
    if (kind == WindowKind::Menu || kind == WindowKind::Picker) {
        EndDialog(window, 0);
    } else if (kind == WindowKind::MessageBox) {
        // Only a box with a way out that is not an answer can be closed.
        if (type == MB_OK)
            EndDialog(window, IDOK);
        else if (std::count(ids.begin(), ids.end(), IDCANCEL))
            EndDialog(window, IDCANCEL);
    } else if (kind == WindowKind::PropertySheet || kind == WindowKind::Wizard) {
        // Closing a sheet or wizard counts as pressing its Cancel button, so both take the same
        // path.
        SheetButton(window, IDCANCEL);
    } else {
        // A plain dialog or a frame is only told of the request; its own procedure decides whether
        // it closes.
        SendMessageW(window, WM_CLOSE, 0, 0);
    }
}

}  // namespace

bool CloseWindow(HWND window) {
    Target t;
    // A window with a parent is refused, since only a top-level one has a caption button to press.
    if (!Look(window, &t) || t.parent) return false;
    return Later(window, [window] { CloseTop(window); });
}

namespace {

// The top-level window a control stands in.
HWND TopOf(HWND h) {
    // Climbs until a window has no parent; a top-level window is its own answer. The lock must be
    // held.
    for (Window* w = Find(h); w && w->parent; w = Find(w->parent)) h = w->parent;
    return h;
}

// Tests this window alone, not its ancestors. That is enough for TabStops, which does not go into
// a child that fails the test.
bool Shown(const Window* w) {
    return (w->style & WS_VISIBLE) && !(w->style & WS_DISABLED);
}

// A radio button that is not checked while another of its group is: Tab goes to the
// group's checked one, the arrows move inside the group.
bool SkippedRadio(const Window* parent, std::size_t at) {
    auto radio = [](const Window* w) {
        DWORD t = w->style & BS_TYPEMASK;
        return w->kind == Kind::Button && (t == BS_AUTORADIOBUTTON || t == BS_RADIOBUTTON);
    };
    const Window* me = Find(parent->children[at]);
    // Other controls and the checked radio button itself are not skipped. In a group with A, B
    // checked and C, only B is a tab stop; if none is checked, none is skipped and each can be
    // reached.
    if (!radio(me) || me->check == BST_CHECKED) return false;
    std::size_t first = at;
    while (first > 0 && !(Find(parent->children[first])->style & WS_GROUP)) --first;
    for (std::size_t i = first; i < parent->children.size(); ++i) {
        const Window* o = Find(parent->children[i]);
        // The first button usually carries WS_GROUP itself, so the mark ends the scan only after
        // that position.
        if (i > first && (o->style & WS_GROUP)) break;
        if (radio(o) && o->check == BST_CHECKED) return true;
    }
    return false;
}

// The tab stops of a top-level window in order: into shown child dialogs (a sheet's
// page before the sheet's own buttons, a wizard's step where it stands) and into what
// an ActiveX host shows.
void TabStops(const Window* parent, bool sheet, std::vector<HWND>* out) {
    // A sheet is walked twice: first its child dialogs, then everything else, so the page's stops
    // come before OK and Cancel whatever their order among the children. Any other parent needs
    // one pass, in child order.
    for (int pass = sheet ? 0 : 1; pass < 2; ++pass) {
        for (std::size_t i = 0; i < parent->children.size(); ++i) {
            const Window* c = Find(parent->children[i]);
            if (!c || !Shown(c)) continue;
            const bool inner = c->kind == Kind::Dialog || c->kind == Kind::AxHost;
            if (sheet && (pass == 0) != (c->kind == Kind::Dialog)) continue;
            // A child dialog or host is not a stop itself; only what it contains is.
            if (inner) {
                TabStops(c, false, out);
                continue;
            }
            if ((c->style & WS_TABSTOP) && !SkippedRadio(parent, i)) out->push_back(c->handle);
        }
    }
}

// A button of the window by its id or its default style, searched through its child
// dialogs; null for none.
HWND FindButton(const Window* parent, int id, bool byDefault) {
    // Searches depth first and returns the first match. Hidden child dialogs are passed over. A
    // disabled button is still returned, so that the caller can see it and do nothing rather than
    // fall back to another.
    for (HWND h : parent->children) {
        const Window* c = Find(h);
        if (!c) continue;
        if (c->kind == Kind::Dialog && (c->style & WS_VISIBLE)) {
            if (HWND b = FindButton(c, id, byDefault)) return b;
            continue;
        }
        if (c->kind != Kind::Button) continue;
        if (byDefault ? (c->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON : c->id == id) return h;
    }
    return nullptr;
}

// A key that no control kept, as the top-level window takes it.
void DialogKey(HWND top, HWND from, UINT key, bool shift, LRESULT code) {
    // What the key will do is settled under the lock; focus changes and messages follow after it.
    // The code is the control's answer to WM_GETDLGCODE, and from is null when the key was given
    // to the top-level window itself.
    WindowKind kind;
    bool sheet;
    HWND target = nullptr;
    int id = 0;
    bool wizard = false;
    DWORD wizardButtons = 0;
    bool enabled = true;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(top);
        if (!w) return;
        kind = w->topKind;
        sheet = w->sheet != nullptr;
        if (key == VK_TAB) {
            std::vector<HWND> stops;
            TabStops(w, sheet, &stops);
            if (stops.empty()) return;
            // The order wraps round: with stops A, B, C, Tab from C goes to A and Shift+Tab from A
            // to C. From a place that is not a stop, Tab goes to the first and Shift+Tab to the
            // last.
            auto it = std::find(stops.begin(), stops.end(), from);
            if (it == stops.end())
                target = shift ? stops.back() : stops.front();
            else if (shift)
                target = it == stops.begin() ? stops.back() : *(it - 1);
            else
                target = it + 1 == stops.end() ? stops.front() : *(it + 1);
        } else if (key == VK_RETURN && sheet) {
            SheetView v;
            if (ViewOfSheet(w, &v)) {
                wizard = v.wizard;
                wizardButtons = v.buttons;
            }
        } else if (key == VK_RETURN) {
            // The default button comes first, then one with IDOK. If there is neither, IDOK is
            // still sent with a null handle, so a dialog without buttons hears of Enter. If the
            // button found is disabled, nothing is sent.
            target = FindButton(w, 0, true);
            if (!target) target = FindButton(w, IDOK, false);
            if (Window* b = Find(target)) {
                id = b->id;
                enabled = !(b->style & WS_DISABLED);
            } else {
                id = IDOK;
            }
        } else if (key == VK_ESCAPE && !sheet && kind == WindowKind::Dialog) {
            // Without a Cancel button, enabled stays true and IDCANCEL is sent with a null handle.
            // A disabled Cancel button makes Escape do nothing.
            target = FindButton(w, IDCANCEL, false);
            if (Window* b = Find(target)) enabled = !(b->style & WS_DISABLED);
        }
    }
    if (key == VK_TAB) {
        SetFocus(target);
        // A field reached by Tab shows its whole text selected, ready to be typed over.
        if (SendMessageW(target, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
            SendMessageW(target, EM_SETSEL, 0, -1);
        return;
    }
    if (key == VK_ESCAPE) {
        // Sheets, menus, message boxes, pickers and frames go by the rules of their close button,
        // so Escape leaves a Yes/No box open.
        if (sheet || kind != WindowKind::Dialog) {
            CloseTop(top);
        } else if (enabled) {
            SendMessageW(top, WM_COMMAND, MAKELONG(WORD(IDCANCEL), BN_CLICKED),
                         reinterpret_cast<LPARAM>(target));
        }
        return;
    }
    // Enter: a focused push button is pressed; otherwise the window's default button.
    if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
        // The control is not null here: when the key came to the top-level window the code is 0,
        // which fails the test above.
        SendMessageW(from, BM_CLICK, 0, 0);
        return;
    }
    // Enter on a property sheet means OK. On a wizard it means Finish if the step offers that
    // button, otherwise Next.
    if (sheet) {
        if (!wizard)
            SheetButton(top, IDOK);
        else
            SheetButton(top, (wizardButtons & PSWIZB_FINISH) ? IDC_PS_FINISH : IDC_PS_NEXT);
        return;
    }
    if (enabled)
        SendMessageW(top, WM_COMMAND, MAKELONG(WORD(id), BN_CLICKED),
                     reinterpret_cast<LPARAM>(target));
}

}  // namespace

// Takes just Escape, Enter and Tab, the keys with a meaning for the whole dialog. The control is
// asked first whether it wants the key; if not, DialogKey handles it for the top-level window.
bool PressKey(HWND control, UINT key, bool shift) {
    if (key != VK_ESCAPE && key != VK_RETURN && key != VK_TAB) return false;
    Target t;
    if (!Look(control, &t) || !t.enabled) return false;
    return Later(control, [control, key, shift] {
        HWND top;
        bool child;
        {
            std::lock_guard g(S().mu);
            if (!Find(control)) return;
            top = TopOf(control);
            child = top != control;
        }
        // A key goes to the window with the focus.
        if (child) SetFocus(control);
        // The message is passed along with WM_GETDLGCODE so that a control can answer for this
        // very key, not only in general. A top-level window is not asked, and its code is 0.
        MSG m{};
        m.hwnd = control;
        m.message = WM_KEYDOWN;
        m.wParam = key;
        const LRESULT code =
            child ? SendMessageW(control, WM_GETDLGCODE, key, reinterpret_cast<LPARAM>(&m)) : 0;
        if ((code & DLGC_WANTMESSAGE) || (key == VK_TAB && (code & DLGC_WANTTAB))) {
            // The pair stands for what a message loop delivers for a key press: the key, then its
            // character. A multi-line field that keeps Enter gets its line break this way, and the
            // dialog's default button is not pressed.
            SendMessageW(control, WM_KEYDOWN, key, 0);
            SendMessageW(control, WM_CHAR, key, 0);
            return;
        }
        DialogKey(top, child ? control : nullptr, key, shift, code);
    });
}

bool SheetPage(HWND sheet, int page) {
    Target t;
    if (!Look(sheet, &t)) return false;
    return Later(sheet, [sheet, page] { SelectSheetPage(sheet, page); });
}

// An empty choice means the picker was cancelled. The choice is stored before the window is ended,
// so it is in place when the dialog's result comes back.
bool Pick(HWND picker, std::u16string_view choice) {
    Target t;
    if (!Look(picker, &t) || t.topKind != WindowKind::Picker) return false;
    std::u16string c(choice);
    return Later(picker, [picker, c] {
        {
            std::lock_guard g(S().mu);
            Window* w = Find(picker);
            if (!w) return;
            w->choice = c;
            w->chosen = !c.empty();
        }
        EndDialog(picker, c.empty() ? IDCANCEL : IDOK);
    });
}

bool FollowLink(HWND view, std::u16string_view href) {
    Target t;
    if (!Look(view, &t) || t.kind != Kind::HtmlView) return false;
    std::u16string h(href);
    // The two kinds of view take different ways: a browser view goes to the address, while the
    // other kind only tells its parent with NM_CLICK. The prefix is compared in lower case, so
    // "JavaScript:go()" is refused as well, and an address shorter than the 11 characters simply
    // does not match.
    if (IsBrowserView(view)) {
        // A browser navigates; a script address is the document's own to run.
        if (Lower(h.substr(0, 11)) == u"javascript:") return false;
        return Later(view, [view, h] { BrowserFollowLink(view, h); });
    }
    return Later(view, [view, h] {
        NMHTMLLINK nm{};
        // The pointer leads into the queued work's own string and is good only while the
        // notification is being handled.
        nm.href = h.c_str();
        Notify(view, NM_CLICK, &nm.hdr);
    });
}

bool CallExternal(HWND view, std::u16string_view method) {
    // An empty or overlong name, or a view that is not a browser's, is refused at once and nothing
    // is queued.
    if (method.empty() || method.size() > kMaxExternalName || !IsBrowserView(view)) return false;
    std::u16string m(method);
    return Later(view, [view, m] { BrowserCallExternal(view, m); });
}

std::u16string HtmlViewText(HWND view) {
    std::lock_guard g(S().mu);
    Window* w = Find(view);
    // An unknown handle or another kind of control gives an empty string, which looks the same as
    // a view with no text.
    return w && w->kind == Kind::HtmlView ? w->text : std::u16string();
}

// Unlike HtmlViewText, this tells a missing document from an empty one by its result. A null html
// pointer just asks whether the view is a browser's; on false the string is left as it was.
bool BrowserDocument(HWND view, std::u16string* html) {
    std::lock_guard g(S().mu);
    Window* w = Find(view);
    if (!w || w->kind != Kind::HtmlView || !w->browser) return false;
    if (html) *html = w->text;
    return true;
}

std::vector<std::u16string> HelpTopicsShown() {
    std::lock_guard g(S().mu);
    // Returns a copy made under the lock, oldest topic first.
    return S().help;
}

}  // namespace platform::ui

BOOL ShowHelpTopic(HWND, LPCWSTR topic) {
    // A null topic is refused before the lock is taken and leaves the list alone. The window
    // argument is not used.
    if (!topic) return FALSE;
    std::lock_guard g(platform::ui::detail::S().mu);
    auto& h = platform::ui::detail::S().help;
    h.emplace_back(topic);
    // Keeps the last 64 topics: the 65th pushes out the first, so the list cannot grow without
    // end.
    if (h.size() > 64) h.erase(h.begin());
    platform::ui::detail::Changed();
    return TRUE;
}

// The controls' behaviour: their state under the model's lock, and the notifications
// their changes send (which ones do is the contract of platform/ui/controls.h).
#include <algorithm>

#include "internal.h"
#include "platform/com.h"
#include "platform/text.h"

namespace platform::ui::detail {
namespace {

// Accepts dates from 14 September 1752 to the end of the year 9999. The field checks come first,
// so the comparison below works on a month, day and clock time that are each within their own
// bounds.
bool InPickerRange(const SYSTEMTIME& t) {
    const bool valid = t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 && t.wDay <= 31 &&
                       t.wYear <= 9999 && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60;
    if (!valid) return false;
    // Compares year, then month, then day, and looks at the next field only when the earlier ones
    // tie. 13 September 1752 fails on the day, 14 September passes, and 1 October 1752 passes on
    // the month alone.
    return t.wYear > 1752 || (t.wYear == 1752 && (t.wMonth > 9 || (t.wMonth == 9 && t.wDay >= 14)));
}

// Copies the caller's string, so the result stays valid whatever happens to the pointer later. A
// null pointer gives an empty string, so callers need no check of their own.
std::u16string Text(LPARAM l) {
    auto* p = reinterpret_cast<LPCWSTR>(l);
    return p ? std::u16string(p) : std::u16string();
}

// The size counts the terminator, so at most size - 1 units are copied and the buffer always ends
// in a zero. With size 4 and "hello" it writes "hel" and returns 3, the length without the
// terminator. A null buffer or a size of 0 writes nothing.
LRESULT CopyOut(const std::u16string& s, WPARAM size, LPARAM buffer) {
    auto* buf = reinterpret_cast<LPWSTR>(buffer);
    if (!buf || size == 0) return 0;
    std::size_t n = std::min<std::size_t>(size - 1, s.size());
    std::copy_n(s.data(), n, buf);
    buf[n] = 0;
    return LRESULT(n);
}

// Items of combo and list boxes: sorted insertion where the style asks for it.
int InsertItem(Window* w, int at, std::u16string text, bool sorted) {
    // A sorted insert ignores the position passed in. The <= test steps past equal texts, so an
    // item lands after its duplicates and they stay in order of arrival.
    if (sorted) {
        at = 0;
        while (at < int(w->items.size()) && CompareNoCase(w->items[at].text, text) <= 0) ++at;
    } else if (at < 0 || at > int(w->items.size())) {
        // A negative position, such as the -1 that the add messages pass, or one beyond the end,
        // appends.
        at = int(w->items.size());
    }
    w->items.insert(w->items.begin() + at, Item{std::move(text), 0, false});
    // Keeps the current selection on the same item: with cur at 2 an insert at 1 moves it to 3. A
    // cur of -1 stays, since the position is never negative.
    if (w->cur >= at) ++w->cur;
    return at;
}
// Searches in a circle starting behind the given index and ending on that index itself. With three
// items and after = 1 the order is 2, 0, 1; with after = -1 it is 0, 1, 2. An empty list never
// enters the loop, so the remainder is never taken by zero. Returns -1 when nothing matches.
int FindItem(Window* w, int after, std::u16string_view text, bool exact) {
    int n = int(w->items.size());
    for (int k = 1; k <= n; ++k) {
        int i = (after + k) % n;
        // The remainder of a negative number is negative in C++, so a start below -1 is brought
        // back into range: -4 % 3 is -1, which becomes 2.
        if (i < 0) i += n;
        const auto& t = w->items[i].text;
        // An exact search compares the whole item text, any other only its beginning; both ignore
        // case.
        if (exact ? EqualsNoCase(t, text)
                  : (t.size() >= text.size() && EqualsNoCase(t.substr(0, text.size()), text)))
            return i;
    }
    return -1;
}

// One row's state before and after a change. These records are gathered while the lock is held and
// sent after it is released, so they hold plain values and no reference into the window.
struct ItemChange {
    int index;
    UINT oldState;
    UINT newState;
    LPARAM lParam;
};
// Call it without the lock: the parent's handler may send messages back to the control, and both
// procedures here begin by taking the lock. The rows may have changed again by the time a handler
// runs, so the record's values are what it is told.
void SendItemChanges(HWND hwnd, const std::vector<ItemChange>& changes) {
    for (const auto& c : changes) {
        NMLISTVIEW nm{};
        nm.iItem = c.index;
        nm.uChanged = LVIF_STATE;
        nm.uOldState = c.oldState;
        nm.uNewState = c.newState;
        nm.lParam = c.lParam;
        Notify(hwnd, LVN_ITEMCHANGED, &nm.hdr);
    }
}

// Sets the state bits of rows (index -1: all) and answers the rows that changed.
std::vector<ItemChange> SetStates(Window* w, int index, UINT state, UINT mask) {
    // The caller holds the lock and sends the returned changes after releasing it. Both branches
    // leave bits outside the mask alone, and an index past the last row changes nothing and
    // returns an empty list.
    std::vector<ItemChange> out;
    if (w->style & LVS_OWNERDATA) {
        // An owner-data list has no rows to hold state, so the old state is put together from the
        // set of selected indexes and the single focused index, and the new one is written back to
        // them.
        auto apply = [&](int i) {
            UINT old = (w->ownerSelected.count(i) ? LVIS_SELECTED : 0) |
                       (w->ownerFocused == i ? LVIS_FOCUSED : 0);
            // Bits inside the mask come from state, the others from the old value. For a selected
            // row (2), state 1 with mask 1 gives 3, selected and focused; state 0 with mask 2 then
            // leaves 1.
            UINT now = (old & ~mask) | (state & mask);
            if (now & LVIS_SELECTED)
                w->ownerSelected.insert(i);
            else
                w->ownerSelected.erase(i);
            if (now & LVIS_FOCUSED)
                w->ownerFocused = i;
            else if (w->ownerFocused == i)
                w->ownerFocused = -1;
            if (old != now) out.push_back({i, old, now, 0});
            // A cached copy of the row carries its own state, which has to follow or it would
            // disagree with the selection set.
            auto c = w->ownerCache.find(i);
            if (c != w->ownerCache.end()) c->second.state = now;
        };
        if (index >= 0) {
            if (index < w->ownerCount) apply(index);
        } else {
            // All rows: only those whose state is held can change; a row of 100,000
            // that nobody selected is never visited.
            std::set<int> held = w->ownerSelected;
            if (w->ownerFocused >= 0) held.insert(w->ownerFocused);
            // Setting a bit can change rows that hold none, so every index has to be visited;
            // clearing bits can do with the held ones.
            if (state & mask & (LVIS_SELECTED | LVIS_FOCUSED)) {
                for (int i = 0; i < w->ownerCount; ++i) apply(i);
            } else {
                // Walks the copy, because apply erases from ownerSelected and would otherwise
                // invalidate the set being iterated.
                for (int i : held) apply(i);
            }
        }
        return out;
    }
    // Stored rows keep all their state bits, including the state image used for check boxes, and
    // their records carry the row's own lParam, where owner-data records carry 0.
    auto apply = [&](int i) {
        Row& r = w->rows[i];
        UINT old = r.state;
        r.state = (r.state & ~mask) | (state & mask);
        if (old != r.state) out.push_back({i, old, r.state, r.lParam});
    };
    // Any negative index means all rows, not just -1.
    if (index >= 0) {
        if (index < int(w->rows.size())) apply(index);
    } else {
        for (int i = 0; i < int(w->rows.size()); ++i) apply(i);
    }
    return out;
}

// Handles the list view's own messages on two kinds of list: one with stored rows, and an
// owner-data list that holds just a count, a selection set and a focused index. The lock is held
// from the lookup on. Cases that notify or draw first copy what they need, then unlock, and must
// not touch w or a row after that.
LRESULT ListViewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    std::unique_lock lock(S().mu);
    Window* w = Find(hwnd);
    if (!w) return 0;
    bool owner = (w->style & LVS_OWNERDATA) != 0;
    int count = owner ? w->ownerCount : int(w->rows.size());
    switch (msg) {
        case LVM_GETITEMCOUNT:
            return count;
        case LVM_SETITEMCOUNT: {
            // A list with stored rows takes its count from them, so the message succeeds without
            // changing anything.
            if (!owner) return TRUE;
            w->ownerCount = std::max(0, int(wp));
            // Selection and focus past the new end are dropped, so later lookups don't report rows
            // that no longer exist. Shrinking from 10 to 5 forgets a selected row 7 and keeps row
            // 4. No state notification is sent for this.
            std::erase_if(w->ownerSelected, [&](int i) { return i >= w->ownerCount; });
            if (w->ownerFocused >= w->ownerCount) w->ownerFocused = -1;
            if (!(lp & LVSICF_NOSCROLL)) w->firstRow = 0;
            Changed();
            // The owning thread is read while w is still protected. Drawing then runs without the
            // lock and on the window's own thread: directly if this is it, otherwise handed over.
            bool mine = w->thread == GetCurrentThreadId();
            lock.unlock();
            if (mine)
                DrawOwnerRows(hwnd);
            else
                RunOnWindowThread(hwnd, [hwnd] { DrawOwnerRows(hwnd); });
            return TRUE;
        }
        case LVM_REDRAWITEMS:
        case LVM_ENSUREVISIBLE: {
            // Scrolls only if the row is out of view, and then makes it the top row. With firstRow
            // 0 and 10 rows in view, row 9 changes nothing and row 25 sets firstRow to 25.
            if (msg == LVM_ENSUREVISIBLE && owner && int(wp) >= 0 && int(wp) < count &&
                (int(wp) < w->firstRow || int(wp) >= w->firstRow + w->rowsInView))
                w->firstRow = int(wp);
            Changed();
            bool mine = w->thread == GetCurrentThreadId();
            lock.unlock();
            if (owner) {
                if (mine)
                    DrawOwnerRows(hwnd);
                else
                    RunOnWindowThread(hwnd, [hwnd] { DrawOwnerRows(hwnd); });
            }
            return TRUE;
        }
        case LVM_SETEXTENDEDLISTVIEWSTYLE: {
            DWORD old = w->lvEx;
            // A mask of 0 means all bits, so the whole style is replaced. Otherwise only masked
            // bits change: 5 with mask 4 and value 0 becomes 1. The previous style is returned.
            DWORD mask = wp ? DWORD(wp) : 0xFFFFFFFF;
            w->lvEx = (w->lvEx & ~mask) | (DWORD(lp) & mask);
            Changed();
            return old;
        }
        case LVM_GETEXTENDEDLISTVIEWSTYLE:
            return w->lvEx;
        case LVM_INSERTCOLUMNW: {
            auto* c = reinterpret_cast<const LVCOLUMNW*>(lp);
            if (!c) return -1;
            ListColumn col;
            if ((c->mask & LVCF_TEXT) && c->pszText) col.text = c->pszText;
            if (c->mask & LVCF_WIDTH) col.width = c->cx;
            if (c->mask & LVCF_FMT) col.format = c->fmt;
            // A position past the end appends the column and a negative one puts it first; the
            // position really used is returned.
            int at = std::clamp(int(wp), 0, int(w->columns.size()));
            w->columns.insert(w->columns.begin() + at, col);
            // Rows can hold fewer cells than there are columns. Only rows reaching the new column
            // need an empty cell to keep later texts under their headings; for shorter rows the
            // missing cells already read as empty.
            for (Row& r : w->rows)
                if (int(r.cells.size()) > at) r.cells.insert(r.cells.begin() + at, u"");
            Changed();
            return at;
        }
        case LVM_DELETECOLUMN:
            if (int(wp) < 0 || int(wp) >= int(w->columns.size())) return FALSE;
            w->columns.erase(w->columns.begin() + int(wp));
            // Removes the same cell from each row that has it, so the cells behind it move left
            // together with their columns.
            for (Row& r : w->rows)
                if (int(r.cells.size()) > int(wp)) r.cells.erase(r.cells.begin() + int(wp));
            Changed();
            return TRUE;
        case LVM_SETCOLUMNWIDTH: {
            if (int(wp) < 0 || int(wp) >= int(w->columns.size())) return FALSE;
            // The width is the signed low word, which is how the two autosize values, -1 and -2,
            // arrive. Any other negative width becomes 120.
            const int asked = int(SHORT(LOWORD(DWORD(lp))));
            int width = asked < 0 ? 120 : asked;
            if (asked == LVSCW_AUTOSIZE || asked == LVSCW_AUTOSIZE_USEHEADER) {
                // As wide as the column's longest text (and its heading), at the page's
                // average character width, so that no item is cut.
                std::size_t chars =
                    asked == LVSCW_AUTOSIZE_USEHEADER ? w->columns[wp].text.size() : 0;
                for (const Row& r : w->rows)
                    if (r.cells.size() > wp) chars = std::max(chars, r.cells[wp].size());
                // Seven pixels a character plus 16 of margin: ten characters give 86. The length
                // is capped at 200, so a very long text gives at most 1416, and a column with no
                // text at all gets 100.
                width = chars ? int(std::min<std::size_t>(chars, 200)) * 7 + 16 : 100;
            }
            w->columns[wp].width = width;
            Changed();
            return TRUE;
        }
        case LVM_INSERTITEMW: {
            auto* it = reinterpret_cast<const LVITEMW*>(lp);
            if (!it || owner) return -1;
            Row r;
            // LPSTR_TEXTCALLBACKW is a marker value and not the address of a string, so it must be
            // compared before the pointer is read. Such a cell is stored empty.
            r.cells.push_back((it->mask & LVIF_TEXT) && it->pszText &&
                                      it->pszText != LPSTR_TEXTCALLBACKW
                                  ? std::u16string(it->pszText)
                                  : std::u16string());
            if (it->mask & LVIF_PARAM) r.lParam = it->lParam;
            if (it->mask & LVIF_IMAGE) r.image = it->iImage;
            UINT state = (it->mask & LVIF_STATE) ? (it->state & it->stateMask) : 0;
            // In a list with check boxes each row needs a state image, or it would show no box.
            // Image 1 is the unchecked box; a caller that supplied its own image keeps it.
            if ((w->lvEx & LVS_EX_CHECKBOXES) && !(state & LVIS_STATEIMAGEMASK))
                state |= INDEXTOSTATEIMAGEMASK(1);
            r.state = state;
            // An index past the end appends: with three rows, asking for 1000 inserts at 3.
            // Callers should use the returned index, not the one they asked for.
            int at = std::clamp(it->iItem, 0, int(w->rows.size()));
            w->rows.insert(w->rows.begin() + at, r);
            Changed();
            LPARAM param = r.lParam;
            lock.unlock();
            NMLISTVIEW nm{};
            nm.iItem = at;
            nm.lParam = param;
            Notify(hwnd, LVN_INSERTITEM, &nm.hdr);
            // Follows the insert notification and reports the starting state as a change from 0.
            // It is sent even if that state is 0, whereas SetStates leaves unchanged rows out.
            SendItemChanges(hwnd, {{at, 0, state, param}});
            return at;
        }
        case LVM_SETITEMW:
        case LVM_SETITEMTEXTW: {
            auto* it = reinterpret_cast<const LVITEMW*>(lp);
            // The text message carries the row in wp and sets text whatever the mask says; the
            // general one takes the row from the structure. A null structure gives -1 and is
            // refused below.
            int index = msg == LVM_SETITEMTEXTW ? int(wp) : (it ? it->iItem : -1);
            if (!it || owner || index < 0 || index >= count) return FALSE;
            Row& r = w->rows[index];
            if (msg == LVM_SETITEMTEXTW || (it->mask & LVIF_TEXT)) {
                std::size_t col = std::size_t(std::max(0, it->iSubItem));
                // Bounds how far a caller can make a row grow: columns 0 to 64 are accepted. Cells
                // between the old end and the new column are filled with empty texts.
                if (col > 64) return FALSE;
                if (r.cells.size() <= col) r.cells.resize(col + 1);
                r.cells[col] =
                    it->pszText && it->pszText != LPSTR_TEXTCALLBACKW ? it->pszText : u"";
            }
            if (msg == LVM_SETITEMW && (it->mask & LVIF_PARAM)) r.lParam = it->lParam;
            if (msg == LVM_SETITEMW && (it->mask & LVIF_IMAGE)) r.image = it->iImage;
            std::vector<ItemChange> ch;
            if (msg == LVM_SETITEMW && (it->mask & LVIF_STATE))
                ch = SetStates(w, index, it->state, it->stateMask);
            Changed();
            lock.unlock();
            SendItemChanges(hwnd, ch);
            return TRUE;
        }
        case LVM_SETITEMSTATE: {
            auto* it = reinterpret_cast<const LVITEMW*>(lp);
            if (!it) return FALSE;
            // Works for both kinds of list, and an index of -1 reaches all rows. The TRUE below
            // doesn't say that a row changed: an index past the end also gets it, with no
            // notification.
            auto ch = SetStates(w, int(wp), it->state, it->stateMask);
            Changed();
            lock.unlock();
            SendItemChanges(hwnd, ch);
            return TRUE;
        }
        case LVM_GETITEMSTATE: {
            int i = int(wp);
            if (i < 0 || i >= count) return 0;
            // Owner-data rows can answer only for selection and focus; stored rows return any bit
            // they hold.
            UINT st = owner ? ((w->ownerSelected.count(i) ? LVIS_SELECTED : 0) |
                               (w->ownerFocused == i ? LVIS_FOCUSED : 0))
                            : w->rows[i].state;
            return st & UINT(lp);
        }
        case LVM_GETITEMW: {
            auto* it = reinterpret_cast<LVITEMW*>(lp);
            // Owner-data lists are refused since there is no row to read. For the others the mask
            // chooses which fields are filled, and the rest of the caller's structure is left as
            // it was.
            if (!it || owner || it->iItem < 0 || it->iItem >= count) return FALSE;
            const Row& r = w->rows[it->iItem];
            if (it->mask & LVIF_PARAM) it->lParam = r.lParam;
            if (it->mask & LVIF_IMAGE) it->iImage = r.image;
            if (it->mask & LVIF_STATE) it->state = r.state & it->stateMask;
            if ((it->mask & LVIF_TEXT) && it->pszText && it->cchTextMax > 0) {
                std::size_t col = std::size_t(std::max(0, it->iSubItem));
                // A column the row has no cell for reads as an empty text, not as an error.
                CopyOut(col < r.cells.size() ? r.cells[col] : u"", WPARAM(it->cchTextMax),
                        reinterpret_cast<LPARAM>(it->pszText));
            }
            return TRUE;
        }
        case LVM_GETITEMTEXTW: {
            auto* it = reinterpret_cast<LVITEMW*>(lp);
            int i = int(wp);
            if (!it || owner || i < 0 || i >= count || !it->pszText) return 0;
            std::size_t col = std::size_t(std::max(0, it->iSubItem));
            const Row& r = w->rows[i];
            return CopyOut(col < r.cells.size() ? r.cells[col] : u"", WPARAM(it->cchTextMax),
                           reinterpret_cast<LPARAM>(it->pszText));
        }
        case LVM_GETNEXTITEM: {
            UINT flags = UINT(lp);
            // The search begins after the given row and doesn't wrap, so callers walk a list by
            // passing back the last answer. With rows 2 and 5 selected, -1 gives 2, 2 gives 5 and
            // 5 gives -1. If both flags are set a row must meet both; with neither, the next row
            // is the answer.
            for (int i = int(wp) + 1; i < count; ++i) {
                UINT st = owner ? ((w->ownerSelected.count(i) ? LVIS_SELECTED : 0) |
                                   (w->ownerFocused == i ? LVIS_FOCUSED : 0))
                                : w->rows[i].state;
                if ((flags & LVNI_SELECTED) && !(st & LVIS_SELECTED)) continue;
                if ((flags & LVNI_FOCUSED) && !(st & LVIS_FOCUSED)) continue;
                return i;
            }
            return -1;
        }
        case LVM_GETSELECTEDCOUNT: {
            if (owner) return LRESULT(w->ownerSelected.size());
            return std::count_if(w->rows.begin(), w->rows.end(),
                                 [](const Row& r) { return r.state & LVIS_SELECTED; });
        }
        case LVM_FINDITEMW: {
            auto* f = reinterpret_cast<const LVFINDINFOW*>(lp);
            if (!f || owner) return -1;
            for (int i = int(wp) + 1; i < count; ++i) {
                const Row& r = w->rows[i];
                // Either criterion is enough if both flags are set. The string must equal the
                // whole text of the first column, ignoring case, and the search stops at the last
                // row without wrapping.
                if ((f->flags & LVFI_PARAM) && r.lParam == f->lParam) return i;
                if ((f->flags & LVFI_STRING) && f->psz && !r.cells.empty() &&
                    EqualsNoCase(r.cells[0], f->psz))
                    return i;
            }
            return -1;
        }
        case LVM_DELETEITEM: {
            int i = int(wp);
            if (owner || i < 0 || i >= count) return FALSE;
            // Read before the row is erased so that the notification can still carry it. The
            // parent hears of the deletion when the row is already gone, so it can't look the row
            // up by this index.
            LPARAM param = w->rows[i].lParam;
            w->rows.erase(w->rows.begin() + i);
            Changed();
            lock.unlock();
            NMLISTVIEW nm{};
            nm.iItem = i;
            nm.lParam = param;
            Notify(hwnd, LVN_DELETEITEM, &nm.hdr);
            return TRUE;
        }
        // Empties either kind of list at once, without a deletion notification for each row.
        case LVM_DELETEALLITEMS:
            w->rows.clear();
            w->ownerCount = 0;
            w->ownerSelected.clear();
            w->ownerCache.clear();
            Changed();
            return TRUE;
    }
    lock.unlock();
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Which keys a control keeps from its dialog (WM_GETDLGCODE). Edits keep what they
// type and their arrows; a multi-line one keeps Enter only with ES_WANTRETURN.
LRESULT DialogCode(const Window* w, Kind kind, WPARAM key) {
    switch (kind) {
        case Kind::Edit: {
            LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
            // The key is the one the dialog is asking about. Only Enter is claimed this way, so
            // other keys, such as Escape, are still the dialog's to handle.
            if ((w->style & ES_MULTILINE) && (w->style & ES_WANTRETURN) && key == VK_RETURN)
                code |= DLGC_WANTMESSAGE;
            return code;
        }
        case Kind::Button:
            switch (w->style & BS_TYPEMASK) {
                case BS_DEFPUSHBUTTON:
                    return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
                case BS_PUSHBUTTON:
                    return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
                case BS_AUTORADIOBUTTON:
                case BS_RADIOBUTTON:
                    return DLGC_BUTTON | DLGC_RADIOBUTTON;
                // A group box is a button by class but only a frame on screen, so it answers as a
                // static does.
                case BS_GROUPBOX:
                    return DLGC_STATIC;
            }
            return DLGC_BUTTON;
        case Kind::Static:
            return DLGC_STATIC;
        case Kind::Combo:
        case Kind::ListBox:
        case Kind::ListView:
        case Kind::DateTime:
        case Kind::UpDown:
            return DLGC_WANTARROWS | DLGC_WANTCHARS;
        default:
            return 0;
    }
}

}  // namespace

// Entry point for all control kinds. The first switch takes messages that can be told apart by
// number, the second those that depend on the kind. Leaving the first with break goes on to the
// second, and what neither answers reaches the default procedure.
LRESULT ControlProc(HWND hwnd, Kind kind, UINT msg, WPARAM wp, LPARAM lp) {
    // Routed before the lock is taken because ListViewProc takes it itself.
    if (kind == Kind::ListView && msg >= LVM_FIRST && msg < LVM_FIRST + 0x100)
        return ListViewProc(hwnd, msg, wp, lp);
    std::unique_lock lock(S().mu);
    Window* w = Find(hwnd);
    if (!w) return 0;
    switch (msg) {
        case WM_CREATE:
            if (kind == Kind::AxHost) {
                lock.unlock();
                CreateHostedControl(hwnd);
            }
            return 0;
        case WM_SETTEXT: {
            std::u16string t = Text(lp);
            // A limit of 0 means none has been set. A longer text is cut, not refused.
            if (kind == Kind::Edit && w->limit && t.size() > w->limit) t.resize(w->limit);
            w->text = std::move(t);
            if (kind == Kind::Combo) {
                int i = FindItem(w, -1, w->text, true);
                // A drop-down list can show only one of its items. With "Red" and "Blue", setting
                // "blue" selects index 1, and "green" clears both the text and the selection.
                // Other combo styles keep whatever text they are given.
                if ((w->style & 3) == CBS_DROPDOWNLIST) {
                    if (i < 0) w->text.clear();
                    w->cur = i;
                }
            }
            Changed();
            lock.unlock();
            // Setting an edit's text tells its parent as typing does.
            if (kind == Kind::Edit) Command(hwnd, EN_CHANGE);
            return TRUE;
        }
        case WM_GETTEXT:
        case WM_GETTEXTLENGTH:
            lock.unlock();
            return DefWindowProcW(hwnd, msg, wp, lp);
        case WM_GETDLGCODE:
            return DialogCode(w, kind, wp);
        case WM_SETFONT:
        case WM_GETFONT:
            lock.unlock();
            return DefWindowProcW(hwnd, msg, wp, lp);
        // Buttons.
        case BM_GETCHECK:
            return kind == Kind::Button ? w->check : 0;
        case BM_SETCHECK:
            if (kind != Kind::Button) return 0;
            w->check = UINT(wp);
            Changed();
            return 0;
        case BM_CLICK:
            lock.unlock();
            Click(hwnd);
            return 0;
        // Statics.
        case STM_SETICON:
        case STM_SETIMAGE: {
            // The icon message carries its handle in wp, the image message in lp.
            const void* image = reinterpret_cast<const void*>(msg == STM_SETICON ? wp : lp);
            lock.unlock();
            std::u16string type;
            std::vector<BYTE> bytes = ImageBytes(image, &type);
            lock.lock();
            // The bytes are fetched without the lock, and the window may be destroyed meanwhile,
            // so the old pointer can't be used and the window is looked up again. If it has gone
            // the bytes are dropped.
            if ((w = Find(hwnd))) {
                w->image = std::move(bytes);
                w->imageType = type;
                Changed();
            }
            return 0;
        }
        // Edits.
        case EM_LIMITTEXT:
            // Zero asks for the largest limit. Text already in the control isn't cut.
            w->limit = wp ? UINT(wp) : (w->style & ES_MULTILINE ? 0x7FFFFFFE : 0x7FFFFFFE);
            return 0;
        case EM_GETLIMITTEXT:
            return w->limit;
        case EM_SETSEL: {
            LONG len = LONG(w->text.size());
            LONG a = LONG(wp), b = LONG(lp);
            // A negative start removes the selection, and an end that is negative or too large
            // means the end of the text. For "hello", 0 and -1 select 0 to 5, -1 and 3 give an
            // empty selection at 0, and 4 and 1 are swapped to 1 and 4.
            if (a < 0) a = b = 0;
            if (b < 0 || b > len) b = len;
            w->selStart = DWORD(std::min(std::max<LONG>(a, 0), len));
            w->selEnd = DWORD(b);
            if (w->selStart > w->selEnd) std::swap(w->selStart, w->selEnd);
            Changed();
            return 0;
        }
        case EM_GETSEL:
            if (wp) *reinterpret_cast<DWORD*>(wp) = w->selStart;
            if (lp) *reinterpret_cast<DWORD*>(lp) = w->selEnd;
            // The return value has only 16 bits for each end; the pointers receive the full
            // positions.
            return MAKELONG(WORD(w->selStart), WORD(w->selEnd));
        case EM_REPLACESEL: {
            // Setting the text doesn't adjust the selection, so its ends may lie beyond a shorter
            // text; substr would throw on such a start.
            std::size_t a = std::min<std::size_t>(w->selStart, w->text.size());
            std::size_t b = std::min<std::size_t>(w->selEnd, w->text.size());
            std::u16string t = w->text.substr(0, a) + Text(lp) + w->text.substr(b);
            if (w->limit && t.size() > w->limit) t.resize(w->limit);
            w->text = t;
            // Leaves an empty selection behind the inserted text: replacing 1 to 4 of "hello" with
            // "XY" gives "hXYo" and position 3. The limit cuts the end of the whole result, so
            // with a limit of 2 this is "hX" and the position is held at 2.
            w->selStart = w->selEnd = DWORD(std::min<std::size_t>(a + Text(lp).size(), t.size()));
            Changed();
            lock.unlock();
            Command(hwnd, EN_CHANGE);
            return 0;
        }
        case EM_SETREADONLY:
            if (wp)
                w->style |= ES_READONLY;
            else
                w->style &= ~ES_READONLY;
            Changed();
            return TRUE;
        case EM_GETMODIFY:
        case EM_SETMODIFY:
            return 0;
        // Combo boxes and list boxes share their item messages' behaviour.
        case CB_ADDSTRING:
        case LB_ADDSTRING:
            // Combos answer only the CB_ form and other kinds only the LB_ form. The wrong form
            // leaves the switch as if it were unknown. The shared cases below use the same test.
            if ((kind == Kind::Combo) != (msg == CB_ADDSTRING)) break;
            Changed();
            return InsertItem(w, -1, Text(lp),
                              kind == Kind::Combo ? (w->style & CBS_SORT) : (w->style & LBS_SORT));
        case CB_INSERTSTRING:
        case LB_INSERTSTRING:
            if ((kind == Kind::Combo) != (msg == CB_INSERTSTRING)) break;
            Changed();
            // An insert at a given place ignores the sort style.
            return InsertItem(w, int(wp), Text(lp), false);
        case CB_DELETESTRING:
        case LB_DELETESTRING: {
            if ((kind == Kind::Combo) != (msg == CB_DELETESTRING)) break;
            int i = int(wp);
            // CB_ERR and LB_ERR are both -1, so the shared cases can return either one.
            if (i < 0 || i >= int(w->items.size())) return CB_ERR;
            w->items.erase(w->items.begin() + i);
            // Deleting the current item leaves no selection, and deleting one before it moves the
            // index down: cur 3 becomes 2 when item 1 goes.
            if (w->cur == i)
                w->cur = -1;
            else if (w->cur > i)
                --w->cur;
            Changed();
            return LRESULT(w->items.size());
        }
        case CB_RESETCONTENT:
        case LB_RESETCONTENT:
            if ((kind == Kind::Combo) != (msg == CB_RESETCONTENT)) break;
            w->items.clear();
            w->cur = -1;
            if (kind == Kind::Combo && (w->style & 3) == CBS_DROPDOWNLIST) w->text.clear();
            Changed();
            return 0;
        case CB_GETCOUNT:
        case LB_GETCOUNT:
            if ((kind == Kind::Combo) != (msg == CB_GETCOUNT)) break;
            return LRESULT(w->items.size());
        case CB_GETCURSEL:
        case LB_GETCURSEL:
            if ((kind == Kind::Combo) != (msg == CB_GETCURSEL)) break;
            return w->cur;
        case CB_SETCURSEL:
        case LB_SETCURSEL: {
            if ((kind == Kind::Combo) != (msg == CB_SETCURSEL)) break;
            int i = int(wp);
            // A programmatic selection tells nobody.
            if (i < 0 || i >= int(w->items.size())) {
                // Passing -1 is the usual way to clear the selection, and it too answers CB_ERR.
                w->cur = -1;
                if (kind == Kind::Combo) w->text.clear();
                Changed();
                return CB_ERR;
            }
            w->cur = i;
            if (kind == Kind::Combo) w->text = w->items[i].text;
            // Brings the items' own flags in line with the new index, since LB_GETSEL and the
            // other selection queries read the flags and not cur.
            for (auto& it : w->items) it.selected = false;
            w->items[i].selected = true;
            Changed();
            return i;
        }
        case CB_GETLBTEXT:
        case LB_GETTEXT: {
            if ((kind == Kind::Combo) != (msg == CB_GETLBTEXT)) break;
            int i = int(wp);
            if (i < 0 || i >= int(w->items.size()) || !lp) return CB_ERR;
            const auto& t = w->items[i].text;
            // No size comes with this message, so the caller must provide room for the text and
            // its terminator. The length messages below return the count without the terminator,
            // so one more unit is needed.
            std::copy(t.begin(), t.end(), reinterpret_cast<LPWSTR>(lp));
            reinterpret_cast<LPWSTR>(lp)[t.size()] = 0;
            return LRESULT(t.size());
        }
        case CB_GETLBTEXTLEN:
        case LB_GETTEXTLEN: {
            if ((kind == Kind::Combo) != (msg == CB_GETLBTEXTLEN)) break;
            int i = int(wp);
            if (i < 0 || i >= int(w->items.size())) return CB_ERR;
            return LRESULT(w->items[i].text.size());
        }
        case CB_SETITEMDATA:
        case LB_SETITEMDATA: {
            if ((kind == Kind::Combo) != (msg == CB_SETITEMDATA)) break;
            int i = int(wp);
            if (i < 0 || i >= int(w->items.size())) return CB_ERR;
            w->items[i].data = lp;
            return TRUE;
        }
        case CB_GETITEMDATA:
        case LB_GETITEMDATA: {
            if ((kind == Kind::Combo) != (msg == CB_GETITEMDATA)) break;
            int i = int(wp);
            if (i < 0 || i >= int(w->items.size())) return CB_ERR;
            return w->items[i].data;
        }
        case CB_FINDSTRING:
        case CB_FINDSTRINGEXACT:
        case LB_FINDSTRING:
        case LB_FINDSTRINGEXACT:
            if ((kind == Kind::Combo) != (msg == CB_FINDSTRING || msg == CB_FINDSTRINGEXACT)) break;
            return FindItem(w, int(wp), Text(lp),
                            msg == CB_FINDSTRINGEXACT || msg == LB_FINDSTRINGEXACT);
        case CB_SELECTSTRING: {
            if (kind != Kind::Combo) break;
            // Matches the beginning of an item, searching in a circle from behind wp. If nothing
            // matches, the selection and text stay as they were and -1 is returned.
            int i = FindItem(w, int(wp), Text(lp), false);
            if (i >= 0) {
                w->cur = i;
                w->text = w->items[i].text;
                Changed();
            }
            return i;
        }
        case CB_LIMITTEXT:
            if (kind != Kind::Combo) break;
            w->limit = UINT(wp);
            return TRUE;
        case LB_SETSEL: {
            if (kind != Kind::ListBox) break;
            int i = int(lp);
            // Here lp is the item and wp the new state. Index -1 applies it to every item, and an
            // index that doesn't exist changes nothing.
            for (int k = 0; k < int(w->items.size()); ++k)
                if (i == -1 || k == i) w->items[k].selected = wp != 0;
            Changed();
            return 0;
        }
        case LB_GETSEL: {
            if (kind != Kind::ListBox) break;
            int i = int(wp);
            if (i < 0 || i >= int(w->items.size())) return LB_ERR;
            return w->items[i].selected ? 1 : 0;
        }
        case LB_GETSELCOUNT:
            if (kind != Kind::ListBox) break;
            return std::count_if(w->items.begin(), w->items.end(),
                                 [](const Item& i) { return i.selected; });
        case LB_GETSELITEMS: {
            if (kind != Kind::ListBox) break;
            int n = 0;
            auto* out = reinterpret_cast<int*>(lp);
            // wp is the number of indexes the buffer can hold. With three items selected and room
            // for two, the first two are written and 2 is returned; a null buffer gives 0.
            for (int k = 0; k < int(w->items.size()) && n < int(wp); ++k)
                if (w->items[k].selected && out) out[n++] = k;
            return n;
        }
    }
    // These messages lie in the WM_USER range, where control classes reuse the same numbers:
    // UDM_SETPOS and ACM_OPENW are equal, for example. They can only be told apart once the kind
    // is known.
    switch (kind) {
        case Kind::UpDown:
            switch (msg) {
                case UDM_SETRANGE:
                    // The upper bound is in the low word and the lower bound in the high word,
                    // both signed 16-bit. MAKELPARAM(100, 0) gives 0 to 100. The 32-bit form below
                    // has the order reversed, with the lower bound first.
                    w->high = SHORT(LOWORD(DWORD(lp)));
                    w->low = SHORT(HIWORD(DWORD(lp)));
                    Changed();
                    return 0;
                case UDM_SETRANGE32:
                    w->low = int(wp);
                    w->high = int(lp);
                    Changed();
                    return 0;
                case UDM_GETRANGE:
                    return MAKELONG(WORD(w->high), WORD(w->low));
                case UDM_GETRANGE32:
                    if (wp) *reinterpret_cast<int*>(wp) = w->low;
                    if (lp) *reinterpret_cast<int*>(lp) = w->high;
                    return 0;
                case UDM_SETPOS:
                case UDM_SETPOS32: {
                    int old = w->pos;
                    w->pos = int(lp);
                    Changed();
                    return old;
                }
                case UDM_GETPOS:
                case UDM_GETPOS32:
                    return w->pos;
                case UDM_SETBUDDY: {
                    HWND old = w->buddy;
                    w->buddy = reinterpret_cast<HWND>(wp);
                    return reinterpret_cast<LRESULT>(old);
                }
                case UDM_GETBUDDY:
                    return reinterpret_cast<LRESULT>(w->buddy);
            }
            break;
        case Kind::DateTime:
            switch (msg) {
                case DTM_SETSYSTEMTIME: {
                    auto* st = reinterpret_cast<const SYSTEMTIME*>(lp);
                    if (wp == GDT_NONE) {
                        // Only a picker with DTS_SHOWNONE can be set to no date. The last time
                        // stays stored, but the flag keeps it from being reported.
                        if (!(w->style & DTS_SHOWNONE)) return FALSE;
                        w->timeNone = true;
                    } else {
                        // A time outside the picker's calendar (it starts in
                        // September 1752) is refused and the shown one kept.
                        if (!st || !InPickerRange(*st)) return FALSE;
                        w->time = *st;
                        w->timeNone = false;
                    }
                    Changed();
                    return TRUE;
                }
                case DTM_GETSYSTEMTIME: {
                    auto* st = reinterpret_cast<SYSTEMTIME*>(lp);
                    if (!st) return GDT_ERROR;
                    // With no date set the caller's structure is left unwritten, so the return
                    // value must be checked before it is read.
                    if (w->timeNone) return GDT_NONE;
                    *st = w->time;
                    return GDT_VALID;
                }
                case DTM_SETRANGE:
                case DTM_SETFORMATW:
                    return TRUE;
            }
            break;
        case Kind::Progress:
            switch (msg) {
                case PBM_SETRANGE32:
                    w->low = int(wp);
                    w->high = int(lp);
                    Changed();
                    return 0;
                case PBM_SETPOS: {
                    int old = w->pos;
                    // The progress bar takes its position from wp, where the up-down control uses
                    // lp. Both return the previous one.
                    w->pos = int(wp);
                    Changed();
                    return old;
                }
                case PBM_GETPOS:
                    return w->pos;
            }
            break;
        case Kind::Animate:
            if (msg == ACM_OPENW || msg == ACM_PLAY || msg == ACM_STOP) {
                // An animation uses the position as its playing flag: 1 after a play message, 0
                // after opening or stopping.
                w->pos = msg == ACM_PLAY ? 1 : 0;
                Changed();
                return TRUE;
            }
            break;
        default:
            break;
    }
    // The default procedure is called without the lock, as in the text and font cases above.
    lock.unlock();
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace platform::ui::detail

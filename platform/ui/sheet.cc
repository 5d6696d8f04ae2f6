// Property sheets and wizards (the rules are in platform/ui/prsht.h).
#include <algorithm>

#include "internal.h"
#include "platform/ui/prsht.h"

namespace platform::ui::detail {

// The object behind an HPROPSHEETPAGE. Its window is made only when the page is first turned to,
// so a null hwnd marks a page the user has not visited, and apply, reset and sibling queries pass
// over it.
struct Page {
    PROPSHEETPAGEW psp{};
    HWND hwnd = nullptr;
    bool changed = false;
    // Set before PSPCB_CREATE is sent, so the page's callback gets that message at most once.
    bool callbackCreated = false;
    // While true the sheet is responsible for the page and DestroyPropertySheetPage refuses it.
    bool inSheet = false;
};

// State shared by the window and the calls working on it through a shared_ptr. The Page pointers
// in it are plain ones, released by PropertySheetW after a modal run.
struct Sheet {
    std::vector<Page*> pages;
    int current = -1;
    bool wizard = false;
    bool noApply = false;
    bool applyEnabled = false;
    // Stays true once an apply pass or Finish has succeeded. It lets Cancel report that changes
    // were made even though the user backed out at the end.
    bool applied = false;
    DWORD wizButtons = PSWIZB_NEXT;
    std::u16string finishText;
    bool cancelToClose = false;
};

}  // namespace platform::ui::detail

using namespace platform::ui::detail;
using namespace platform::ui;

namespace {

// The sheet's own buttons show what may be pressed.
void UpdateButtons(HWND sheet, const Sheet& s) {
    auto enable = [&](int id, bool on) {
        // Buttons that were not created for this kind of sheet are not found and are skipped.
        if (HWND b = GetDlgItem(sheet, id)) EnableWindow(b, on);
    };
    if (s.wizard) {
        // Back needs the page's permission and an earlier page: with PSWIZB_BACK set on page 0 the
        // button is still disabled.
        enable(IDC_PS_BACK, (s.wizButtons & PSWIZB_BACK) && s.current > 0);
        enable(IDC_PS_NEXT, (s.wizButtons & PSWIZB_NEXT) != 0);
        enable(IDC_PS_FINISH, (s.wizButtons & PSWIZB_FINISH) != 0);
    } else {
        enable(IDC_PS_APPLY, s.applyEnabled);
    }
}

Page* P(HPROPSHEETPAGE h) {
    return reinterpret_cast<Page*>(h);
}

// Returns a shared reference, so the Sheet outlives a window that is destroyed while a page is
// handling a notification. Null means no such window, or one that is not a sheet.
std::shared_ptr<Sheet> SheetOf(HWND hwnd) {
    std::lock_guard g(S().mu);
    Window* w = Find(hwnd);
    return w ? w->sheet : nullptr;
}

LRESULT NotifyPage(HWND sheet, Page* page, UINT code, LPARAM param = 0) {
    // A page without a window cannot object, so it counts as answering 0, which the callers here
    // read as consent.
    if (!page->hwnd) return 0;
    PSHNOTIFY n{};
    n.hdr.hwndFrom = sheet;
    n.hdr.idFrom = 0;
    n.hdr.code = code;
    n.lParam = param;
    // Sent rather than posted: the caller needs the answer, and the record lives on this stack
    // frame.
    return SendMessageW(page->hwnd, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
}

bool CreatePage(HWND sheet, Page* page) {
    if (page->hwnd) return true;
    if ((page->psp.dwFlags & PSP_USECALLBACK) && page->psp.pfnCallback && !page->callbackCreated) {
        page->callbackCreated = true;
        if (!page->psp.pfnCallback(nullptr, PSPCB_CREATE, &page->psp)) return false;
    }
    page->hwnd =
        CreateFromTemplate(page->psp.hInstance, page->psp.pszTemplate, sheet, page->psp.pfnDlgProc,
                           reinterpret_cast<LPARAM>(&page->psp), true);
    return page->hwnd != nullptr;
}

void ShowOnly(HWND sheet, Sheet& s, int index) {
    for (int i = 0; i < int(s.pages.size()); ++i)
        if (s.pages[i]->hwnd) ShowWindow(s.pages[i]->hwnd, i == index ? SW_SHOW : SW_HIDE);
    // Taken only after the windows have been shown or hidden, so the lock is not held during those
    // calls.
    std::lock_guard g(S().mu);
    Changed();
}

// Turns to a page: the current one may refuse to be left (PSN_KILLACTIVE).
bool TurnTo(HWND sheet, Sheet& s, int index, bool askCurrent) {
    // Also catches the -1 of PageByTemplate and a step beyond either end of a wizard, leaving the
    // current page in place.
    if (index < 0 || index >= int(s.pages.size())) return false;
    if (index == s.current) return true;
    if (askCurrent && s.current >= 0 && NotifyPage(sheet, s.pages[s.current], PSN_KILLACTIVE))
        return false;
    // Creation comes before the change of current, so if it fails the old page remains the current
    // one and stays visible.
    if (!CreatePage(sheet, s.pages[index])) return false;
    // Set before PSN_SETACTIVE, so a page that asks for the current page from its handler finds
    // itself. The buttons are refreshed earlier too, so a PSM_SETWIZBUTTONS sent by that handler
    // has the last word.
    s.current = index;
    ShowOnly(sheet, s, index);
    UpdateButtons(sheet, s);
    NotifyPage(sheet, s.pages[index], PSN_SETACTIVE);
    return true;
}

// OK, Apply and PSM_APPLY: leave the current page, then apply every page made so far.
bool ApplyPass(HWND sheet, Sheet& s, bool ok) {
    if (s.current >= 0 && NotifyPage(sheet, s.pages[s.current], PSN_KILLACTIVE)) return false;
    for (int i = 0; i < int(s.pages.size()); ++i) {
        Page* p = s.pages[i];
        if (!p->hwnd) continue;
        LRESULT r = NotifyPage(sheet, p, PSN_APPLY, ok ? TRUE : FALSE);
        // The refusing page is shown without asking the current one, which already agreed to be
        // left. With pages 0, 1 and 2 created and page 1 refusing, page 0 has been applied, page 2
        // is never asked, and all changed marks stay.
        if (r == PSNRET_INVALID) {
            TurnTo(sheet, s, i, false);
            return false;
        }
        if (r == PSNRET_INVALID_NOCHANGEPAGE) return false;
    }
    // Reached only when no page refused, so a failed pass leaves Apply enabled for another try.
    for (Page* p : s.pages) p->changed = false;
    s.applyEnabled = false;
    s.applied = true;
    UpdateButtons(sheet, s);
    std::lock_guard g(S().mu);
    Changed();
    return true;
}

void EndSheet(HWND sheet, INT_PTR result) {
    EndDialog(sheet, result);
}

// The current page may veto with PSN_QUERYCANCEL. Otherwise each created page gets PSN_RESET, and
// the sheet ends with 1 if something was applied earlier or 0 if nothing was.
bool Cancel(HWND sheet, Sheet& s) {
    if (s.current >= 0 && NotifyPage(sheet, s.pages[s.current], PSN_QUERYCANCEL)) return false;
    for (Page* p : s.pages)
        if (p->hwnd) NotifyPage(sheet, p, PSN_RESET);
    EndSheet(sheet, s.applied ? 1 : 0);
    return true;
}

// Finds a page by its numeric dialog id. Pages whose template is named by a string cannot match,
// and no match gives -1.
int PageByTemplate(Sheet& s, LRESULT id) {
    for (int i = 0; i < int(s.pages.size()); ++i)
        if (IS_INTRESOURCE(s.pages[i]->psp.pszTemplate) &&
            LRESULT(reinterpret_cast<std::uintptr_t>(s.pages[i]->psp.pszTemplate)) == id)
            return i;
    return -1;
}

}  // namespace

namespace platform::ui::detail {

bool SelectSheetPage(HWND sheet, int index) {
    auto s = SheetOf(sheet);
    // Pages of a wizard cannot be picked directly; they are reached through its buttons or
    // messages.
    if (!s || s->wizard) return false;
    return TurnTo(sheet, *s, index, true);
}

// The result tells whether the id was dealt with, not whether the action worked: OK returns true
// even when a page refuses to apply and the sheet stays open.
bool SheetButton(HWND sheet, int id) {
    auto s = SheetOf(sheet);
    if (!s) return false;
    switch (id) {
        case IDOK:
            if (ApplyPass(sheet, *s, true)) EndSheet(sheet, 1);
            return true;
        case IDCANCEL:
            Cancel(sheet, *s);
            return true;
        case IDC_PS_APPLY:
            if (s->applyEnabled) ApplyPass(sheet, *s, false);
            return true;
        case IDC_PS_BACK:
        case IDC_PS_NEXT: {
            if (s->current < 0) return false;
            bool next = id == IDC_PS_NEXT;
            if (!(s->wizButtons & (next ? PSWIZB_NEXT : PSWIZB_BACK))) return false;
            LRESULT r = NotifyPage(sheet, s->pages[s->current], next ? PSN_WIZNEXT : PSN_WIZBACK);
            if (r == -1) return true;
            // The page's answer picks the target: 0 moves one step, -1 was handled above as
            // staying, and other values are template ids. From page 2, Next with 0 goes to 3,
            // while 105 goes to the page whose template is 105.
            int to = r == 0 ? s->current + (next ? 1 : -1) : PageByTemplate(*s, r);
            // The current page is still asked through PSN_KILLACTIVE, so it can refuse here even
            // after agreeing to the button.
            TurnTo(sheet, *s, to, true);
            return true;
        }
        case IDC_PS_FINISH: {
            if (s->current < 0) return false;
            if (!(s->wizButtons & PSWIZB_FINISH)) return false;
            // A nonzero answer keeps the wizard open. Finish goes to the current page alone and
            // does not run the apply pass.
            if (NotifyPage(sheet, s->pages[s->current], PSN_WIZFINISH)) return true;
            s->applied = true;
            EndSheet(sheet, 1);
            return true;
        }
        case IDHELP:
            if (s->current >= 0) NotifyPage(sheet, s->pages[s->current], PSN_HELP);
            return true;
    }
    return false;
}

LRESULT SheetProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // This local reference keeps the Sheet alive for the whole message, even if handling it ends
    // the sheet.
    auto s = SheetOf(hwnd);
    if (!s) return 0;
    auto pageIndex = [&](HWND page) {
        for (int i = 0; i < int(s->pages.size()); ++i)
            if (s->pages[i]->hwnd == page) return i;
        return -1;
    };
    switch (msg) {
        case WM_COMMAND:
            if (HIWORD(DWORD(wp)) == BN_CLICKED) SheetButton(hwnd, LOWORD(DWORD(wp)));
            return 0;
        case WM_CLOSE:
            Cancel(hwnd, *s);
            return 0;
        case PSM_CHANGED: {
            int i = pageIndex(reinterpret_cast<HWND>(wp));
            if (i >= 0) s->pages[i]->changed = true;
            // In a sheet without an Apply button the page's mark is still set, but applyEnabled is
            // left alone.
            if (!s->noApply) s->applyEnabled = true;
            UpdateButtons(hwnd, *s);
            std::lock_guard g(S().mu);
            Changed();
            return 0;
        }
        case PSM_UNCHANGED: {
            int i = pageIndex(reinterpret_cast<HWND>(wp));
            if (i >= 0) s->pages[i]->changed = false;
            // Recomputed over all pages: if pages 0 and 2 were changed and page 0 takes its change
            // back, Apply stays enabled because of page 2.
            s->applyEnabled =
                std::any_of(s->pages.begin(), s->pages.end(), [](Page* p) { return p->changed; });
            UpdateButtons(hwnd, *s);
            std::lock_guard g(S().mu);
            Changed();
            return 0;
        }
        case PSM_APPLY:
            return ApplyPass(hwnd, *s, false) ? TRUE : FALSE;
        case PSM_SETCURSEL: {
            int i = int(wp);
            // A page handle in lp takes precedence over the index in wp; a handle not in this
            // sheet falls back to that index.
            if (lp) {
                for (int k = 0; k < int(s->pages.size()); ++k)
                    if (s->pages[k] == P(reinterpret_cast<HPROPSHEETPAGE>(lp))) i = k;
            }
            return TurnTo(hwnd, *s, i, true) ? TRUE : FALSE;
        }
        case PSM_SETWIZBUTTONS: {
            // Replaces the whole set of flags, so a page must name each button it wants enabled.
            s->wizButtons = DWORD(lp);
            UpdateButtons(hwnd, *s);
            std::lock_guard g(S().mu);
            Changed();
            return 0;
        }
        case PSM_SETFINISHTEXTW: {
            // The text is copied, so the sender's buffer need not outlive the message. The Finish
            // flag is then added to the existing ones.
            s->finishText = lp ? reinterpret_cast<LPCWSTR>(lp) : u"";
            s->wizButtons |= PSWIZB_FINISH;
            UpdateButtons(hwnd, *s);
            std::lock_guard g(S().mu);
            Changed();
            return 0;
        }
        case PSM_PRESSBUTTON: {
            static const int ids[] = {IDC_PS_BACK,  IDC_PS_NEXT, IDC_PS_FINISH, IDOK,
                                      IDC_PS_APPLY, IDCANCEL,    IDHELP};
            // The message's number indexes the table, so 1 presses Next and 6 Help; larger values
            // are ignored. Posting lets a page ask for this inside a notification and return
            // before the button takes effect.
            if (wp < 7) PostMessageW(hwnd, WM_COMMAND, MAKELONG(WORD(ids[wp]), BN_CLICKED), 0);
            return 0;
        }
        case PSM_CANCELTOCLOSE:
            s->cancelToClose = true;
            return 0;
        case PSM_SETTITLEW:
            DefWindowProcW(hwnd, WM_SETTEXT, 0, lp);
            return 0;
        case PSM_GETCURRENTPAGEHWND:
            return s->current >= 0 ? reinterpret_cast<LRESULT>(s->pages[s->current]->hwnd) : 0;
        case PSM_INDEXTOHWND:
            return int(wp) < int(s->pages.size()) ? reinterpret_cast<LRESULT>(s->pages[wp]->hwnd)
                                                  : 0;
        case PSM_HWNDTOINDEX:
            return pageIndex(reinterpret_cast<HWND>(wp));
        case PSM_QUERYSIBLINGS:
            for (Page* p : s->pages) {
                if (!p->hwnd) continue;
                // Pages are asked in order and the first nonzero answer ends the round, so later
                // pages may not see the query.
                if (LRESULT r = SendMessageW(p->hwnd, PSM_QUERYSIBLINGS, wp, lp)) return r;
            }
            return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Calls Find without locking, so the caller must already hold the window lock. Each page's title
// comes from its own title string, else its window's text, else its template's caption.
bool ViewOfSheet(const Window* w, SheetView* out) {
    if (!w->sheet) return false;
    Sheet& s = *w->sheet;
    out->titles.clear();
    for (Page* p : s.pages) {
        std::u16string t;
        if ((p->psp.dwFlags & PSP_USETITLE) && p->psp.pszTitle && !IS_INTRESOURCE(p->psp.pszTitle))
            t = p->psp.pszTitle;
        else if (p->hwnd)
            if (Window* pw = Find(p->hwnd)) t = pw->text;
        if (t.empty() && p->psp.hInstance) {
            // Not yet made: the title is the dialog's caption, read from its template.
            HRSRC r = FindResourceW(p->psp.hInstance, p->psp.pszTemplate, RT_DIALOG);
            if (r) {
                auto* d = static_cast<const char*>(LockResource(LoadResource(p->psp.hInstance, r)));
                DialogTemplate dt;
                if (d &&
                    ParseDialogTemplate(std::string_view(d, SizeofResource(p->psp.hInstance, r)),
                                        &dt, nullptr))
                    t = dt.caption;
            }
        }
        // Pushed even when empty, so that a title's index always equals its page's index.
        out->titles.push_back(t);
    }
    out->current = s.current;
    out->apply = s.applyEnabled;
    out->wizard = s.wizard;
    out->buttons = s.wizButtons;
    out->finish = s.finishText;
    out->page = s.current >= 0 ? s.pages[s.current]->hwnd : nullptr;
    return true;
}

}  // namespace platform::ui::detail

HPROPSHEETPAGE CreatePropertySheetPageW(const PROPSHEETPAGEW* psp) {
    if (!psp) return nullptr;
    auto* p = new Page();
    // The first-version fields always; the later ones when the caller's record has them.
    std::size_t first = offsetof(PROPSHEETPAGEW, pcRefParent);
    std::memcpy(&p->psp, psp, first);
    // A caller built with the shorter record has nothing valid beyond the first fields, so those
    // stay zero. Either way the copy is shallow: strings and templates it points to must outlive
    // the page.
    if (psp->dwSize >= sizeof(PROPSHEETPAGEW)) p->psp = *psp;
    return reinterpret_cast<HPROPSHEETPAGE>(p);
}

namespace {
void ReleasePage(Page* p) {
    // Sent before the delete, while the record is still readable, and also for pages whose window
    // was never made.
    if ((p->psp.dwFlags & PSP_USECALLBACK) && p->psp.pfnCallback)
        p->psp.pfnCallback(nullptr, PSPCB_RELEASE, &p->psp);
    delete p;
}
}  // namespace

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE h) {
    Page* p = P(h);
    // Only for pages that never went into a sheet. Once a modal sheet has returned its pages are
    // already deleted, and their handles must not be used again.
    if (!p || p->inSheet) return FALSE;
    ReleasePage(p);
    return TRUE;
}

INT_PTR PropertySheetW(const PROPSHEETHEADERW* h) {
    if (!h || h->nPages == 0) return -1;
    auto s = std::make_shared<Sheet>();
    s->wizard = (h->dwFlags & (PSH_WIZARD | PSH_WIZARD97)) != 0;
    s->noApply = (h->dwFlags & PSH_NOAPPLYNOW) != 0;
    for (UINT i = 0; i < h->nPages; ++i) {
        Page* p = (h->dwFlags & PSH_PROPSHEETPAGE) ? P(CreatePropertySheetPageW(&h->ppsp[i]))
                                                   : P(h->phpage[i]);
        // Null handles are dropped, so page indexes, including the start page, count only the
        // pages that remain.
        if (!p) continue;
        p->inSheet = true;
        s->pages.push_back(p);
    }
    if (s->pages.empty()) return -1;
    std::u16string caption = h->pszCaption && !IS_INTRESOURCE(h->pszCaption) ? h->pszCaption : u"";
    HWND sheet = CreateWindowExW(0, WC_DIALOGW, caption.c_str(), WS_POPUP | WS_CAPTION | WS_VISIBLE,
                                 0, 0, 0, 0, h->hwndParent, nullptr, h->hInstance, nullptr);
    if (!sheet) return -1;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(sheet);
        // Attached before the buttons and first page are made, because a page may send messages to
        // the sheet while it is being activated and SheetProc ignores them without a Sheet.
        w->sheet = s;
        w->topKind = s->wizard ? WindowKind::Wizard : WindowKind::PropertySheet;
    }
    struct Button {
        int id;
        const char16_t* text;
        bool shown;
    };
    // A wizard gets Back, Next, Finish and Cancel; a plain sheet gets OK, Cancel and, unless
    // switched off, Apply. They must exist before the first TurnTo, which sets their enabled
    // state.
    const Button buttons[] = {
        {IDC_PS_BACK, u"< &Назад", s->wizard},
        {IDC_PS_NEXT, u"&Далее >", s->wizard},
        {IDC_PS_FINISH, u"Готово", s->wizard},
        {IDOK, u"ОК", !s->wizard},
        {IDCANCEL, u"Отмена", true},
        {IDC_PS_APPLY, u"&Применить", !s->wizard && !s->noApply},
    };
    for (const Button& b : buttons)
        if (b.shown)
            CreateWindowExW(0, WC_BUTTONW, b.text,
                            WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0, sheet,
                            reinterpret_cast<HMENU>(std::intptr_t(b.id)), nullptr, nullptr);
    // Clamped to the last page: start page 7 of 3 pages becomes 2. The list is known not to be
    // empty, so the subtraction cannot wrap.
    int start = int(std::min<UINT>(h->nStartPage, UINT(s->pages.size() - 1)));
    TurnTo(sheet, *s, start, false);
    INT_PTR r = 0;
    // A modeless sheet is still in use when this returns, so it must not reach the release loop
    // below; the result is the window itself, not an outcome.
    if (h->dwFlags & PSH_MODELESS) return reinterpret_cast<INT_PTR>(sheet);
    r = RunModal(sheet, h->hwndParent);
    for (Page* p : s->pages) {
        p->inSheet = false;
        p->hwnd = nullptr;
        ReleasePage(p);
    }
    // The window may still share this Sheet, so the list is emptied to leave no pointers to
    // deleted pages.
    s->pages.clear();
    return r;
}

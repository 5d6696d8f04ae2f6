// The Diagnostics page of serverpages.h.
#include <cwctype>
#include <memory>

#include "consolenode.h"
#include "consoleres.h"
#include "errortext.h"
#include "log/log.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/shell.h"
#include "sections/tracecfg.h"
#include "serverconn.h"
#include "serverpages.h"
#include "serverres.h"
#include "waitcursor.h"

namespace console {

namespace {

constexpr int kModules = 420, kCategories = 421, kLevels = 422, kFolder = 423, kPeriod = 424,
              kFileCount = 425, kBrowse = 377, kRestore = 426;
// The log folder is a path on the server: at most this many characters are taken.
constexpr int kFolderChars = 259;
// Identifiers of the log library's modules and categories that belong to the anti-spam
// component.
constexpr int kAntiSpamModule = 209;
// The network neighbourhood: where the folders of another server are browsed.
constexpr int kNetworkFolder = 0x0012;

// An enumerator of the log library, released with the library's own deallocator.
struct EnumeratorRelease {
    void operator()(Log::Enumerator* e) const { Log::DeallocateMemory(e); }
};
using EnumeratorHolder = std::unique_ptr<Log::Enumerator, EnumeratorRelease>;

// Every item of the walk: name (may be null) and identifier.
template <class F>
void Walk(const EnumeratorHolder& e, F&& visit) {
    // The loop below visits an item before it first advances, so an empty enumerator must be
    // turned away here.
    if (!e || e->count == 0) return;
    // MoveNext answers nonzero once there is no further item, which ends the loop. Returning from
    // visit skips only the current item, not the rest of the walk.
    do {
        const WCHAR* name = nullptr;
        int id = 0;
        e->GetItem(&name, nullptr, &id);
        visit(name, id);
    } while (!e->MoveNext());
}

// No character that a file name cannot hold: | * ? " < >. An empty text passes.
bool IsValidFileNameString(std::u16string_view text) {
    // Colon, slash and backslash are let through because the text is a whole folder path: C:\Logs
    // passes, C:\Logs? doesn't.
    return text.find_first_of(u"|*?\"<>") == std::u16string_view::npos;
}

// Trims the ends only. For two spaces, "a b" and one space, first stops at 2 and last at 5, which
// leaves "a b" with its inner space. A text of nothing but white space becomes empty.
std::u16string TrimWhiteSpace(std::u16string_view text) {
    std::size_t first = 0, last = text.size();
    while (first < last && std::iswspace(wint_t(text[first]))) ++first;
    while (last > first && std::iswspace(wint_t(text[last - 1]))) --last;
    return std::u16string(text.substr(first, last - first));
}

// The search starts behind the given row, so -1 begins at the top, and passing each result back in
// walks the selection until -1 comes back.
int SelectedItemAfter(HWND list, int after) {
    return int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(after), LVNI_SELECTED));
}

// The parameter of a row is the category identifier stored by OnModuleChanged; row positions say
// nothing about the category, because some are left out.
LPARAM ItemParam(HWND list, int index) {
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = index;
    SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    return item.lParam;
}

// Subitem 1 is the level column. The const_cast only satisfies the structure's type: the control
// copies the text, so a temporary string will do.
void SetItemLevelText(HWND list, int index, const std::u16string& text) {
    LVITEMW item{};
    item.iSubItem = 1;
    item.pszText = const_cast<LPWSTR>(text.c_str());
    SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(index), reinterpret_cast<LPARAM>(&item));
}

}  // namespace

CDiagnosticsPage::CDiagnosticsPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_DIAGNOSTICS_PAGE) {}

CDiagnosticsPage::~CDiagnosticsPage() {
    FreeRules();
}

// Pointer and count are reset together because the loops over the rules trust the count alone. A
// null pointer is fine for CoTaskMemFree, so this may be called repeatedly.
void CDiagnosticsPage::FreeRules() {
    CoTaskMemFree(m_pRules);
    m_pRules = nullptr;
    m_nRuleCount = 0;
}

bool CDiagnosticsPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                            LRESULT& result) {
    // The base page sees each message first; what it reports as handled doesn't reach the switch
    // below.
    if (CCataloguePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    switch (msg) {
        case WM_INITDIALOG:
            m_bLoaded = false;
            RegisterWithSession();
            // Must come before LoadControls, which selects a period through the indexes that
            // InitControls stores.
            InitControls();
            LoadControls(kCurrent);
            // FALSE tells the dialog manager not to set the default keyboard focus.
            result = FALSE;
            return true;
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lParam);
            if (header && header->idFrom == UINT_PTR(kCategories) && header->code == NM_CLICK) {
                OnCategoryClick();
                result = 0;
                return true;
            }
            return false;
        }
        case WM_COMMAND: {
            const int id = LOWORD(DWORD(wParam));
            const UINT code = HIWORD(DWORD(wParam));
            if (id == kModules && code == LBN_SELCHANGE) {
                OnModuleChanged();
            } else if (id == kLevels && code == CBN_SELCHANGE) {
                OnLevelChanged();
            } else if (id == kPeriod && code == CBN_SELCHANGE) {
                OnFieldChanged();
            } else if ((id == kFolder || id == kFileCount) && code == EN_CHANGE) {
                OnFieldChanged();
            } else if (id == kRestore && code == BN_CLICKED) {
                // Every rule raised to the last level needs Shift, Ctrl and Alt held with
                // the click; the window model reports no key state, so the button always
                // restores the defaults as they are.
                LoadControls(kDefaults);
                // The defaults are only in the controls and in m_pRules at this point; they are
                // passed to the current section when Apply runs, so the page has to count as
                // changed.
                SetModified(true);
            } else if (id == kBrowse && code == BN_CLICKED) {
                OnBrowse();
            } else {
                return false;
            }
            result = 0;
            return true;
        }
        default:
            return false;
    }
}

// Runs once per dialog: a second run would add the columns and the periods again.
void CDiagnosticsPage::InitControls() {
    HWND list = GetDlgItem(m_hWnd, kCategories);
    RECT rect{};
    GetWindowRect(list, &rect);
    const int width = rect.right - rect.left;
    LVCOLUMNW column{};
    column.mask = LVCF_WIDTH | LVCF_TEXT;
    column.pszText = const_cast<LPWSTR>(u"");
    // Splits the list about two to one and leaves a few pixels over. A width of 400 gives (800 -
    // 10) / 3 = 263 here and (400 - 5) / 3 = 131 for the level column.
    column.cx = (2 * width - 10) / 3;
    SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
    column.mask |= LVCF_SUBITEM;
    column.iSubItem = 1;
    column.cx = (width - 5) / 3;
    SendMessageW(list, LVM_INSERTCOLUMNW, 1, reinterpret_cast<LPARAM>(&column));
    HWND period = GetDlgItem(m_hWnd, kPeriod);
    auto add = [&](UINT textId, LPARAM days) {
        const std::u16string text = LoadConsoleString(textId);
        const int at =
            int(SendMessageW(period, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
        // The number of days travels with the entry, so Apply reads it back without knowing which
        // text was chosen.
        SendMessageW(period, CB_SETITEMDATA, WPARAM(at), days);
        return at;
    };
    m_nDayIndex = add(IDS_PERIOD_DAY, 1);
    m_nWeekIndex = add(IDS_PERIOD_WEEK, 7);
    m_nMonthIndex = add(IDS_PERIOD_MONTH, 30);
}

// Decides whether the anti-spam module and categories are left out. If the product kind can't be
// read, the answer is false: they are listed and the page still loads.
bool CDiagnosticsPage::IsWithoutAntiSpam() {
    try {
        return MutualPoint()->GetConnection()->GetProductKind() == 1;
    } catch (const ComError&) {
        return false;
    }
}

// Also sets m_bLoaded, which Apply checks, so controls that were not filled can't be written back.
// The Restore button is not in the list, so a failed load doesn't disable it and a click can still
// try the defaults.
void CDiagnosticsPage::EnableControls(bool enable) {
    m_bLoaded = enable;
    for (int id : {kModules, kCategories, kLevels, kFolder, kPeriod, kFileCount, kBrowse})
        EnableWindow(GetDlgItem(m_hWnd, id), enable ? TRUE : FALSE);
}

// Fills the page from the current section or from the default one. Levels and rules have to be
// read before the modules, because selecting a module fills the category list with level names
// looked up in both. An error at any step ends in the handler below.
void CDiagnosticsPage::LoadControls(LoadMode mode) {
    CWaitCursor wait;
    try {
        platform::ComPtr<ITraceCfg> trace =
            mode == kCurrent ? MutualPoint()->GetSectionAs<ITraceCfg>(IID_ITraceCfg)
                             : MutualPoint()->GetDefaultSectionAs<ITraceCfg>(IID_ITraceCfg);
        BSTR path = nullptr;
        ThrowIfFailed(trace->getLogPath(&path));
        // The path is copied by its BSTR length before it is freed; a null path becomes an empty
        // field.
        const std::u16string folder = path ? std::u16string(path, SysStringLen(path)) : u"";
        SysFreeString(path);
        SetDlgItemTextW(m_hWnd, kFolder, folder.c_str());

        INT files = 5, period = 43200;
        ThrowIfFailed(trace->getLogFileSettings(&files, &period));
        SetDlgItemTextW(m_hWnd, kFileCount, platform::DecimalText(files).c_str());
        // A stored 0 counts as 30 days. Only 1 and 7 have entries of their own below; any other
        // value selects the month entry.
        if (period == 0) period = 30;
        SendMessageW(GetDlgItem(m_hWnd, kPeriod), CB_SETCURSEL,
                     WPARAM(period == 1   ? m_nDayIndex
                            : period == 7 ? m_nWeekIndex
                                          : m_nMonthIndex),
                     0);

        HWND levels = GetDlgItem(m_hWnd, kLevels);
        // The box and the two maps describe the same entries and are emptied together; this also
        // drops a "-" entry left by SetMixedLevelEntry.
        SendMessageW(levels, CB_RESETCONTENT, 0, 0);
        m_levelIndex.clear();
        m_levelName.clear();
        int highest = -1;
        EnumeratorHolder walk(Log::GetLevelEnum());
        Walk(walk, [&](const WCHAR* name, int id) {
            const std::u16string text = name ? name : u"";
            const int at =
                int(SendMessageW(levels, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
            SendMessageW(levels, CB_SETITEMDATA, WPARAM(at), LPARAM(id));
            // One map gives the name for the list's level column, the other the position to select
            // in the box. The positions hold only while no entry is inserted ahead of them.
            m_levelName[id] = text;
            m_levelIndex[id] = at;
            if (at > highest) highest = at;
        });

        // The call below overwrites the pointer, so the old array has to be freed first.
        FreeRules();
        ThrowIfFailed(trace->getLogFilterSettings(&m_nRuleCount, &m_pRules));
        // A count without an array would send the loops over the rules through a null pointer.
        if (!m_pRules) m_nRuleCount = 0;
        if (mode == kDefaultsAllRaised)
            for (UINT i = 0; i < m_nRuleCount; ++i) m_pRules[i].level = highest;

        HWND modules = GetDlgItem(m_hWnd, kModules);
        SendMessageW(modules, LB_RESETCONTENT, 0, 0);
        walk.reset(Log::GetFacilityEnum());
        const bool withoutAntiSpam = IsWithoutAntiSpam();
        Walk(walk, [&](const WCHAR* name, int id) {
            if (id == kAntiSpamModule && withoutAntiSpam) return;
            const int at = int(SendMessageW(modules, LB_ADDSTRING, 0,
                                            reinterpret_cast<LPARAM>(name ? name : u"")));
            SendMessageW(modules, LB_SETITEMDATA, WPARAM(at), LPARAM(id));
        });
        walk.reset();
        SendMessageW(modules, LB_SETCURSEL, 0, 0);
        // LB_SETCURSEL sends no LBN_SELCHANGE, so the category list has to be filled by an
        // explicit call.
        OnModuleChanged();
        // Comes last, so that m_bLoaded becomes true only when every part has been read.
        EnableControls(true);
    } catch (const ComError& e) {
        // The fields may be half filled by now; disabling them and clearing m_bLoaded makes Apply
        // refuse.
        EnableControls(false);
        ReportPageError(m_hWnd, e);
    }
}

bool CDiagnosticsPage::SelectedModule(int* module) const {
    HWND modules = GetDlgItem(m_hWnd, kModules);
    const LRESULT at = SendMessageW(modules, LB_GETCURSEL, 0, 0);
    // The list box answers -1 when nothing is selected; *module is then left untouched.
    if (at < 0) return false;
    *module = int(SendMessageW(modules, LB_GETITEMDATA, WPARAM(at), 0));
    return true;
}

// The search doesn't stop at the first match, so the last rule for a pair wins: levels 1 and 3 for
// the same module and category give 3. Callers choose what stands for no rule: 1 for the text
// shown in the list, -1 when comparing selected rows.
int CDiagnosticsPage::RuleLevel(int module, int category, int missing) const {
    int level = missing;
    for (UINT i = 0; i < m_nRuleCount; ++i)
        if (m_pRules[i].source == module && m_pRules[i].category == category)
            level = m_pRules[i].level;
    return level;
}

// Rebuilds the category list for the selected module, selects its first row and brings the level
// box into line with it.
void CDiagnosticsPage::OnModuleChanged() {
    int module = 0;
    if (!SelectedModule(&module)) return;
    HWND list = GetDlgItem(m_hWnd, kCategories);
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    const bool withoutAntiSpam = IsWithoutAntiSpam();
    EnumeratorHolder walk(Log::GetCategoryEnum(module));
    int row = 0;
    Walk(walk, [&](const WCHAR* name, int category) {
        // Category 2 of modules 200 and 205 is left out under the same condition as the anti-spam
        // module in LoadControls.
        if (withoutAntiSpam && category == 2 && (module == 200 || module == 205)) return;
        if (!name || !*name) return;
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_PARAM;
        item.iItem = row;
        item.pszText = const_cast<LPWSTR>(name);
        item.lParam = category;
        const int at = int(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        if (at < 0) return;
        // Advances only after a successful insert, so skipped categories leave no gaps in the row
        // numbers.
        ++row;
        // A category without a rule is shown with the name of level 1. A level the library doesn't
        // list gives an empty text.
        const auto level = m_levelName.find(RuleLevel(module, category, 1));
        SetItemLevelText(list, at, level == m_levelName.end() ? u"" : level->second);
    });
    LVITEMW select{};
    select.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    select.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&select));
    // Setting the selection from code raises no NM_CLICK, so the level box is updated directly.
    // With an empty list this call changes nothing.
    OnCategoryClick();
}

// Shows in the level box the level that the selected rows share. Levels 2, 2 select level 2;
// levels 2, 2, 4 select the "-" entry. A row without a rule counts as -1, so next to a row with a
// rule it also makes the selection mixed.
void CDiagnosticsPage::OnCategoryClick() {
    int module = 0;
    if (!SelectedModule(&module)) return;
    HWND list = GetDlgItem(m_hWnd, kCategories);
    int common = -1;
    bool first = true, mixed = false;
    for (int at = SelectedItemAfter(list, -1); at >= 0; at = SelectedItemAfter(list, at)) {
        const int level = RuleLevel(module, int(ItemParam(list, at)), -1);
        if (first) {
            common = level;
            first = false;
        } else if (level != common) {
            mixed = true;
        }
    }
    // Nothing is selected, so the level box stays as it is.
    if (first) return;
    // Must precede the lookup, because adding the "-" entry is what puts -1 into m_levelIndex.
    SetMixedLevelEntry(mixed);
    const auto at = m_levelIndex.find(mixed ? -1 : common);
    SendMessageW(GetDlgItem(m_hWnd, kLevels), CB_SETCURSEL,
                 WPARAM(at == m_levelIndex.end() ? -1 : at->second), 0);
}

// Adds or removes the "-" entry that stands for differing levels. Its presence is checked by exact
// text first, so repeated calls don't add it twice.
void CDiagnosticsPage::SetMixedLevelEntry(bool show) {
    HWND levels = GetDlgItem(m_hWnd, kLevels);
    const LRESULT found =
        SendMessageW(levels, CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(u"-"));
    if (show && found < 0) {
        const int at = int(SendMessageW(levels, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"-")));
        // The data -1 lets OnLevelChanged recognise this entry as no real level.
        SendMessageW(levels, CB_SETITEMDATA, WPARAM(at), LPARAM(-1));
        m_levelIndex[-1] = at;
        m_levelName[-1] = u"-";
    } else if (!show && found >= 0) {
        SendMessageW(levels, CB_DELETESTRING, WPARAM(found), 0);
    }
}

// Gives the chosen level to the rules of the selected categories. The change is made in m_pRules
// only; Apply passes the array on.
void CDiagnosticsPage::OnLevelChanged() {
    HWND levels = GetDlgItem(m_hWnd, kLevels);
    const LRESULT at = SendMessageW(levels, CB_GETCURSEL, 0, 0);
    if (at < 0) return;
    const int level = int(SendMessageW(levels, CB_GETITEMDATA, WPARAM(at), 0));
    // Choosing "-" changes no rule and leaves the rows as they are.
    if (level == -1) return;
    int module = 0;
    if (!SelectedModule(&module)) return;
    HWND list = GetDlgItem(m_hWnd, kCategories);
    // Without a selected row no rule can change, so the page must not be marked as modified.
    if (SelectedItemAfter(list, -1) < 0) return;
    const auto name = m_levelName.find(level);
    for (int item = SelectedItemAfter(list, -1); item >= 0; item = SelectedItemAfter(list, item)) {
        const int category = int(ItemParam(list, item));
        // Categories without a rule keep having none: the page never adds rules.
        for (UINT i = 0; i < m_nRuleCount; ++i)
            if (m_pRules[i].source == module && m_pRules[i].category == category)
                m_pRules[i].level = level;
        SetItemLevelText(list, item, name == m_levelName.end() ? u"" : name->second);
    }
    SetModified(true);
}

// Lets the user pick the log folder in the shell's dialog. The item lists the shell returns belong
// to this method and are freed through the shell's allocator.
void CDiagnosticsPage::OnBrowse() {
    platform::ComPtr<IMalloc> allocator;
    if (FAILED(SHGetMalloc(allocator.put())) || !allocator) return;
    PIDLIST_ABSOLUTE root = nullptr;
    bool local = true;
    try {
        local = MutualPoint()->GetConnection()->IsLocalHost();
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
        return;
    }
    // Another server's folders are reached through the network; this computer's
    // folders are never offered for it.
    if (!local && (FAILED(SHGetSpecialFolderLocation(m_hWnd, kNetworkFolder, &root)) || !root)) {
        MessageBoxW(m_hWnd, LoadConsoleString(IDS_NO_FOLDER_PATH).c_str(), MessageCaption(),
                    MB_OK | MB_ICONERROR);
        return;
    }
    BROWSEINFOW info{};
    info.hwndOwner = m_hWnd;
    // For the local computer root is still null, which lets the dialog start from the desktop.
    info.pidlRoot = root;
    info.ulFlags = BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
    PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
    // Null means that the dialog was cancelled; the folder field then keeps its text. Otherwise
    // the new text raises EN_CHANGE and reaches OnFieldChanged just as typing does.
    if (chosen) {
        char16_t path[MAX_PATH + 1] = {};
        if (SHGetPathFromIDListW(chosen, path))
            SetDlgItemTextW(m_hWnd, kFolder, path);
        else
            MessageBoxW(m_hWnd, LoadConsoleString(IDS_NO_FOLDER_PATH).c_str(), MessageCaption(),
                        MB_OK | MB_ICONERROR);
        allocator->Free(chosen);
    }
    if (root) allocator->Free(root);
}

// Passes the page's values to the current section, also after the defaults were loaded into the
// controls. Returns FALSE when the page never loaded, the folder is invalid or a call throws a
// ComError. The setters run one after another, so an error keeps the later ones from being called.
BOOL CDiagnosticsPage::Apply() {
    try {
        if (!m_bLoaded) return FALSE;
        platform::ComPtr<ITraceCfg> trace = MutualPoint()->GetSectionAs<ITraceCfg>(IID_ITraceCfg);
        char16_t text[kFolderChars + 1] = {};
        // The size includes the terminating NUL: 260 places take 259 characters, and a longer text
        // is cut there.
        GetDlgItemTextW(m_hWnd, kFolder, text, kFolderChars + 1);
        // Checked before the first setter, so an invalid folder passes nothing to the section.
        if (!IsValidFileNameString(text)) {
            WarnField(kFolder, IDS_INVALID_FIELD);
            return FALSE;
        }
        platform::Bstr folder(TrimWhiteSpace(text));
        ThrowIfFailed(trace->setLogPath(folder.get()));
        BOOL number = FALSE;
        const INT files = INT(GetDlgItemInt(m_hWnd, kFileCount, &number, TRUE));
        HWND period = GetDlgItem(m_hWnd, kPeriod);
        const LRESULT chosen = SendMessageW(period, CB_GETCURSEL, 0, 0);
        // Without a selection 30 days are taken, the same value LoadControls uses for a stored 0.
        const INT days =
            chosen < 0 ? 30 : INT(SendMessageW(period, CB_GETITEMDATA, WPARAM(chosen), 0));
        ThrowIfFailed(trace->setLogFileSettings(files, days));
        // The whole array goes back with the count it was read with; only the levels in it can
        // differ.
        ThrowIfFailed(trace->setLogFilterSettings(m_nRuleCount, m_pRules));
        return TRUE;
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
        return FALSE;
    }
}

}  // namespace console

// The anti-virus Advanced page of avsettings.h: the store's scanning threads, the
// store client's engine copies, the in-memory limit of the object store, and the
// background rescan of the protected stores (on or off, after each update or by a
// schedule, an optional stop), with a command that starts the rescan at once.
#include "avres.h"
#include "avsettings.h"
#include "common.h"
#include "console/waitcursor.h"
#include "outsidecfg/blobstorecfg.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/ui/controls.h"
#include "platform/ui/prsht.h"
#include "service/svcifaces.h"

namespace console::avsettings {

namespace {

enum : int {
    IDC_MEMORY_SIZE = 278,
    IDC_MEMORY_LIMIT = 282,
    IDC_MEMORY_SPIN = 280,
    IDC_THREADS = 283,
    IDC_ENGINES = 285,
    IDC_BG_SCAN = 250,
    IDC_AFTER_UPDATE = 251,
    IDC_BY_SCHEDULE = 252,
    IDC_SCHEDULE = 253,
    IDC_SCAN_NOW = 418,
    IDC_STOP = 415,
    IDC_STOP_HOURS = 416,
    IDC_RESCAN_FRAME = 461,
    IDC_HOURS_UNIT = 462,
};

constexpr char16_t kStoreClient[] = u"ExchangeInformationStore";
// Engine copies of the store client when the scanner section has no record for it.
constexpr DWORD kDefaultEngineCopies = 2;

// The sections the page edits, in the order it requests them.
struct Sections {
    platform::ComPtr<IUpdaterCfg> updater;
    platform::ComPtr<IScanMgrCfg> scanner;
    platform::ComPtr<IStoreScanCfg> store;
    platform::ComPtr<IBlobStoreCfg> blobs;
};

template <class I>
platform::ComPtr<I> Open(CPSMutualPoint* session, const IID& iid, bool defaults) {
    // The default sections only serve to fill the controls. Apply opens the current ones, so
    // restoring defaults changes nothing on the server until the sheet is applied.
    return defaults ? session->GetDefaultSectionAs<I>(iid) : session->GetSectionAs<I>(iid);
}

Sections OpenSections(CPSMutualPoint* session, bool defaults) {
    Sections s;
    s.updater = Open<IUpdaterCfg>(session, IID_IUpdaterCfg, defaults);
    s.scanner = Open<IScanMgrCfg>(session, IID_IScanMgrCfg, defaults);
    s.store = Open<IStoreScanCfg>(session, IID_IStoreScanCfg, defaults);
    s.blobs = Open<IBlobStoreCfg>(session, IID_IBlobStoreCfg, defaults);
    return s;
}

// The engine pools as the scanner section gives them; frees them with their strings.
struct EnginePools {
    // Both fields are filled by one getClientEngines call and belong together: the destructor uses
    // count to free the records.
    DWORD count = 0;
    ClientEngineT* records = nullptr;
    EnginePools() = default;
    // Not copyable, because a copy would free the same records a second time.
    EnginePools(const EnginePools&) = delete;
    EnginePools& operator=(const EnginePools&) = delete;
    ~EnginePools() { FreeClientEngines(records, count); }
    static bool IsStore(const ClientEngineT& record) {
        // A BSTR carries its own length, so the whole name is compared, case included. A record
        // without a name is not the store's.
        return record.Name && std::u16string_view(record.Name, SysStringLen(record.Name)) ==
                                  std::u16string_view(kStoreClient);
    }
};

}  // namespace

CAvAdvancedPage::CAvAdvancedPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_AV_ADVANCED_PAGE) {
    // Stays true until the first LoadControls is done, so that filling the thread edit, which
    // raises EN_CHANGE, does not count as a change by the user.
    m_bLoading = true;
}

bool CAvAdvancedPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                           LRESULT& result) {
    // The base page sees each message first, and only what it leaves unhandled is processed here.
    if (CCataloguePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        RegisterWithSession();
        LoadControls(false);
        m_bLoading = false;
        result = TRUE;
        return true;
    }
    if (msg != WM_COMMAND) return false;
    const int id = LOWORD(DWORD(wParam));
    const UINT code = HIWORD(DWORD(wParam));
    if (code == EN_CHANGE && id == IDC_THREADS) {
        // The store reads its thread count when it is signalled again.
        if (!m_bLoading)
            if (CAVMutualPoint* av = AvSession(this)) av->m_bStoreSettingsChanged = true;
        return false;
    }
    if (code != BN_CLICKED) return false;
    switch (id) {
        case IDC_SCHEDULE:
            OnSchedule();
            return true;
        case IDC_AFTER_UPDATE:
        case IDC_BG_SCAN:
        case IDC_BY_SCHEDULE:
        case IDC_STOP:
        case IDC_MEMORY_LIMIT:
            // The five boxes and radio buttons above share this path: each may switch other
            // controls on or off, and each makes the page applicable.
            UpdateControls();
            SetModified(true);
            return true;
        case IDC_RESTORE_DEFAULTS:
            LoadControls(true);
            SetModified(true);
            return true;
        case IDC_SCAN_NOW:
            OnScanNow();
            return true;
        default:
            return false;
    }
}

// Reads the four sections into the controls and into m_bgScan. Any failed read throws to the
// handler below, which reports it and clears m_bLoaded, so that Apply does not write half-filled
// controls back.
void CAvAdvancedPage::LoadControls(bool defaults) {
    CWaitCursor wait;
    try {
        Sections s = OpenSections(MutualPoint(), defaults);
        DWORD value = 0;
        ThrowIfFailed(s.blobs->getMemoryTresholdEnabled(&value));
        SetCheck(m_hWnd, IDC_MEMORY_LIMIT, value != 0);
        ThrowIfFailed(s.blobs->getMemoryTresholdSize(&value));
        SetUnsigned(m_hWnd, IDC_MEMORY_SIZE, value);

        EnginePools pools;
        ThrowIfFailed(s.scanner->getClientEngines(&pools.count, &pools.records));
        // Stands when no record has the store client's name; should several have it, the last one
        // counts.
        DWORD copies = kDefaultEngineCopies;
        for (DWORD i = 0; i < pools.count; ++i)
            if (EnginePools::IsStore(pools.records[i])) copies = pools.records[i].OutProcCount;
        SetUnsigned(m_hWnd, IDC_ENGINES, copies);

        ThrowIfFailed(s.store->getVsapiThreads(&value));
        SetUnsigned(m_hWnd, IDC_THREADS, value);

        BgScanInfo bg{};
        ThrowIfFailed(s.updater->getBgScanInfo(&bg));
        // The whole record is kept, not only what the page shows: frequency, days and run time
        // have no controls here. OnSchedule edits them in this copy, and Apply writes it back.
        m_bgScan = bg;
        SetCheck(m_hWnd, IDC_BG_SCAN, bg.Enabled != 0);
        // Type 1 means a rescan after each update, type 2 one by the schedule. Any other value
        // leaves both buttons unchecked.
        SetCheck(m_hWnd, IDC_AFTER_UPDATE, bg.Type == 1);
        SetCheck(m_hWnd, IDC_BY_SCHEDULE, bg.Type == 2);
        SetCheck(m_hWnd, IDC_STOP, bg.EnabledScanStop != 0);
        SetUnsigned(m_hWnd, IDC_STOP_HOURS, bg.StopAfterHours);
        // EnableControls comes first, because it enables the rescan controls without looking at
        // the check boxes; UpdateControls then disables those that do not apply. In the other
        // order the schedule button would be enabled even with the rescan off.
        EnableControls(true);
        UpdateControls();
    } catch (const ComError& e) {
        EnableControls(false);
        ReportError(m_hWnd, e);
    }
}

void CAvAdvancedPage::EnableControls(bool enable) {
    for (int id : {int(IDC_BG_SCAN), int(IDC_AFTER_UPDATE), int(IDC_BY_SCHEDULE),
                   IDC_RESTORE_DEFAULTS, int(IDC_SCHEDULE)})
        Enable(m_hWnd, id, enable);
    // This flag is what lets Apply write, so it must be true only after a complete load.
    m_bLoaded = enable;
}

// Derives the enabled state from the check boxes alone and leaves their values untouched. With the
// rescan on, "by schedule" off and "stop" on, the hours are enabled and the schedule button is
// not.
void CAvAdvancedPage::UpdateControls() {
    const bool limit = IsChecked(m_hWnd, IDC_MEMORY_LIMIT);
    Enable(m_hWnd, IDC_MEMORY_SIZE, limit);
    Enable(m_hWnd, IDC_MEMORY_SPIN, limit);
    const bool background = IsChecked(m_hWnd, IDC_BG_SCAN);
    for (int id : {IDC_AFTER_UPDATE, IDC_BY_SCHEDULE, IDC_RESCAN_FRAME, IDC_SCAN_NOW, IDC_STOP})
        Enable(m_hWnd, id, background);
    if (background) {
        Enable(m_hWnd, IDC_SCHEDULE, IsChecked(m_hWnd, IDC_BY_SCHEDULE));
        const bool stop = IsChecked(m_hWnd, IDC_STOP);
        Enable(m_hWnd, IDC_STOP_HOURS, stop);
        Enable(m_hWnd, IDC_HOURS_UNIT, stop);
    } else {
        // With the rescan off, these are disabled whatever their own boxes say; the boxes keep
        // their state, which applies again once the rescan is switched on.
        for (int id : {IDC_STOP_HOURS, IDC_HOURS_UNIT, IDC_SCHEDULE}) Enable(m_hWnd, id, false);
    }
}

void CAvAdvancedPage::OnSchedule() {
    CScheduleDlg dialog;
    // A reference into the dialog: it is filled before DoModal and holds the user's choice
    // afterwards.
    schedules::ScheduleDescrDWM& s = dialog.Schedule();
    // Frequency 1 is daily, 2 weekly and any other value monthly. The way back below writes 1, 2
    // or 3, so an unknown frequency becomes 3 once the dialog is accepted.
    s.st = m_bgScan.Freq == 1   ? schedules::stDaily
           : m_bgScan.Freq == 2 ? schedules::stWeekly
                                : schedules::stMonthly;
    s.wdm = m_bgScan.SpecifiedDayMask;
    s.ulMonthDay = m_bgScan.MonthlyDay;
    s.ftTime = m_bgScan.runTime;
    // Cancel leaves m_bgScan as it was. An accepted schedule is kept in memory only, until Apply
    // stores it.
    if (dialog.DoModal(GetParent(m_hWnd)) != IDOK) return;
    m_bgScan.Freq = s.st == schedules::stDaily ? 1 : s.st == schedules::stWeekly ? 2 : 3;
    m_bgScan.SpecifiedDayMask = s.wdm;
    m_bgScan.MonthlyDay = s.ulMonthDay;
    m_bgScan.runTime = s.ftTime;
    SetModified(true);
}

// Asks the server to start the rescan and, if it does not, offers to apply the sheet and try
// again. The loop ends when the scan starts, the user declines, the sheet refuses to apply or a
// call fails.
void CAvAdvancedPage::OnScanNow() {
    try {
        for (;;) {
            CServerConnection* connection = MutualPoint()->GetConnection();
            platform::ComPtr<IWatchdog> watchdog = connection->GetWatchdog();
            platform::ComPtr<IUnknown> object;
            ThrowIfFailed(watchdog->GetUpdaterFacade(object.put()));
            // A successful call may still hand back no object; it is turned into an error here,
            // before the pointer is used.
            if (!object) throw ComError(E_FAIL);
            platform::ComPtr<IUpdaterFacade> facade;
            ThrowIfFailed(object->QueryInterface(IID_IUpdaterFacade, facade.put_void()));
            // Failures throw, so what remains are success codes: S_OK means the scan has started,
            // any other that it has not.
            const HRESULT hr = ThrowIfFailed(facade->StartBackgroundScan());
            if (hr == S_OK) {
                ShowMessage(m_hWnd, IDS_BG_SCAN_STARTED, MB_OK);
                return;
            }
            // The server's stored settings differ from the page's (or the rescan is off
            // there): store the sheet and ask again.
            if (ShowMessage(m_hWnd, IDS_BG_SCAN_NOT_STARTED, MB_YESNO | MB_ICONQUESTION) != IDYES)
                return;
            // PSM_APPLY returns 0 when a page refuses, as this page does for 0 stop hours. The
            // user then has something to correct, so asking the server again would be pointless.
            if (!SendMessageW(GetParent(m_hWnd), PSM_APPLY, 0, 0)) return;
        }
    } catch (const ComError& e) {
        ReportError(m_hWnd, e);
    }
}

BOOL CAvAdvancedPage::Apply() {
    // Nothing valid was loaded, so nothing is written; TRUE keeps this page from blocking the
    // others in the sheet.
    if (!m_bLoaded) return TRUE;
    try {
        // The stop hours are checked before anything is written: a section setter may
        // act at once (the store's thread count reaches its registry key), and a
        // refused apply must leave the server as it was.
        const std::optional<DWORD> hours = UnsignedOf(m_hWnd, IDC_STOP_HOURS);
        if (!hours || *hours == 0) {
            SetFocus(GetDlgItem(m_hWnd, IDC_STOP_HOURS));
            ShowMessage(m_hWnd, IDS_STOP_HOURS_ZERO, MB_OK | MB_ICONERROR);
            return FALSE;
        }
        Sections s = OpenSections(MutualPoint(), false);
        ThrowIfFailed(
            s.blobs->setMemoryTresholdEnabled(IsChecked(m_hWnd, IDC_MEMORY_LIMIT) ? 1 : 0));
        // A disabled limit's edit is not checked; text there that is no number keeps the
        // stored size rather than writing 0 over it.
        if (std::optional<DWORD> size = UnsignedOf(m_hWnd, IDC_MEMORY_SIZE))
            ThrowIfFailed(s.blobs->setMemoryTresholdSize(*size));

        EnginePools pools;
        // The setter takes the whole list, so it is read afresh, only the store's copy count is
        // changed, and the records of other clients go back as they came.
        ThrowIfFailed(s.scanner->getClientEngines(&pools.count, &pools.records));
        const DWORD copies = UnsignedOf(m_hWnd, IDC_ENGINES).value_or(0);
        for (DWORD i = 0; i < pools.count; ++i)
            if (EnginePools::IsStore(pools.records[i])) pools.records[i].OutProcCount = copies;
        if (pools.count) ThrowIfFailed(s.scanner->setClientEngines(pools.count, pools.records));

        ThrowIfFailed(s.store->setVsapiThreads(UnsignedOf(m_hWnd, IDC_THREADS).value_or(0)));

        // The page's controls supply these four fields; the schedule fields still hold what
        // LoadControls or OnSchedule put there, so one call stores the complete record.
        m_bgScan.Enabled = IsChecked(m_hWnd, IDC_BG_SCAN) ? 1 : 0;
        // With neither button checked, the type is stored as 1, after each update.
        m_bgScan.Type = IsChecked(m_hWnd, IDC_BY_SCHEDULE) ? 2 : 1;
        m_bgScan.EnabledScanStop = IsChecked(m_hWnd, IDC_STOP) ? 1 : 0;
        m_bgScan.StopAfterHours = *hours;
        ThrowIfFailed(s.updater->setBgScanInfo(m_bgScan));
        return TRUE;
    } catch (const ComError& e) {
        ReportError(m_hWnd, e);
        // FALSE tells the sheet that the changes were not accepted, which also ends the retry in
        // OnScanNow.
        return FALSE;
    }
}

}  // namespace console::avsettings

// The General and sender pages of serverpages.h.
#include "serverpages.h"

#include <string>

#include "config/cfgmgr.h"
#include "consolenode.h"
#include "consoleres.h"
#include "errortext.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "sections/noticecfg.h"
#include "sections/updstatcfg.h"
#include "serverconn.h"
#include "serverres.h"
#include "service/svcifaces.h"
#include "waitcursor.h"

namespace console {

namespace {

// What the notification section answers for an address with characters it refuses.
constexpr HRESULT kAddressRefused = TVG_HR(0x80040001);

std::u16string ItemText(HWND dialog, int id, int limit) {
    std::u16string text(std::size_t(limit) + 1, u'\0');
    const UINT n = GetDlgItemTextW(dialog, id, text.data(), limit + 1);
    text.resize(n);
    return text;
}

// The section read only, straight from the server's manager: what the updater last
// published, not a copy the sheet may hold.
platform::ComPtr<IUpdStatCfg> ReadUpdaterStat(CServerConnection* connection) {
    platform::ComPtr<ICfgMgr> cfg = connection->GetCfgMgr();
    // Failures leave here as ComError, so callers need no null check on the result; the page's
    // LoadControls catches them and reports once.
    if (!cfg) throw ComError(E_UNEXPECTED);
    platform::Bstr ns(u"local");
    platform::ComPtr<IUnknown> section;
    ThrowIfFailed(cfg->RequestObject(ns.get(), IID_IUpdStatCfg, FALSE, section.put(), nullptr));
    // A call that succeeds but hands back no object counts as a failure too, otherwise the
    // QueryInterface below would go through a null pointer.
    if (!section) throw ComError(E_UNEXPECTED);
    platform::ComPtr<IUpdStatCfg> stat;
    ThrowIfFailed(section->QueryInterface(IID_IUpdStatCfg, stat.put_void()));
    return stat;
}

}  // namespace

void ReportPageError(HWND page, const ComError& error) {
    ShowWarning(page, ComposeErrorText(IDS_OPERATION_FAILED, error), MB_OK);
}

// --- General page ---------------------------------------------------------------------

CServerGeneralPage::CServerGeneralPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_SERVER_GENERAL_PAGE) {}

bool CServerGeneralPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                              LRESULT& result) {
    // The base class sees each message first, and one it handles never gets to the code below.
    if (CCataloguePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg != WM_INITDIALOG) return false;
    // Cleared before loading so that Apply answers FALSE until a load has run to its end.
    m_bLoaded = false;
    RegisterWithSession();
    LoadControls();
    // FALSE from WM_INITDIALOG tells the dialog manager not to set the default keyboard focus
    // itself.
    result = FALSE;
    return true;
}

void CServerGeneralPage::LoadControls() {
    CWaitCursor wait;
    try {
        SetDlgItemTextW(m_hWnd, 518, LoadConsoleString(IDS_PRODUCT_NAME).c_str());
        CServerConnection* connection = MutualPoint()->GetConnection();
        // A server without the anti-spam component has no content-filtering bases.
        const bool contentFiltering = connection->GetProductKind() != 1;
        // 438 is the field LoadAsBases fills, so it is hidden in the same case in which that call
        // is skipped.
        for (int id : {514, 515, 516, 438})
            ShowWindow(GetDlgItem(m_hWnd, id), contentFiltering ? SW_SHOW : SW_HIDE);
        SetDlgItemTextW(m_hWnd, 429, connection->GetDisplayName().c_str());
        platform::ComPtr<IWatchdog> watchdog = connection->GetWatchdog();
        platform::ComPtr<IProdVersion> version;
        std::u16string text;
        // The version is optional: if the interface or the call fails, the text stays empty and
        // loading goes on, whereas a failure while reading the bases ends the load.
        if (SUCCEEDED(watchdog->QueryInterface(IID_IProdVersion, version.put_void())) && version) {
            BSTR value = nullptr;
            if (SUCCEEDED(version->GetProductVersion(&value)) && value)
                text.assign(value, SysStringLen(value));
            // SysFreeString accepts null, so one call serves both outcomes of GetProductVersion.
            SysFreeString(value);
        }
        SetDlgItemTextW(m_hWnd, 430, text.c_str());
        LoadAvBases();
        if (contentFiltering) LoadAsBases();
        // Reached only when nothing above threw. After a failure the fields already filled keep
        // their text, but Apply refuses.
        m_bLoaded = true;
    } catch (const ComError& e) {
        m_bLoaded = false;
        ReportPageError(m_hWnd, e);
    }
}

void CServerGeneralPage::LoadAvBases() {
    platform::ComPtr<IUpdStatCfg> stat = ReadUpdaterStat(MutualPoint()->GetConnection());
    FILETIME date{};
    ThrowIfFailed(stat->getDatabaseTime(&date));
    SetDlgItemTextW(m_hWnd, 436, FormatFileTime(date).get());
    DWORD count = 0;
    // A count of zero is shown as the "unavailable" text rather than as 0; a count of 51200
    // appears as 51200.
    ThrowIfFailed(stat->getVirusCount(&count));
    // Plain digits, without grouping.
    const std::u16string records =
        count ? platform::DecimalText(count) : LoadConsoleString(IDS_UNAVAILABLE);
    SetDlgItemTextW(m_hWnd, 437, records.c_str());
}

void CServerGeneralPage::LoadAsBases() {
    platform::ComPtr<IUpdStatCfg> stat = ReadUpdaterStat(MutualPoint()->GetConnection());
    FILETIME date{};
    ThrowIfFailed(stat->getAsDatabaseTime(&date));
    SetDlgItemTextW(m_hWnd, 438, FormatFileTime(date).get());
}

// --- Sender page ----------------------------------------------------------------------

CNotifySenderPage::CNotifySenderPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_NOTIFY_SENDER_PAGE) {}

bool CNotifySenderPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                             LRESULT& result) {
    if (CCataloguePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        m_bLoaded = false;
        RegisterWithSession();
        LoadControls(false);
        result = FALSE;
        return true;
    }
    // The button only puts the default address into the edit box. Nothing is written to the
    // section until Apply runs, and SetModified marks the page as having something to apply.
    if (msg == WM_COMMAND && LOWORD(DWORD(wParam)) == 426 && HIWORD(DWORD(wParam)) == BN_CLICKED) {
        LoadControls(true);
        SetModified(true);
        result = 0;
        return true;
    }
    return false;
}

void CNotifySenderPage::EnableEdit(bool enable) {
    // The flag and the edit box change together, so Apply accepts text only while the user is able
    // to edit it.
    m_bLoaded = enable;
    EnableWindow(GetDlgItem(m_hWnd, 430), enable ? TRUE : FALSE);
}

void CNotifySenderPage::LoadControls(bool defaults) {
    CWaitCursor wait;
    try {
        platform::ComPtr<INoticeCfg> notice =
            defaults ? MutualPoint()->GetDefaultSectionAs<INoticeCfg>(IID_INoticeCfg)
                     : MutualPoint()->GetSectionAs<INoticeCfg>(IID_INoticeCfg);
        // The returned BSTR belongs to this method: it is copied by its stored length and then
        // freed. A null address is shown as empty text.
        BSTR address = nullptr;
        ThrowIfFailed(notice->getNotificationAddr(&address));
        const std::u16string text = address ? std::u16string(address, SysStringLen(address)) : u"";
        SysFreeString(address);
        SetDlgItemTextW(m_hWnd, 430, text.c_str());
        EnableEdit(true);
    } catch (const ComError& e) {
        // With the box disabled, Apply cannot write text that was never loaded. A later successful
        // load, for instance through button 426, enables it again.
        EnableEdit(false);
        ReportPageError(m_hWnd, e);
    }
}

BOOL CNotifySenderPage::Apply() {
    try {
        if (!m_bLoaded) return FALSE;
        platform::ComPtr<INoticeCfg> notice =
            MutualPoint()->GetSectionAs<INoticeCfg>(IID_INoticeCfg);
        // On this page 430 is the address box; the General page uses the same number for the
        // product version.
        const std::u16string text = ItemText(m_hWnd, 430, 1024);
        // An empty address is turned down here, before the section's setter is called.
        if (text.empty()) {
            WarnField(430, IDS_INVALID_FIELD);
            return FALSE;
        }
        platform::Bstr address(text);
        // The result is kept instead of going straight to ThrowIfFailed, because one code means
        // the address itself was refused and gets a warning at the field. Any other failure is
        // thrown and reported for the whole page below.
        const HRESULT hr = notice->setNotificationAddr(address.get());
        if (hr == kAddressRefused) {
            WarnField(430, IDS_BAD_SENDER_ADDRESS);
            return FALSE;
        }
        ThrowIfFailed(hr);
        return TRUE;
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
        return FALSE;
    }
}

}  // namespace console

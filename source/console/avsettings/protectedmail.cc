// The Protected-mail page of avsettings.h: which mailbox and public-folder stores the
// protection covers, and whether mail only routed through the server is left alone.
#include <cstring>

#include "avres.h"
#include "avsettings.h"
#include "common.h"
#include "console/waitcursor.h"
#include "platform/ui/controls.h"

namespace console::avsettings {

namespace {

// Shows the mailbox and public-folder stores as two check lists, with a check box for routed mail,
// and writes the checks back on Apply. Loading copies the section's records into two vectors and
// fills each list from its vector; every item carries its record's index, which links the list
// back to the vector. The vectors keep the checks as loaded or last read by Apply, so comparing a
// list with its vector shows whether the user changed something. List changes and clicks on the
// routed box raise the session's store-settings flag, which the General page's Apply acts on.
enum : int {
    IDC_ROUTED = 291,
    IDC_MAILBOX_STORES = 276,
    IDC_PUBLIC_STORES = 491,
};
// State images count from 1 and sit in bits 12 to 15 of the item state, so unchecked is 0x1000 and
// checked 0x2000.
constexpr UINT kUnchecked = INDEXTOSTATEIMAGEMASK(1);
constexpr UINT kChecked = INDEXTOSTATEIMAGEMASK(2);
constexpr DWORD kExchange2003 = 2;

// Copies by stored length, so embedded null characters survive, and keeps null as null. The caller
// owns the result.
BSTR CopyOf(BSTR text) {
    return text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
}

// A section's list: the records and the array they came in, freed together.
struct StoreArray {
    INT count = 0;
    StorageProtectionT* records = nullptr;
    StoreArray() = default;
    StoreArray(const StoreArray&) = delete;
    StoreArray& operator=(const StoreArray&) = delete;
    ~StoreArray() {
        if (!records) return;
        // The strings inside the records are released first, because freeing the array alone would
        // leak them.
        for (INT i = 0; i < count; ++i) StorageProtectionClear(records[i]);
        CoTaskMemFree(records);
    }
};

// Each element is a deep copy, so the vector stays valid after the array and its strings are
// freed.
void CopyInto(std::vector<CStorageProtection>& stores, const StoreArray& array) {
    stores.clear();
    if (!array.records) return;
    for (INT i = 0; i < array.count; ++i) stores.emplace_back(array.records[i]);
}

std::u16string Text(BSTR text) {
    return text ? std::u16string(text, SysStringLen(text)) : std::u16string();
}

UINT StateImage(HWND list, int item) {
    return UINT(SendMessageW(list, LVM_GETITEMSTATE, WPARAM(item), LPARAM(LVIS_STATEIMAGEMASK)));
}

// Returns the value stored at insertion, the record's index. The structure starts zeroed, so a
// failed query reads as index 0.
LPARAM ItemData(HWND list, int item) {
    LVITEMW lv{};
    lv.mask = LVIF_PARAM;
    lv.iItem = item;
    SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&lv));
    return lv.lParam;
}

}  // namespace

// ---- Store record ----------------------------------------------------------------

CStorageProtection::CStorageProtection() : StorageProtectionT{} {}

// The base is zeroed first, then each string is duplicated, so this copy and the source record
// free separate strings.
CStorageProtection::CStorageProtection(const StorageProtectionT& record) : StorageProtectionT{} {
    mdb = record.mdb;
    check = record.check;
    name = CopyOf(record.name);
    mdbDN = CopyOf(record.mdbDN);
    server = CopyOf(record.server);
    storageGroup = CopyOf(record.storageGroup);
}

CStorageProtection::CStorageProtection(const CStorageProtection& other)
    : CStorageProtection(static_cast<const StorageProtectionT&>(other)) {}

// Builds the full copy before touching this object, then swaps. The old strings leave with the
// temporary, whose destructor frees them.
CStorageProtection& CStorageProtection::operator=(const CStorageProtection& other) {
    if (this == &other) return *this;
    CStorageProtection copy(other);
    std::swap(static_cast<StorageProtectionT&>(*this), static_cast<StorageProtectionT&>(copy));
    return *this;
}

CStorageProtection::~CStorageProtection() {
    StorageProtectionClear(*this);
}

// ---- Page --------------------------------------------------------------------------

CProtectedMailPage::CProtectedMailPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_PROTECTED_MAIL_PAGE) {}

bool CProtectedMailPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                              LRESULT& result) {
    if (CCataloguePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    switch (msg) {
        case WM_INITDIALOG:
            // The columns and check box style must be in place before LoadControls inserts items
            // and sets their check states.
            RegisterWithSession();
            InitStoreList(IDC_MAILBOX_STORES);
            InitStoreList(IDC_PUBLIC_STORES);
            LoadControls(false);
            result = TRUE;
            return true;
        case WM_COMMAND: {
            if (HIWORD(DWORD(wParam)) != BN_CLICKED) return false;
            const int id = LOWORD(DWORD(wParam));
            if (id == IDC_RESTORE_DEFAULTS) {
                LoadControls(true);
                SetModified(true);
                return true;
            }
            if (id == IDC_ROUTED) {
                if (CAVMutualPoint* av = AvSession(this)) av->m_bStoreSettingsChanged = true;
                SetModified(true);
                return true;
            }
            return false;
        }
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lParam);
            // Only item changes from the two store lists are taken; other notifications are left
            // unhandled.
            if (!header || header->code != LVN_ITEMCHANGED) return false;
            if (header->idFrom != UINT_PTR(IDC_MAILBOX_STORES) &&
                header->idFrom != UINT_PTR(IDC_PUBLIC_STORES))
                return false;
            OnListItemChanged();
            result = 0;
            return true;
        }
        default:
            return false;
    }
}

DWORD CProtectedMailPage::VersionInfo() {
    return ReadExchangeVersion(*MutualPoint()->GetConnection());
}

void CProtectedMailPage::InitStoreList(int listId) {
    HWND list = GetDlgItem(m_hWnd, listId);
    char16_t name[] = u"name";
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_SUBITEM;
    column.pszText = name;
    SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_CHECKBOXES, LVS_EX_CHECKBOXES);
}

// Reads the routed setting and both store lists from the current or default section. Both vectors
// are replaced, so changes not yet applied are dropped. On a ComError the controls are disabled
// and m_bLoaded goes false, which stops Apply from writing a partial load.
void CProtectedMailPage::LoadControls(bool defaults) {
    CWaitCursor wait;
    try {
        CPSMutualPoint* session = MutualPoint();
        platform::ComPtr<IUnknown> section = defaults
                                                 ? session->GetDefaultSection(IID_IStoreScanCfg)
                                                 : session->GetSection(IID_IStoreScanCfg);
        auto store = SectionAs<IStoreScanCfg>(section, IID_IStoreScanCfg);
        if (VersionInfo() == kExchange2003) {
            DWORD only = 0;
            ThrowIfFailed(store->getProtectThisServerOnly(&only));
            SetCheck(m_hWnd, IDC_ROUTED, only == 1);
        } else {
            // Other server versions have no setting read here: the box shows checked, and
            // EnableControls keeps it disabled.
            SetCheck(m_hWnd, IDC_ROUTED, true);
        }
        // Filling the lists sets check states, which sends LVN_ITEMCHANGED while a list is only
        // partly filled. Disarming the notice keeps those changes from being taken for the user's;
        // it is armed again once both lists are complete.
        m_bNoticeArmed = false;
        {
            // The block ends the array's life as soon as its records are copied, also when the
            // read throws.
            StoreArray mailbox;
            ThrowIfFailed(store->getScanStorageList(&mailbox.count, &mailbox.records));
            CopyInto(m_mailboxStores, mailbox);
        }
        FillStoreList(IDC_MAILBOX_STORES, m_mailboxStores);
        m_publicStores.clear();
        platform::ComPtr<IStoreScanCfg2> folders;
        const HRESULT hr = section->QueryInterface(IID_IStoreScanCfg2, folders.put_void());
        // A section without the second interface is normal: the public-folder list then stays
        // empty and disabled. Other failures throw.
        if (hr != E_NOINTERFACE) ThrowIfFailed(hr);
        if (folders) {
            StoreArray pf;
            ThrowIfFailed(folders->getScanPfList(&pf.count, &pf.records));
            CopyInto(m_publicStores, pf);
        }
        FillStoreList(IDC_PUBLIC_STORES, m_publicStores);
        m_bNoticeArmed = true;
        EnableControls(true, bool(folders));
    } catch (const ComError& e) {
        EnableControls(false, false);
        ReportError(m_hWnd, e);
    }
}

void CProtectedMailPage::FillStoreList(int listId, const std::vector<CStorageProtection>& stores) {
    HWND list = GetDlgItem(m_hWnd, listId);
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    for (std::size_t i = 0; i < stores.size(); ++i) {
        const CStorageProtection& s = stores[i];
        std::u16string text = Text(s.server) + u'\\' + Text(s.storageGroup) + u'\\' + Text(s.name);
        LVITEMW item{};
        item.mask = LVIF_TEXT | LVIF_PARAM;
        item.iItem = int(i);
        item.pszText = text.data();
        // The index, not the row, identifies the record later, so the link holds even if a row
        // lands elsewhere or an insertion fails.
        item.lParam = LPARAM(i);
        const auto at =
            int(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        if (at < 0) continue;
        LVITEMW state{};
        state.stateMask = LVIS_STATEIMAGEMASK;
        // The check is set in a separate message after insertion, at the row the list returned.
        state.state = s.check ? kChecked : kUnchecked;
        SendMessageW(list, LVM_SETITEMSTATE, WPARAM(at), reinterpret_cast<LPARAM>(&state));
    }
    SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, LPARAM(LVSCW_AUTOSIZE));
}

// The version is read again here, and a failure disables only the routed box; the rest of the page
// stays usable.
void CProtectedMailPage::EnableControls(bool enable, bool publicFolders) {
    bool routed = false;
    if (enable) {
        try {
            routed = VersionInfo() == kExchange2003;
        } catch (const ComError&) {
            routed = false;
        }
    }
    Enable(m_hWnd, IDC_ROUTED, routed);
    Enable(m_hWnd, IDC_MAILBOX_STORES, enable);
    Enable(m_hWnd, IDC_RESTORE_DEFAULTS, enable);
    Enable(m_hWnd, IDC_PUBLIC_STORES, enable && publicFolders);
    m_bLoaded = enable;
}

// Copies the lists' checks into the records. For example, a row carrying index 2 in the unchecked
// state sets stores[2].check to 0. Indexes beyond the vector are skipped, so no row can write
// outside it.
void CProtectedMailPage::ReadStoreChecks(int listId, std::vector<CStorageProtection>& stores) {
    HWND list = GetDlgItem(m_hWnd, listId);
    const auto count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        const auto index = std::size_t(ItemData(list, i));
        if (index >= stores.size()) continue;
        stores[index].check = StateImage(list, i) == kUnchecked ? 0 : 1;
    }
}

// Compares without changing the records, and stops at the first row that differs. A check set and
// then taken back counts as no difference.
bool CProtectedMailPage::StoreChecksDiffer(int listId,
                                           const std::vector<CStorageProtection>& stores) {
    HWND list = GetDlgItem(m_hWnd, listId);
    const auto count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        const auto index = std::size_t(ItemData(list, i));
        if (index >= stores.size()) continue;
        if ((StateImage(list, i) == kChecked) != (stores[index].check != 0)) return true;
    }
    return false;
}

void CProtectedMailPage::OnListItemChanged() {
    if (CAVMutualPoint* av = AvSession(this)) av->m_bStoreSettingsChanged = true;
    if (m_bNoticeArmed && (StoreChecksDiffer(IDC_MAILBOX_STORES, m_mailboxStores) ||
                           StoreChecksDiffer(IDC_PUBLIC_STORES, m_publicStores))) {
        // Disarmed before the box opens, because a modal box keeps dispatching messages and a
        // further change could open a second one. The notice thus appears at most once per load.
        m_bNoticeArmed = false;
        ShowMessage(m_hWnd, IDS_STORE_LIST_RESTART, MB_OK);
    }
    SetModified(true);
}

// Writes in steps, each throwing on failure, so settings written before a failing step stay
// written. FALSE reports the failure.
BOOL CProtectedMailPage::Apply() {
    if (!m_bLoaded) return TRUE;
    try {
        platform::ComPtr<IUnknown> section = MutualPoint()->GetSection(IID_IStoreScanCfg);
        auto store = SectionAs<IStoreScanCfg>(section, IID_IStoreScanCfg);
        if (VersionInfo() == kExchange2003)
            ThrowIfFailed(store->setProtectThisServerOnly(IsChecked(m_hWnd, IDC_ROUTED) ? 1 : 0));
        // The checks go into the page's own records, which are then sent whole. From here on those
        // records are also the baseline that StoreChecksDiffer compares with.
        ReadStoreChecks(IDC_MAILBOX_STORES, m_mailboxStores);
        // An empty list is never written back: the section keeps what it has.
        if (!m_mailboxStores.empty())
            ThrowIfFailed(
                store->setScanStorageList(INT(m_mailboxStores.size()), m_mailboxStores.data()));
        platform::ComPtr<IStoreScanCfg2> folders;
        const HRESULT hr = section->QueryInterface(IID_IStoreScanCfg2, folders.put_void());
        if (hr != E_NOINTERFACE) ThrowIfFailed(hr);
        if (folders) {
            ReadStoreChecks(IDC_PUBLIC_STORES, m_publicStores);
            if (!m_publicStores.empty())
                ThrowIfFailed(
                    folders->setScanPfList(INT(m_publicStores.size()), m_publicStores.data()));
        }
        return TRUE;
    } catch (const ComError& e) {
        ReportError(m_hWnd, e);
        return FALSE;
    }
}

}  // namespace console::avsettings

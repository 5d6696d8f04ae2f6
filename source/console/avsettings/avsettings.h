// The anti-virus sheet's own pages: General (protection off or one of three levels),
// Advanced (scanning threads, engine copies, the in-memory limit, the background
// rescan of the protected stores and its schedule), the schedule dialog the Advanced
// page opens, and Protected mail (which stores the protection covers). They work
// through the sheet's session, a CAVMutualPoint: the Advanced and Protected-mail pages
// raise its store-settings flag, and the General page's Apply then writes the store's
// protection switch again, which makes the store take its scanning settings anew.
//
// Thread-safety: the sheet's thread only, as every page.
#pragma once

#include <memory>
#include <vector>

#include "console/pagecatalogue.h"
#include "outsidecfg/updatercfg.h"
#include "platform/oleauto.h"
#include "schedules/tvgschedules.h"
#include "sections/storescancfg.h"

namespace console::avsettings {

inline constexpr UINT IDD_SCHEDULE_DIALOG = 234;

// The sheet's session as these pages know it; null when the sheet has another kind.
CAVMutualPoint* AvSession(CSettingsPage* page);

class CAvGeneralPage : public CCataloguePage {
public:
    explicit CAvGeneralPage(CMutualPointHolder session);
    ~CAvGeneralPage() override;
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void OnInitDialog();
    void LoadControls(bool defaults);
    void EnableControls(bool enable, bool levels);
    void UpdateWarning();
    void DeleteFonts();

    HFONT m_hNormalFont = nullptr;
    HFONT m_hBoldFont = nullptr;
    bool m_bLoaded = false;
};

class CAvAdvancedPage : public CCataloguePage {
public:
    explicit CAvAdvancedPage(CMutualPointHolder session);
    BOOL Apply() override;
    const BgScanInfo& BackgroundScan() const { return m_bgScan; }

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void LoadControls(bool defaults);
    void EnableControls(bool enable);
    void UpdateControls();
    void OnSchedule();
    void OnScanNow();

    BgScanInfo m_bgScan{};
    bool m_bLoaded = false;
};

// The modal schedule dialog over the schedule control. Fill Schedule() before
// DoModal; after IDOK it holds what the control accepted.
class CScheduleDlg {
public:
    CScheduleDlg() = default;
    CScheduleDlg(const CScheduleDlg&) = delete;
    CScheduleDlg& operator=(const CScheduleDlg&) = delete;
    ~CScheduleDlg();

    INT_PTR DoModal(HWND owner);
    schedules::ScheduleDescrDWM& Schedule() { return m_schedule; }

private:
    static INT_PTR DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    BOOL OnInitDialog();
    void OnOK();

    HWND m_hWnd = nullptr;
    HWND m_hHost = nullptr;
    platform::ComPtr<schedules::IScheduleDWM> m_control;
    schedules::ScheduleDescrDWM m_schedule{};
};

// The page's own copy of one store record; it owns its strings.
class CStorageProtection : public StorageProtectionT {
public:
    CStorageProtection();
    explicit CStorageProtection(const StorageProtectionT& record);
    CStorageProtection(const CStorageProtection& other);
    CStorageProtection& operator=(const CStorageProtection& other);
    ~CStorageProtection();
};
static_assert(sizeof(CStorageProtection) == sizeof(StorageProtectionT),
              "an array of copies goes to the section as its records");

class CProtectedMailPage : public CCataloguePage {
public:
    explicit CProtectedMailPage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void InitStoreList(int listId);
    void LoadControls(bool defaults);
    void FillStoreList(int listId, const std::vector<CStorageProtection>& stores);
    void EnableControls(bool enable, bool publicFolders);
    void ReadStoreChecks(int listId, std::vector<CStorageProtection>& stores);
    bool StoreChecksDiffer(int listId, const std::vector<CStorageProtection>& stores);
    void OnListItemChanged();
    DWORD VersionInfo();

    std::vector<CStorageProtection> m_mailboxStores;
    std::vector<CStorageProtection> m_publicStores;
    bool m_bNoticeArmed = false;
    bool m_bLoaded = false;
};

// Tells the server node's sheets how to make these pages (the snap-in's module calls
// it when it loads).
void RegisterAvSettingsPages();

}  // namespace console::avsettings

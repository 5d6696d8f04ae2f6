// The property sheet of one backup view filter: its session CFilterPSMutualPoint,
// which carries a copy of the filter through the sheet and hands it back to the node
// that opened it once the sheet applied, and its two pages "Фильтр" (name and
// statuses) and "Дополнительно" (object kind, texts and sending-time window).
//
// The filter lives in the console, not in the server's configuration: an apply
// commits nothing, and the console document is marked changed when the node takes
// the filter.
//
// Thread-safety: the session and the pages run on the sheet's thread; the owner is
// called back on the console's user-interface thread (OnPropertyChange), and its
// registry tells the session on that thread when the owner goes.
#pragma once

#include <atomic>

#include "console/mutualpoint.h"
#include "console/objregistry.h"
#include "console/pagecatalogue.h"
#include "vaultfilter.h"

namespace console::backupfilters {

// The node a filter sheet reports to.
class IFilterSheetOwner {
public:
    IFilterSheetOwner() = default;
    IFilterSheetOwner(const IFilterSheetOwner&) = delete;
    IFilterSheetOwner& operator=(const IFilterSheetOwner&) = delete;
    // A sheet this owner opened applied `filter`; scopeSide as the console delivered
    // the notification.
    virtual HRESULT OnFilterApplied(IConsole2* console, const VaultFilter& filter,
                                    BOOL scopeSide) = 0;
    CObjectRegistry& OwnerRegistry() { return m_registry; }

protected:
    virtual ~IFilterSheetOwner() = default;
    // Ends the sheets' registrations before the owner's parts go.
    void ReleaseSheets() { m_registry.ReleaseAll(); }

private:
    CObjectRegistry m_registry;
};

class CFilterPSMutualPoint : public CPSMutualPoint {
public:
    CFilterPSMutualPoint(LONG_PTR notifyHandle, CServerConnection* connection,
                         IFilterSheetOwner* owner, const VaultFilter& filter, bool isNew);

    VaultFilter& Filter() { return m_filter; }
    bool IsNew() const { return m_bNew; }
    // Whether the spam statuses are offered: not on a server known to have no
    // anti-spam component.
    bool OffersSpamStatuses();

    // Without the server (or the node that opened the sheet) the sheet does not apply:
    // 40092.
    BOOL CheckConnection(HWND page) override;
    BOOL PrepareCommit(HWND) override { return TRUE; }
    HRESULT OnPropertyChange(IConsole2* console, BOOL scopeSide) override;
    void OnOwnerReleased() override;

private:
    // Cleared on the console's thread when the owner goes, read on the sheet's.
    std::atomic<IFilterSheetOwner*> m_pOwner;
    VaultFilter m_filter;
    bool m_bNew;
};

// Adds "Фильтр" and then "Дополнительно" around `session`; throws ComError.
void AddFilterPages(IPropertySheetCallback* callback, CFilterPSMutualPoint* session);

class CFilterStatusPage : public CCataloguePage {
public:
    explicit CFilterStatusPage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    CFilterPSMutualPoint* Session();
    bool m_bSpamOffered = true;
};

class CFilterAdvancedPage : public CCataloguePage {
public:
    explicit CFilterAdvancedPage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    CFilterPSMutualPoint* Session();
    void EnableControls();
};

}  // namespace console::backupfilters

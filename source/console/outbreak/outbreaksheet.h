// The sheet of one outbreak trigger: the session COTPSMutualPoint, which holds the
// working copy of the trigger, checks its notification channels and stores it into
// the "Outbreak" section on OK or Apply (the session's commit then has the service
// re-read its triggers), and its three pages "Общие", "Текст" and "Уведомления".
//
// A trigger is new until a commit has stored it. The section is read afresh at every
// Apply: the trigger is added when the section does not hold its id yet and replaced
// when it does, so a commit that failed after the add never leaves a trigger that
// only a new sheet could store, and a second Apply never adds it twice.
//
// Thread-safety: the session and the pages run on the sheet's thread; the owner is
// called back on the console's user-interface thread (OnPropertyChange).
#pragma once

#include "console/mutualpoint.h"
#include "console/pagecatalogue.h"
#include "console/serverconn.h"
#include "outbreaknodes.h"
#include "platform/ui/mmc.h"
#include "triggers.h"

namespace console::outbreak {

class COTPSMutualPoint : public CPSMutualPoint {
public:
    COTPSMutualPoint(LONG_PTR notifyHandle, CServerConnection* connection, CTriggerOwner* owner,
                     const TriggerRecord& record, bool isNew);

    TriggerRecord& Record() { return m_record; }
    bool IsNew() const { return m_bNew; }

    // The channel checks, then the trigger into the section; FALSE keeps the sheet
    // open after the user was told why.
    BOOL PrepareCommit(HWND page) override;
    BOOL OnApply(HWND page) override;
    HRESULT OnPropertyChange(IConsole2* console, BOOL scopeSide) override;

private:
    CTriggerOwner* m_pOwner;
    TriggerRecord m_record;
    bool m_bNew;
};

class COutbreakGeneralPage : public CCataloguePage {
public:
    explicit COutbreakGeneralPage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    COTPSMutualPoint* Session();
    void LoadControls();
};

class COutbreakTextPage : public CCataloguePage {
public:
    explicit COutbreakTextPage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    COTPSMutualPoint* Session();
};

class COutbreakNotifyPage : public CCataloguePage {
public:
    explicit COutbreakNotifyPage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    COTPSMutualPoint* Session();
    void UpdateControls();
    // The test message of a button: an e-mail to the edit's address or a Net send.
    void OnTestSend(int edit, bool mail);
};

// Proves that the server answers, then adds the three pages around a session that
// holds a copy of `record`; `isNew` for a trigger not stored yet. Without an answer
// from the server no page is added and its failure is returned.
HRESULT AddTriggerPages(IPropertySheetCallback* callback, LONG_PTR handle,
                        CServerConnection* connection, CTriggerOwner* owner,
                        const TriggerRecord& record, bool isNew);

}  // namespace console::outbreak

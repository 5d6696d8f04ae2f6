// The sheet of one notification template: the session CNFPSMutualPoint, which holds
// the working copy of the template and stores it into the "Notifier" section on OK or
// Apply, and its three pages "Общие", "Текст" and "Действия".
//
// A template is new until a commit has stored it: the session adds it then, and
// replaces it from the next Apply on. The section is read afresh at every Apply, so
// the template is added when the section does not hold it yet and replaced when it
// does, whichever the sheet believes; a commit that failed after the add therefore
// never leaves a template that can only be stored from a new sheet.
//
// Thread-safety: the session and the pages run on the sheet's thread; the owner is
// called back on the console's user-interface thread (OnPropertyChange).
#pragma once

#include <string>
#include <vector>

#include "console/mutualpoint.h"
#include "console/pagecatalogue.h"
#include "owners.h"
#include "records.h"

namespace console::templates {

class CNFPSMutualPoint : public CPSMutualPoint {
public:
    CNFPSMutualPoint(LONG_PTR notifyHandle, CServerConnection* connection, CTemplateOwner* owner,
                     const NotifyRecord& record, bool isNew);

    NotifyRecord& Record() { return m_record; }
    bool IsNew() const { return m_bNew; }

    BOOL PrepareCommit(HWND page) override;
    BOOL OnApply(HWND page) override;
    HRESULT OnPropertyChange(IConsole2* console, BOOL scopeSide) override;

private:
    CTemplateOwner* m_pOwner;
    NotifyRecord m_record;
    bool m_bNew;
};

// The macro rows admitted in a template's text: those of the anti-spam events for
// types 4 to 7, those of the notification texts for every other type.
bool IsMacroAdmitted(LONG type, DWORD kinds);
// The list message 157 shows for a text of a template of `type`: the unknown tokens,
// then the macros not admitted for the type, at most 11, each cut to 27 characters
// and "..." when longer than 30, line breaks made blanks, one a line. Empty when the
// text is acceptable.
std::u16string MacroWarningList(std::u16string_view text, LONG type);
class CNotifyTemplateGeneralPage : public CCataloguePage {
public:
    explicit CNotifyTemplateGeneralPage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    CNFPSMutualPoint* Session();
    void LoadControls();
    void ReadType();
};

class CNotifyTemplateTextPage : public CCataloguePage {
public:
    explicit CNotifyTemplateTextPage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    CNFPSMutualPoint* Session();
};

class CNotifyTemplateActionsPage : public CCataloguePage {
public:
    explicit CNotifyTemplateActionsPage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    CNFPSMutualPoint* Session();
    void UpdateControls();
    void OnTestSend(bool mail);
};

}  // namespace console::templates

// The sheet of one report template (the session CReportPSMutualPoint and its pages
// "Общие", "Параметры" and "Действия" with the hosted schedule control), and the
// report templates node's own page "Общие" on the statistics (CReportStatsPage).
//
// The session stores its working record into the "Report" section on OK or Apply as
// a whole and under the template's own id: the section has no update, so the old
// element is removed and the record added in one commit, and the report manager keeps
// the template's task. A new template stays new until a commit has stored it.
//
// Thread-safety: the session and the pages run on the sheet's thread; the owner is
// called back on the console's user-interface thread (OnPropertyChange).
#pragma once

#include <string>

#include "console/mutualpoint.h"
#include "console/pagecatalogue.h"
#include "owners.h"
#include "platform/comobj.h"
#include "records.h"
#include "schedules/tvgschedules.h"

namespace console::templates {

using schedules::IScheduleDWM;
using schedules::ITVGScheduleEvents;

class CReportPSMutualPoint : public CPSMutualPoint {
public:
    CReportPSMutualPoint(LONG_PTR notifyHandle, CServerConnection* connection,
                         CReportTemplateOwner* owner, const ReportRecord& record, bool isNew);

    ReportRecord& Record() { return m_record; }
    bool IsNew() const { return m_bNew; }
    bool ActionsPageShown() const { return m_bActionsPageShown; }
    void SetActionsPageShown() { m_bActionsPageShown = true; }

    BOOL PrepareCommit(HWND page) override;
    BOOL OnApply(HWND page) override;
    HRESULT OnPropertyChange(IConsole2* console, BOOL scopeSide) override;

private:
    CReportTemplateOwner* m_pOwner;
    ReportRecord m_record;
    bool m_bNew;
    bool m_bActionsPageShown = false;
};

class CReportGeneralPage : public CCataloguePage {
public:
    explicit CReportGeneralPage(CMutualPointHolder session);
    BOOL Apply() override;
    // The status line from the report manager's list; boxes only when asked.
    void RefreshStatus(bool withBoxes);

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    CReportPSMutualPoint* Session();
};

class CReportParamsPage;

// Carries the schedule control's change event to its page.
class CScheduleEventsSink final
    : public platform::ComObject<CScheduleEventsSink, ITVGScheduleEvents> {
public:
    HRESULT OnModified() override;
    CReportParamsPage* m_pPage = nullptr;
};

class CReportParamsPage : public CCataloguePage {
public:
    explicit CReportParamsPage(CMutualPointHolder session);
    ~CReportParamsPage() override;
    BOOL Apply() override;
    BOOL Validate() override;
    void OnScheduleModified() { SetModified(true); }
    IScheduleDWM* Schedule() const { return m_schedule.get(); }

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    CReportPSMutualPoint* Session();
    void OnInitDialog();
    void CreateScheduleControl();
    void DestroyScheduleControl();
    void UpdateControls();
    HWND m_hHost = nullptr;
    bool m_bControlCreated = false;
    platform::ComPtr<IScheduleDWM> m_schedule;
    platform::ComPtr<CScheduleEventsSink> m_sink;
};

class CReportActionsPage : public CCataloguePage {
public:
    explicit CReportActionsPage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    CReportPSMutualPoint* Session();
    void UpdateControls();
    void OnTestSend(int edit);
    void OnBrowse();
};

class CReportStatsPage : public CCataloguePage {
public:
    explicit CReportStatsPage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void LoadControls();
    void UpdateControls();
    void OnDeleteStatistics();
};

}  // namespace console::templates

// The report-templates node "Шаблоны отчетов" under a connected server and its rows,
// one per template of the server's "Report" section with the report status the
// service's report manager gives: a new template, the deletion of the collected
// statistics, the node's own statistics sheet, and per row its sheet, rename, delete
// and "Сформировать отчет", which starts a report at once.
//
// Thread-safety: the console's user-interface thread only.
#pragma once

#include <string>

#include "console/consolenode.h"
#include "console/serverconn.h"
#include "owners.h"
#include "records.h"

namespace console::templates {

inline constexpr GUID kReportTemplatesNodeType =
    platform::MakeGuid("1ADF448E-7600-452B-81F4-2FC27AAC80D0");
inline constexpr GUID kReportTemplateItemType =
    platform::MakeGuid("5CD21014-4B91-4003-96BE-B3F611F0AE72");
inline constexpr LONG kNewReportTemplateCommand = 1;
inline constexpr LONG kDeleteStatisticsCommand = 2;
inline constexpr LONG kStartReportCommand = 1;
inline constexpr LONG kOpenReportCommand = 2;
// Report status of a template as the report manager lists it: waiting for its next
// run, or (any other value) a report being made.
inline constexpr DWORD kReportWaiting = 1;
inline constexpr DWORD kReportGenerating = 3;
// While a row's report is being made the row asks the report manager this often, and
// at most this many times, so that it shows the end of the run without a refresh.
inline constexpr UINT kReportPollMs = 2000;
inline constexpr int kReportPollsMax = 1800;

class CReportTemplateItem;

class CReportTemplatesNode : public CConsoleNode, public CReportTemplateOwner {
public:
    CReportTemplatesNode(TVGComponentData* owner, CConsoleNode* parent,
                         CServerConnection* connection);
    ~CReportTemplatesNode() override;

    std::u16string GetDisplayName(int) override { return m_strName; }
    GUID GetNodeType() override { return kReportTemplatesNodeType; }
    int GetImage() override;
    int GetOpenImage() override { return GetImage(); }
    HRESULT SortResultItems(CTVGComponent* component, bool refresh, const SortData* sort,
                            IVirtualResultList** provider) override;
    void GetResultColumns(int* count, const ResultColumn** columns) override;
    HRESULT OnSelect(CTVGComponent* component, bool scopeItem, bool selecting) override;
    HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) override;
    HRESULT QueryPagesFor() override { return S_OK; }
    HRESULT AddMenuItems(IContextMenuCallback* callback, LONG* allowed) override;
    HRESULT Command(LONG commandId, void* caller, bool scopeSide, IConsole* console,
                    IDataObject* object) override;
    HRESULT OnToolbarClick(CTVGComponent* component, IControlbar* toolbars,
                           LONG commandId) override;
    void UpdateToolbar(CTVGComponent* component) override;
    UINT GetToolbarId() override;
    void GetHelpTopic(BSTR* topic) override;

    HRESULT OnTemplateChanged(IConsole2* console, const ReportDescr& saved,
                              BOOL fromComponentData) override;

    // Reads the templates and their report status from the server; failures throw.
    void Populate();
    bool IsLoaded() const { return m_bLoaded; }
    // Asks, then deletes the statistics on "Yes"; S_OK, or E_FAIL after the error box.
    HRESULT DeleteStatistics(IConsole* console);

private:
    HRESULT OpenNewTemplateSheet(void* caller, bool scopeSide, IConsole* console);
    std::u16string m_strName;
    CServerConnection* m_pConnection;
    bool m_bLoaded = false;
    // While false, a sheet MMC asks for is a new template's, not the node's own.
    bool m_bOwnSheet = true;
};

class CReportTemplateItem : public CConsoleNode, public CReportTemplateOwner {
public:
    CReportTemplateItem(TVGComponentData* owner, CConsoleNode* parent,
                        CServerConnection* connection, const ReportDescr& record);
    ~CReportTemplateItem() override;

    std::u16string GetDisplayName(int column) override;
    GUID GetNodeType() override { return kReportTemplateItemType; }
    int GetImage() override;
    int GetOpenImage() override { return GetImage(); }
    HRESULT OnRename(CTVGComponent* component, LPOLESTR newName) override;
    HRESULT OnSelect(CTVGComponent* component, bool scopeItem, bool selecting) override;
    HRESULT OnViewChange(LPARAM console) override;
    // A refresh on a row fills the node's list again, with fresh statuses.
    HRESULT Refresh(CTVGComponent*) override { return S_OK; }
    HRESULT OnDelete(IConsole* console) override;
    HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) override;
    HRESULT QueryPagesFor() override { return S_OK; }
    HRESULT AddMenuItems(IContextMenuCallback* callback, LONG* allowed) override;
    HRESULT Command(LONG commandId, void* caller, bool scopeSide, IConsole* console,
                    IDataObject* object) override;
    void UpdateToolbar(CTVGComponent* component) override;
    UINT GetToolbarId() override;
    void GetHelpTopic(BSTR* topic) override;

    HRESULT OnTemplateChanged(IConsole2* console, const ReportDescr& saved,
                              BOOL fromComponentData) override;

    const ReportRecord& Record() const { return m_record; }
    DWORD Status() const { return m_dwStatus; }
    void SetStatus(DWORD status) {
        m_dwStatus = status;
        m_bListed = true;
    }
    // The report manager's list did not hold the template (it schedules only enabled
    // templates it could read): the row shows it as off.
    void SetUnlisted() { m_bListed = false; }
    // Against the server; failures throw (NameRefusal for a refused name).
    void Rename(std::u16string_view name);
    void Delete();
    // Starts a report of this template now, with the console's messages; S_OK unless
    // the template cannot be delivered (E_ABORT) or the start failed. The row then
    // follows the run (FollowReport).
    HRESULT StartReport(IConsole* console);
    // Asks the report manager every kReportPollMs until the template's report is no
    // longer being made, then shows the listed status in the view of `console`.
    void FollowReport(IConsole* console);
    bool IsFollowingReport() const { return m_followTimer != 0; }
    // Shows the template's newest stored report in the report viewer; S_OK, or S_FALSE
    // after the message that there is none to show.
    HRESULT OpenReport(IConsole* console);

private:
    static void OnFollowTimer(HWND, UINT, UINT_PTR id, DWORD);
    void AskStatus();
    void StopFollowing();

    ReportRecord m_record;
    CServerConnection* m_pConnection;
    DWORD m_dwStatus = kReportWaiting;
    bool m_bListed = true;
    std::u16string m_strType;
    UINT_PTR m_followTimer = 0;
    int m_followsLeft = 0;
    platform::ComPtr<IConsole> m_followConsole;
};

// Stores `record` in the opened "Report" section in place of the template with the
// same id, or as a new one when the section has none: the section has no update, so
// the old element is removed and the record added under the same id, which keeps the
// report manager's task and its status. With `mustExist` a section without the id
// changes nothing and gives false (another console deleted the template). A name the
// section refuses throws NameRefusal; other failures throw ComError.
bool StoreReportTemplate(IReportCfg* section, const ReportDescr& record, bool mustExist);

}  // namespace console::templates

// The notification-templates node "Шаблоны уведомлений" under a connected server and
// its rows, one per template of the server's "Notifier" section: the list with name,
// type and status, a new template from the menu or the toolbar, the template's sheet,
// rename and delete in place. Rename and delete write to the server at once; a sheet
// writes on OK or Apply and then tells its owner, which updates every view.
//
// Thread-safety: the console's user-interface thread only.
#pragma once

#include <string>

#include "console/consolenode.h"
#include "console/serverconn.h"
#include "owners.h"
#include "records.h"

namespace console::templates {

inline constexpr GUID kNotifyTemplatesNodeType =
    platform::MakeGuid("A46CAC86-37D6-493D-9D8B-1BC6EBA71244");
inline constexpr GUID kNotifyTemplateItemType =
    platform::MakeGuid("80488208-7E7A-4941-9A15-5B0F94C560C1");
inline constexpr LONG kNewNotifyTemplateCommand = 1;

class CNotifyTemplateItem;

class CNotifyTemplatesNode : public CConsoleNode, public CTemplateOwner {
public:
    // The server node creates it as one of its children when it connects.
    CNotifyTemplatesNode(TVGComponentData* owner, CConsoleNode* parent,
                         CServerConnection* connection);
    ~CNotifyTemplatesNode() override;

    std::u16string GetDisplayName(int column) override { return m_strName; }
    GUID GetNodeType() override { return kNotifyTemplatesNodeType; }
    int GetImage() override;
    int GetOpenImage() override { return GetImage(); }
    // Reads the rows from the server the first time and on a refresh.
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

    HRESULT OnTemplateChanged(IConsole2* console, const NotifyItemT& saved,
                              BOOL fromComponentData) override;

    // Reads the rows from the server (as a refresh does); failures throw.
    void Populate();
    bool IsLoaded() const { return m_bLoaded; }
    CServerConnection* Connection() const { return m_pConnection; }
    // Opens the sheet of a new template; failures throw.
    void CreateTemplate(void* caller, bool scopeSide, IConsole* console);

private:
    std::u16string m_strName;
    CServerConnection* m_pConnection;
    bool m_bLoaded = false;
};

class CNotifyTemplateItem : public CConsoleNode, public CTemplateOwner {
public:
    CNotifyTemplateItem(TVGComponentData* owner, CConsoleNode* parent,
                        CServerConnection* connection, const NotifyItemT& record);
    ~CNotifyTemplateItem() override;

    std::u16string GetDisplayName(int column) override;
    GUID GetNodeType() override { return kNotifyTemplateItemType; }
    int GetImage() override;
    int GetOpenImage() override { return GetImage(); }
    HRESULT OnRename(CTVGComponent* component, LPOLESTR newName) override;
    HRESULT OnSelect(CTVGComponent* component, bool scopeItem, bool selecting) override;
    // Redraws the row in the view whose console is given (hint 1002).
    HRESULT OnViewChange(LPARAM console) override;
    HRESULT Refresh(CTVGComponent*) override { return S_OK; }
    HRESULT OnDelete(IConsole* console) override;
    HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) override;
    HRESULT QueryPagesFor() override { return S_OK; }
    void UpdateToolbar(CTVGComponent* component) override;
    UINT GetToolbarId() override;
    void GetHelpTopic(BSTR* topic) override;

    HRESULT OnTemplateChanged(IConsole2* console, const NotifyItemT& saved,
                              BOOL fromComponentData) override;

    const NotifyRecord& Record() const { return m_record; }
    // Rename and delete against the server; failures throw (the console's handlers
    // show them).
    void Rename(std::u16string_view name);
    void Delete();

private:
    NotifyRecord m_record;
    CServerConnection* m_pConnection;
    std::u16string m_strType;
};

// A notification template's name refused before it is stored: 0 when the name may be
// stored, else the refusal's string id (blank, or held by another template of the
// section than the one with `id`).
UINT CheckNotifyName(INoticeCfg* section, const GUID& id, std::u16string_view name);

}  // namespace console::templates

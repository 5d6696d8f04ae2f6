// The backup storage view of one server: CBackupNode is the server's "Резервное
// хранилище" child and the base of its filter children; its result pane is an
// owner-data list (CBackupRecordList) over the record set the backup store returns
// for the node's conditions. Only the rows the pane shows are read, into a bounded
// cache; every text is made when the record is read, so drawing never calls the
// record set.
//
// A filter node is a CBackupNode whose BuildConditions adds its filter's conditions;
// the filter library derives the root and its filter nodes from it, so this library
// does not depend on that one.
//
// Thread-safety: the console's user-interface thread; the record set is shared with
// the worker of the delete dialog only while the list is marked busy.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "backup/backupvault.h"
#include "console/consolenode.h"
#include "console/resultlist.h"
#include "console/serverconn.h"
#include "platform/comobj.h"
#include "queryconditions.h"

namespace console::backup {

inline constexpr GUID kBackupRecordNodeType =
    platform::MakeGuid("52A49037-6855-4CA7-A7A3-6078D9C9C9E0");

// The record menu's commands.
inline constexpr LONG kGetFileCommand = 1;
inline constexpr LONG kSendForAnalysisCommand = 2;
inline constexpr LONG kSendToRecipientsCommand = 3;

// The cache is emptied when a hint finds more than this many rows in it.
inline constexpr std::size_t kMaxCachedRows = 1000;

// The texts of one record, in the record set's field order, and its raw status.
enum BackupField {
    FieldName = 0,
    FieldStatus,
    FieldPutTime,
    FieldReason,
    FieldItemType,
    FieldFrom,
    FieldTo,
    FieldCc,
    FieldBcc,
    FieldSubject,
    FieldMessageTime,
    FieldFolder,
    FieldCount
};
struct BackupRow {
    std::u16string text[FieldCount];
    DWORD status = 0;
};

// The column table: title string id, field, width (automatic).
const ResultColumn* BackupColumns(int* count);
// The field a column shows; -1 for a column index out of the table.
int ColumnField(int column);
// The record-set column a sorted view orders by; null for the reason column and
// indexes out of the table.
const char16_t* SortColumnName(int column);

// The texts of the record at the record set's current position.
BackupRow ReadBackupRow(IVaultRecordset* records);
// The status, reason and type texts (exact values; anything else "<неизвестен>",
// "Спам", "Тело письма").
std::u16string StatusText(DWORD status);
std::u16string ReasonText(DWORD reason);
std::u16string ItemTypeText(DWORD type);

class CBackupNode;

// The list of one open result pane.
class CBackupRecordList final : public platform::ComObject<CBackupRecordList, IVirtualResultList> {
public:
    void Init(IVaultRecordset* records, LONG count, CBackupNode* owner);

    HRESULT GetItemText(BSTR* text, LONG_PTR item) override;
    const GUID* GetItemNodeType(LONG_PTR) override { return &kBackupRecordNodeType; }
    int GetCount() override { return int(m_count); }
    HRESULT GetDisplayInfo(RESULTDATAITEM* item) override;
    HRESULT CacheHint(int first, int last) override;
    // The record count read again and the cache emptied (after a delete).
    HRESULT Reload() override;
    CConsoleNode* GetOwner() override;
    HRESULT OnSelect(int index, CTVGComponent* component, bool scopeItem, bool selected) override;
    HRESULT DeleteItem(int index, CTVGComponent* component) override;
    HRESULT GetHelpTopic(int index, BSTR* topic) override;
    HRESULT AddMenuItems(int index, IContextMenuCallback* callback, LONG* allowed) override;
    HRESULT Command(int index, CTVGComponent* component, bool scopeSide, IConsole* console,
                    LONG commandId, IDataObject* object) override;

    // The record commands, with their questions and messages; the failure's HRESULT
    // after the error box.
    HRESULT GetFile(int index, IConsole* console);
    HRESULT SendForAnalysis(int index, IConsole* console);
    HRESULT SendToRecipients(int index, IConsole* console);
    // The selected rows of `resultData` deleted behind the progress dialog: S_OK when
    // all were, S_FALSE when the user cancelled; throws on failure.
    HRESULT DeleteSelected(IResultData* resultData);

    IVaultRecordset* Records() const { return m_records.get(); }
    const std::map<LONG, BackupRow>& Cache() const { return m_cache; }
    bool IsBusy() const { return m_bBusy; }
    // The node went away while the console still holds the list.
    void DetachOwner() { m_pOwner = nullptr; }

    ~CBackupRecordList();

private:
    HRESULT FillCache(int first, int last);
    std::map<LONG, BackupRow> m_cache;
    platform::ComPtr<IVaultRecordset> m_records;
    LONG m_count = 0;
    bool m_bBusy = false;
    CBackupNode* m_pOwner = nullptr;
};

class CBackupNode : public CConsoleNode {
public:
    // The root of a server: "Резервное хранилище", every record.
    CBackupNode(TVGComponentData* owner, CConsoleNode* server, CServerConnection* connection);
    // A node under `parent` named `name`, whose records are those BuildConditions
    // selects (a filter node).
    CBackupNode(TVGComponentData* owner, CConsoleNode* parent, CServerConnection* connection,
                std::u16string name);
    ~CBackupNode() override;

    // The conditions of the node's view; the root adds none.
    virtual void BuildConditions(QueryConditionList* conditions) {}

    std::u16string GetDisplayName(int) override { return m_strName; }
    GUID GetNodeType() override;
    int GetImage() override { return 4; }
    int GetOpenImage() override { return 4; }
    HRESULT GetResultViewType(LPOLESTR* viewType, LONG* options) override;
    HRESULT SortResultItems(CTVGComponent* component, bool refresh, const SortData* sort,
                            IVirtualResultList** provider) override;
    void GetResultColumns(int* count, const ResultColumn** columns) override;
    HRESULT OnSelect(CTVGComponent* component, bool scopeItem, bool selecting) override;
    HRESULT Refresh(CTVGComponent*) override { return S_OK; }
    HRESULT OnMultiSelect(CTVGComponent* component, bool selecting) override;
    HRESULT OnMultiSelectDelete(CTVGComponent* component, IResultData* resultData,
                                LPARAM value) override;
    HRESULT GetMultiSelectNodeTypes(IResultData* resultData, std::vector<GUID>* types) override;
    HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) override;
    HRESULT QueryPagesFor() override { return S_OK; }
    void GetHelpTopic(BSTR* topic) override;

    // Opens the record set for the node's conditions and order; throws ComError.
    platform::ComPtr<IVaultRecordset> OpenRecordset();
    // The order of the last sort request, once one was made.
    bool SortSet() const { return m_bSortSet; }
    int SortColumn() const { return m_nSortColumn; }
    bool SortAscending() const { return m_bSortAscending; }

    bool IsRoot() const { return m_bRoot; }
    CServerConnection* Connection() const { return m_pConnection; }
    // The server node the view belongs to.
    CConsoleNode* Server();
    void SetDisplayName(std::u16string name) { m_strName = std::move(name); }
    // Set while the sheet of a new filter is being opened on this node.
    bool m_bNewFilterPending = false;

private:
    CServerConnection* m_pConnection;
    bool m_bRoot;
    std::u16string m_strName;
    int m_nSortColumn = 0;
    bool m_bSortAscending = true;
    bool m_bSortSet = false;
};

}  // namespace console::backup

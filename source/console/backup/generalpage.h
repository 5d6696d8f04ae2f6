// The backup storage settings page "Общие" of the backup storage node: the storage
// folder and the automatic deletion of old copies (by total size or by age), kept
// in the "Vault" section. The sheet's session commits the section on OK or Apply and
// asks the service to reload the backup store.
//
// Thread-safety: the sheet's thread.
#pragma once

#include "console/pagecatalogue.h"
#include "console/serverconn.h"
#include "platform/ui/mmc.h"

namespace console::backup {

class CBackupGeneralPage : public CCataloguePage {
public:
    explicit CBackupGeneralPage(CMutualPointHolder session);
    BOOL Apply() override;
    // Whether the folder edit changed since the values were loaded.
    bool FolderChanged() const { return m_bFolderChanged; }

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void LoadControls();
    void UpdateControls();
    void OnBrowseFolder();
    bool m_bFolderChanged = false;
};

// The node's sheet: a plain session over the connection with the page.
HRESULT CreateBackupGeneralSheet(IPropertySheetCallback* callback, LONG_PTR handle,
                                 CServerConnection* connection);

}  // namespace console::backup

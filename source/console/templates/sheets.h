// The property sheets of one template: the pages of a notification template (General,
// Text, Actions), of a report template (General, Parameters, Actions) and the report
// templates node's own statistics page, each around the sheet's configuration session.
//
// Thread-safety: called on the console's user-interface thread when MMC asks for the
// pages; the pages then run on the sheet's thread.
#pragma once

#include "console/serverconn.h"
#include "owners.h"
#include "platform/ui/mmc.h"
#include "records.h"

namespace console::templates {

// Proves that the server answers, then adds the three pages around a session that
// holds a copy of `record`; `isNew` for a template not stored yet. Without an answer
// from the server no page is added and its failure is returned.
HRESULT AddNotifyTemplatePages(IPropertySheetCallback* callback, LONG_PTR handle,
                               CServerConnection* connection, CTemplateOwner* owner,
                               const NotifyRecord& record, bool isNew);
HRESULT AddReportTemplatePages(IPropertySheetCallback* callback, LONG_PTR handle,
                               CServerConnection* connection, CReportTemplateOwner* owner,
                               const ReportRecord& record, bool isNew);
HRESULT AddReportStatsPage(IPropertySheetCallback* callback, LONG_PTR handle,
                           CServerConnection* connection);

}  // namespace console::templates

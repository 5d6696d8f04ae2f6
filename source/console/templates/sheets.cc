// The template sheets of sheets.h.
#include "sheets.h"

namespace console::templates {

// Answers each request for property pages with E_NOTIMPL and reads none of the arguments, so the
// callback receives no page and a caller that tests the HRESULT takes its failure path.
HRESULT AddNotifyTemplatePages(IPropertySheetCallback*, LONG_PTR, CServerConnection*,
                               CTemplateOwner*, const NotifyRecord&, bool) {
    return E_NOTIMPL;
}
HRESULT AddReportTemplatePages(IPropertySheetCallback*, LONG_PTR, CServerConnection*,
                               CReportTemplateOwner*, const ReportRecord&, bool) {
    return E_NOTIMPL;
}
HRESULT AddReportStatsPage(IPropertySheetCallback*, LONG_PTR, CServerConnection*) {
    return E_NOTIMPL;
}

}  // namespace console::templates

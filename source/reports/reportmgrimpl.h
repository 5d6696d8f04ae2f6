// The report manager object behind the class ReportMgr, for the server and tests.
#pragma once

#include "reports/reportmgr.h"

namespace reports {
HRESULT CreateReportMgr(IReportMgr** out);
}

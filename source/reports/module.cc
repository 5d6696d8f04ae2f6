// The in-process server of the report manager: its class object and registration.
#include "platform/comobj.h"
#include "reportmgrimpl.h"

namespace {

const platform::ClassEntry kClasses[] = {
    {&CLSID_ReportMgr,
     &platform::NewFactory<platform::MadeBy<IReportMgr, &reports::CreateReportMgr>>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)

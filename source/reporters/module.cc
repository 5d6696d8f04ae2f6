// The in-process server of the report generators: its class objects and
// registration.
#include "platform/comobj.h"
#include "reporter.h"

namespace {

const platform::ClassEntry kClasses[] = {
    {&CLSID_ExchAvReporter,
     &platform::NewFactory<platform::MadeBy<IReporter, &reporters::CreateExchAvReporter>>},
    {&CLSID_ExchAsReporter,
     &platform::NewFactory<platform::MadeBy<IReporter, &reporters::CreateExchAsReporter>>},
    {&CLSID_ExchTrafficReporter,
     &platform::NewFactory<platform::MadeBy<IReporter, &reporters::CreateExchTrafficReporter>>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)

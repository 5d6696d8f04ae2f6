// The EngineHost library: the in-process form of the scanning engine host and the
// four exports of an in-process server. Registration comes from EngineHost.rgs
// (resource 101).
#include "enginehost.h"

namespace {
const platform::ClassEntry kClasses[] = {
    {&CLSID_EngineHostInProc, &platform::NewFactory<enginehost::CEngineHost<false>>},
};
}  // namespace

TVG_COM_SERVER(kClasses, 101)

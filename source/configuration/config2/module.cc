// The Config library: the class table of CfgMgr2 and the four exports of an in-process
// server. Registration comes from the embedded script Config.rgs (resource 101).
#include "config/cfgmgr.h"
#include "configuration/config2/cfgmgr2.h"
#include "platform/comobj.h"

namespace {
const platform::ClassEntry kClasses[] = {
    {&CLSID_CfgMgr2, &platform::NewFactory<Config::CfgMgr2>},
};
}  // namespace

TVG_COM_SERVER(kClasses, 101)

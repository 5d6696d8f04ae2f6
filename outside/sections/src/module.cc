// The OutsideSections library: the class table of the thirteen outside section
// classes and the four exports of an in-process server.
#include "classes.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/comobj.h"

namespace {

const platform::ClassEntry kClasses[] = {
    {&CLSID_ASListsCfg, &outsidecfg::ASListsFactory},
    {&CLSID_ASScannerCfg, &outsidecfg::ASScannerFactory},
    {&CLSID_Br4vsapiCfg, &outsidecfg::Br4vsapiFactory},
    {&CLSID_BlobStoreCfg, &outsidecfg::BlobStoreFactory},
    {&CLSID_OutbreakCfg, &outsidecfg::OutbreakFactory},
    {&CLSID_VaultCfg, &outsidecfg::VaultFactory},
    {&CLSID_ReportCfg, &outsidecfg::ReportFactory},
    {&CLSID_ReportBuilderCfg, &outsidecfg::ReportBuilderFactory},
    {&CLSID_ScanMgrCfg, &outsidecfg::ScanMgrFactory},
    {&CLSID_StatMgrCfg, &outsidecfg::StatMgrFactory},
    {&CLSID_UpdaterCfg, &outsidecfg::UpdaterFactory},
    {&CLSID_UpdaterStatusCfg, &outsidecfg::UpdaterStatusFactory},
    {&CLSID_VersionInfoCfg, &outsidecfg::VersionInfoFactory},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)

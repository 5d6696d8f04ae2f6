// The cross-process tables of the outside sections, compiled once for every process
// (declared in the section headers, outsidecfg/*.h).
#include "outsidecfg/outsidecfg.h"

namespace outsidecfg::rpc {
TVG_RPC_TABLE_DEFINE(ASListsCfgRpc);
TVG_RPC_TABLE_DEFINE(ASScannerCfgRpc);
TVG_RPC_TABLE_DEFINE(Br4vsapiCfgRpc);
TVG_RPC_TABLE_DEFINE(BlobStoreCfgRpc);
TVG_RPC_TABLE_DEFINE(OutbreakCfgRpc);
TVG_RPC_TABLE_DEFINE(VaultCfgRpc);
TVG_RPC_TABLE_DEFINE(ReportCfgRpc);
TVG_RPC_TABLE_DEFINE(ReportBuilderCfgRpc);
TVG_RPC_TABLE_DEFINE(ScanMgrCfgRpc);
TVG_RPC_TABLE_DEFINE(ScanMgrCfg2Rpc);
TVG_RPC_TABLE_DEFINE(SpamEngineSubsetRpc);
TVG_RPC_TABLE_DEFINE(StatMgrCfgRpc);
TVG_RPC_TABLE_DEFINE(UpdaterCfgRpc);
TVG_RPC_TABLE_DEFINE(UpdaterStatusCfgRpc);
TVG_RPC_TABLE_DEFINE(VersionInfoCfgRpc);
}  // namespace outsidecfg::rpc

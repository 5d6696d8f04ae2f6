// The configuration manager's cross-process tables, compiled once for every process
// (declared in config/cfgmgr_rpc.h).
#include "config/cfgmgr_rpc.h"

namespace cfgrpc {
TVG_RPC_TABLE_DEFINE(CfgMgrRpc);
TVG_RPC_TABLE_DEFINE(CfgChangeSinkRpc);
TVG_RPC_TABLE_DEFINE(CfgNamespacesRpc);
TVG_RPC_TABLE_DEFINE(CfgNamespaceRpc);
TVG_RPC_TABLE_DEFINE(CfgSubsetRpc);
TVG_RPC_TABLE_DEFINE(CfgSubsetDefsRpc);
}  // namespace cfgrpc

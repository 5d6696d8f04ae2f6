// The cross-process tables of the section interfaces, compiled once for every process
// (declared in sections/sections_rpc.h).
#include "sections/sections_rpc.h"

namespace sectionsrpc {
TVG_RPC_TABLE_DEFINE(UpdStatCfgRpc);
TVG_RPC_TABLE_DEFINE(ASRulesCfgRpc);
TVG_RPC_TABLE_DEFINE(NoticeCfgRpc);
TVG_RPC_TABLE_DEFINE(TraceCfgRpc);
TVG_RPC_TABLE_DEFINE(SpamLogCfgRpc);
TVG_RPC_TABLE_DEFINE(SpamNetCfgRpc);
TVG_RPC_TABLE_DEFINE(SpamBaseCfgRpc);
TVG_RPC_TABLE_DEFINE(StoreScanCfgRpc);
TVG_RPC_TABLE_DEFINE(StoreScanCfg2Rpc);
}  // namespace sectionsrpc

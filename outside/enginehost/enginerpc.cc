// The engine host's cross-process tables, compiled once for every process (declared
// in enginehost/enginerpc.h).
#include "enginehost/enginerpc.h"

namespace enginerpc {
TVG_RPC_TABLE_DEFINE(EngineHostRpc);
TVG_RPC_TABLE_DEFINE(EngineScanRpc);
TVG_RPC_TABLE_DEFINE(EngineProcessRpc);
TVG_RPC_TABLE_DEFINE(AvEngineSubsetRpc);
}  // namespace enginerpc

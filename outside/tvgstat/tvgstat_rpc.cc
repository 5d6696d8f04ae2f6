// The statistics component's cross-process table, compiled once (declared in
// tvgstat/tvgstat_rpc.h).
#include "tvgstat/tvgstat_rpc.h"

namespace tvgstat::rpc {
TVG_RPC_TABLE_DEFINE(StatMgrRpc);
}  // namespace tvgstat::rpc

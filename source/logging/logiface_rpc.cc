// The log client's cross-process table, compiled once for every process (declared in
// logging/logiface_rpc.h).
#include "logging/logiface_rpc.h"

namespace logclient::rpc {
TVG_RPC_TABLE_DEFINE(LogEventReportRpc);
}  // namespace logclient::rpc

// The notifier's cross-process table, compiled once (declared in notifier/notifier_rpc.h).
#include "notifier/notifier_rpc.h"

namespace notifier::rpc {
TVG_RPC_TABLE_DEFINE(NotifierRpc);
}  // namespace notifier::rpc

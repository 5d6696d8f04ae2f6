// The backup front end's cross-process tables, compiled once (declared in
// backup/backupvault_rpc.h).
#include "backup/backupvault_rpc.h"

namespace backup::rpc {
TVG_RPC_TABLE_DEFINE(VaultPutRpc);
TVG_RPC_TABLE_DEFINE(VaultGetterRpc);
TVG_RPC_TABLE_DEFINE(VaultInitRpc);
TVG_RPC_TABLE_DEFINE(VaultBlockDeleteProgressRpc);
TVG_RPC_TABLE_DEFINE(VaultRecordsetRpc);
}  // namespace backup::rpc

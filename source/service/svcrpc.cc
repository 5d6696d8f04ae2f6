// The service's cross-process tables, compiled once for every process (declared in
// service/svcrpc.h).
#include "service/svcrpc.h"

namespace svc::rpc {
TVG_RPC_TABLE_DEFINE(WatchdogRpc);
TVG_RPC_TABLE_DEFINE(ProdVersionRpc);
TVG_RPC_TABLE_DEFINE(UpdaterFacadeRpc);
TVG_RPC_TABLE_DEFINE(ReportFacadeRpc);
TVG_RPC_TABLE_DEFINE(NotifierFacadeRpc);
TVG_RPC_TABLE_DEFINE(LogFacadeRpc);
TVG_RPC_TABLE_DEFINE(EventBrokerRpc);
TVG_RPC_TABLE_DEFINE(EventSubscriberRpc);
TVG_RPC_TABLE_DEFINE(LogEventSinkRpc);
TVG_RPC_TABLE_DEFINE(OutbreakFacadeRpc);
}  // namespace svc::rpc

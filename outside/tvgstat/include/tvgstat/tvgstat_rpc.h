// The marshalling table of the statistics component's interface, so that the console
// reaches it in the service (reload of the settings, deletion of the statistics).
// Both sides include it: the component's library registers it where it is served.
//
// Thread-safety: the table is constant; registration happens at load time.
#pragma once

#include "platform/rpc.h"
#include "tvgstat/istatmgr.h"

namespace tvgstat::rpc {
using platform::rpc::In;
using platform::rpc::Interface;
using platform::rpc::Method;
using platform::rpc::Out;

using StatMgrRpc =
    Interface<IStatMgr, Method<&IStatMgr::Init>, Method<&IStatMgr::Term>,
              Method<&IStatMgr::CountRows, In, In, In, Out>,
              Method<&IStatMgr::GetDatabasePath, Out>, Method<&IStatMgr::DeleteStatistics>,
              Method<&IStatMgr::PurgeExpired>, Method<&IStatMgr::ReloadSettings>>;

TVG_RPC_TABLE(StatMgrRpc);

}  // namespace tvgstat::rpc

// The marshalling table of the scanner administration component's interface, so that
// the console reaches it in the service (the settings reloads after a commit). Both
// sides include it: the component's library registers it where it is served.
//
// Thread-safety: the table is constant; registration happens at load time.
#pragma once

#include "platform/rpc.h"
#include "scankeeper/iscankeeper.h"

namespace scankeeper::rpc {
using platform::rpc::Interface;
using platform::rpc::Method;
using platform::rpc::Out;

using ScanKeeperRpc =
    Interface<IScanKeeper, Method<&IScanKeeper::Init>, Method<&IScanKeeper::Term>,
              Method<&IScanKeeper::ReloadScanMgrSettings>,
              Method<&IScanKeeper::ReloadSpamNetSettings>,
              Method<&IScanKeeper::StartBackgroundScan>, Method<&IScanKeeper::GetScanCount, Out>>;

TVG_RPC_TABLE(ScanKeeperRpc);

}  // namespace scankeeper::rpc

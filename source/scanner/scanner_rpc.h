// The marshalling tables of the scanner manager's registration with the scanner
// administration component: the manager (in a mail host's process) registers itself
// with the component in the service's process, which later asks it, through its
// control interface, to re-read its settings. Both sides include this header.
//
// Thread-safety: the tables are constant; registration happens at load time.
#pragma once

#include "platform/rpc.h"
#include "scanner/iscannermgr.h"

namespace scanner::rpc {
using platform::rpc::Interface;
using platform::rpc::Method;
using platform::rpc::Out;

using ScannerRegistrationRpc =
    Interface<IScannerRegistration, Method<&IScannerRegistration::RegisterScanner>,
              Method<&IScannerRegistration::UnregisterScanner>>;
using ScannerMgrControlRpc =
    Interface<IScannerMgrControl, Method<&IScannerMgrControl::ReloadSettings>,
              Method<&IScannerMgrControl::Init>, Method<&IScannerMgrControl::Term>,
              Method<&IScannerMgrControl::GetClientName, Out>,
              Method<&IScannerMgrControl::RestartEngines>>;

TVG_RPC_TABLE(ScannerRegistrationRpc);
TVG_RPC_TABLE(ScannerMgrControlRpc);

}  // namespace scanner::rpc

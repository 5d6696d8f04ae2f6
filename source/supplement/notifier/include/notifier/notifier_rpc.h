// The cross-process table of INotifier: the mail plug-ins in their hosts' processes
// queue notifications with the service's notifier.
//
// Thread-safety: the table is constant; registration happens at load time.
#pragma once

#include "notifier/notifier.h"
#include "platform/rpc.h"

namespace notifier::rpc {
using platform::rpc::In;
using platform::rpc::Interface;
using platform::rpc::Method;

using NotifierRpc = Interface<INotifier, Method<&INotifier::Init>, Method<&INotifier::Term>,
                              Method<&INotifier::Notify, In, In, In, In, In>>;
TVG_RPC_TABLE(NotifierRpc);

}  // namespace notifier::rpc

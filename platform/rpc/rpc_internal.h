// Shared between the marshaller, the transport and activation of the cross-process
// layer; nothing here is part of the public interface.
#pragma once

#include "platform/rpc.h"

namespace platform::rpc::internal {

// True for proxies this process made for remote objects (they never cross by value).
bool IsProxy(IUnknown* object);

}  // namespace platform::rpc::internal

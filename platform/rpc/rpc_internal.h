// Shared between the marshaller, the transport and activation of the cross-process
// layer; nothing here is part of the public interface.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/rpc.h"

namespace platform::rpc::internal {

struct GuidHash {
    std::size_t operator()(const GUID& g) const {
        std::uint64_t a, b;
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
        return std::size_t(a * 0x9E3779B97F4A7C15ull ^ b);
    }
};

// True for proxies this process made for remote objects (they never cross by value).
bool IsProxy(IUnknown* object);

}  // namespace platform::rpc::internal

// Fuzz target: one whole incoming message, framing included, served as a connection
// serves it (limits, envelope, argument decoding, the table's stub) against the test
// calculator, and the same bytes as a direct link's call. References decode as none
// (on a link they make the call invalid), so no transport is needed.
#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "testiface.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static rpctest::ITestCalc* target = [] {
        rpctest::g_boundedForFuzzing = true;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        rpctest::TestCalc* calc = nullptr;
        rpctest::TestCalc::CreateObject(&calc);
        return static_cast<rpctest::ITestCalc*>(calc);
    }();
    platform::rpc::internal::ServeRawMessage(kj::arrayPtr(data, size), target);
    platform::rpc::internal::ServeRawLinkMessage(kj::arrayPtr(data, size), target);
    return 0;
}

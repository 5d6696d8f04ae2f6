// Fuzz target of the archive structure checks: any bytes, checked as the adapter
// checks an object libclamav called clean.
#include <cstddef>
#include <cstdint>

#include "archivecheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zimss::CheckLimits limits{64u << 20, 32u << 20};
    (void)zimss::FindBrokenContainer(data, size, &limits);
    return 0;
}

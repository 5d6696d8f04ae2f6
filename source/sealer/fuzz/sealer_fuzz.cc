// Fuzz target of Sealer's unsealing: any text, any buffer size. Decrypt must never
// write past the buffer (the buffer is exactly that size, so AddressSanitizer sees a
// byte too many), must write nothing when it fails, and on success must give the
// decoded size's bytes and a zero byte, the same bytes on a second call.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sealcore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the buffer size, negative ones and zero included.
    const std::int32_t outSize = std::int32_t(std::int16_t(data[0] | (data[1] << 8))) % 1024;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    const char* t = text.c_str();  // cut at the first NUL, as a caller's text is
    const std::size_t capacity = outSize > 0 ? std::size_t(outSize) : 1;
    std::vector<std::uint8_t> first(capacity, 0xAB), second(capacity, 0xCD);
    std::uint8_t* out = outSize > 0 ? first.data() : nullptr;
    const Sealer::ScrambleFactors factors;
    std::int32_t status = 0;
    const int ok = Sealer::DecryptWith(t, out ? out : first.data(), outSize, &status, factors);
    if (status != Sealer::kStatusStarted && status != Sealer::kStatusBufferTooSmall) std::abort();
    if (!ok) {
        for (std::uint8_t b : first)
            if (b != 0xAB) std::abort();
        return 0;
    }
    const std::size_t len = std::strlen(t);
    const std::int64_t n =
        len ? Sealer::CalculateRecquiredDecodeOutputBufferSize(std::string_view(t, len)) : 0;
    if (n < 0 || n + 1 > outSize || first[std::size_t(n)] != 0) std::abort();
    for (std::size_t i = std::size_t(n) + 1; i < capacity; ++i)
        if (first[i] != 0xAB) std::abort();
    std::int32_t again = 0;
    if (!Sealer::DecryptWith(t, second.data(), outSize, &again, factors) ||
        std::memcmp(first.data(), second.data(), std::size_t(n) + 1) != 0)
        std::abort();
    return 0;
}

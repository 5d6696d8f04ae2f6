// Fuzz target: the content stream's by-value state as it arrives from a peer. A state
// the decoder accepts encodes back to exactly the same text units.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vaultquery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char16_t> units(size / 2);
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
    std::vector<BYTE> bytes;
    if (!vaultjet::DecodeContentState(units.data(), units.size(), &bytes)) return 0;
    BSTR again = vaultjet::EncodeContentState(bytes);
    if (!again || SysStringLen(again) != units.size()) std::abort();
    for (std::size_t i = 0; i < units.size(); ++i)
        if (again[i] != units[i]) std::abort();
    SysFreeString(again);
    return 0;
}

// Fuzz target: a message-table resource as a file on disk may hold it, read for a
// few ids the way the console asks for texts.
#include <cstddef>
#include <cstdint>

#include "console/sysmessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (DWORD id : {0x810A0001u, 0x810A0002u, 0x810A0031u, 0u, 0xFFFFFFFFu})
        (void)console::FindInMessageTable(data, size, id);
    return 0;
}

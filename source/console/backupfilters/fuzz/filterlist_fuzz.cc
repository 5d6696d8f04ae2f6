// Fuzz target: a console document whose server entries carry their backup filter
// lists, read the way the snap-in loads them.
#include <cstddef>
#include <cstdint>

#include "console/backupfilters/vaultfilter.h"
#include "console/document.h"
#include "platform/comobj.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::ComPtr<IStream> stream;
    if (FAILED(platform::CreateMemoryStream(data, size, stream.put()))) return 0;
    DWORD version = 0, count = 0;
    if (FAILED(console::ReadDocumentHeader(stream.get(), &version, &count))) return 0;
    for (DWORD i = 0; i < count && i < 64; ++i) {
        console::ServerEntry entry;
        console::backupfilters::VaultFilterList list;
        if (!console::ReadServerEntry(stream.get(), version, &entry)) break;
        if (!console::backupfilters::LoadFilterList(&list, stream.get(), version)) break;
    }
    return 0;
}

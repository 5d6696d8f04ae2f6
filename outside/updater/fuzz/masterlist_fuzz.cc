// Fuzz target of the update set's information files as a source serves them: any
// bytes read as the payload of master.xml (both kinds, checked and unchecked reads)
// and of zimset.xml. Every name either read accepts must be one a set may list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updateset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view payload(reinterpret_cast<const char*>(data), size);
    for (updater::SetKind kind :
         {updater::SetKind::AntiVirus, updater::SetKind::ContentFiltering}) {
        updater::SetInfo info;
        std::string why;
        if (updater::ParseMasterList(kind, payload, &info, &why))
            for (const auto& f : info.files)
                if (!updater::UsableSetFileName(kind, f.name) || f.sha256.size() != 64)
                    std::abort();
        for (const auto& name : updater::ListedNames(kind, payload))
            if (!updater::UsableSetFileName(kind, name)) std::abort();
    }
    DWORD count = 0;
    (void)updater::ParseRecordCount(payload, &count);
    return 0;
}

// The log files as the tests read them back: UTF-16LE text, as the logs write it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/paths.h"
#include "testing/temp_root.h"

namespace logtest {

inline std::u16string Utf16File(const std::u16string& path) {
    std::string bytes = platform::testing::ReadFile(platform::ToHostPath(path));
    std::u16string s;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        s += char16_t(std::uint8_t(bytes[i]) | (std::uint8_t(bytes[i + 1]) << 8));
    return s;
}

}  // namespace logtest

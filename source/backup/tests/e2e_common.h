// What the backup end-to-end test and its putter processes agree on: the content of
// each put object and its record fields follow from the putter's tag and the index,
// so the reader can check every stored record without talking to the putters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace backupe2e {

inline std::string ObjectName(const std::string& tag, int i) {
    return tag + "-" + std::to_string(i) + ".bin";
}

inline std::vector<unsigned char> ObjectContent(const std::string& name, std::size_t size) {
    std::uint32_t h = 2166136261u;
    for (char c : name) h = (h ^ std::uint8_t(c)) * 16777619u;
    std::vector<unsigned char> b(size);
    for (std::size_t i = 0; i < size; ++i) {
        h = h * 1103515245u + 12345u;
        b[i] = static_cast<unsigned char>(h >> 16);
    }
    return b;
}

// Alternating anti-virus and anti-spam records.
inline unsigned Status(int i) {
    return i % 2 ? 32u : 1u;
}

}  // namespace backupe2e

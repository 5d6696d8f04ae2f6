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

// The content of object `name`, block by block: an object larger than memory should
// hold is written and checked without ever being whole.
class ContentGenerator {
public:
    explicit ContentGenerator(const std::string& name) {
        for (char c : name) m_h = (m_h ^ std::uint8_t(c)) * 16777619u;
    }
    void Fill(unsigned char* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            m_h = m_h * 1103515245u + 12345u;
            out[i] = static_cast<unsigned char>(m_h >> 16);
        }
    }

private:
    std::uint32_t m_h = 2166136261u;
};

inline std::vector<unsigned char> ObjectContent(const std::string& name, std::size_t size) {
    std::vector<unsigned char> b(size);
    ContentGenerator(name).Fill(b.data(), size);
    return b;
}

// A whole mail from <tag>@example.org to rcpt@example.org, its body padded to about
// `size` bytes, named by its Message-ID.
inline std::string MessageContent(const std::string& tag, const std::string& name,
                                  std::size_t size) {
    std::string m = "From: <" + tag + "@example.org>\r\nTo: <rcpt@example.org>\r\n" +
                    "Subject: " + name + "\r\nMessage-ID: <" + name + "@example.org>\r\n\r\n";
    while (m.size() < size) m += "spam spam spam spam spam spam spam spam\r\n";
    return m;
}

// Alternating anti-virus and anti-spam records.
inline unsigned Status(int i) {
    return i % 2 ? 32u : 1u;
}

}  // namespace backupe2e

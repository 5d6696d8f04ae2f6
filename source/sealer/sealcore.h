// The unsealing behind Sealer's Decrypt: a sealed text is base64 of bytes that were
// xored with a key stream computed from each byte's position, so unsealing is a
// bounded base64 decode followed by the same xor.
//
// The key stream is v(i) = F1(i) * c1 - F2(i) * c2 with F1(i) = (i mod 256)^2 and
// F2(i) = floor(i / 256) mod 256, taken as a 64-bit integer (toward zero) whose low
// eight bits are the key byte. Both functions give small integers and the factors
// are 32-bit integers, so every step is exact in a double: the sealing side computes
// the same bytes on any machine. The factors are settings (ScrambleFactors), so a
// site can choose its own pair; the defaults are those of the installed product.
// The scramble hides a password from a glance at a file; it is no encryption, and
// whoever can read the setting can unseal.
//
// Thread-safety: no shared state; every call uses buffers of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/fwexception.h"

namespace Sealer {

inline constexpr std::int32_t kStatusStarted = 201;
inline constexpr std::int32_t kStatusBufferTooSmall = 202;

// The factors c1 and c2 of the key stream.
struct ScrambleFactors {
    std::uint32_t c1 = 151;
    std::uint32_t c2 = 89;
};

// The library's failure: the HRESULT and a text that stays inside the library.
class Error : public FW::Exception {
public:
    Error(HRESULT hr, const char16_t* message) noexcept : FW::Exception(hr), m_message(message) {}
    const char16_t* Message() const noexcept { return m_message; }

private:
    const char16_t* m_message;
};

// A byte buffer that is zero-filled before its memory is given back, on every path.
class WipedBuffer {
public:
    explicit WipedBuffer(std::size_t size) : m_bytes(size, 0) {}
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { Wipe(); }
    void Wipe() noexcept;
    std::uint8_t* data() noexcept { return m_bytes.data(); }
    const std::uint8_t* data() const noexcept { return m_bytes.data(); }
    std::size_t size() const noexcept { return m_bytes.size(); }

private:
    std::vector<std::uint8_t> m_bytes;
};

// The decoded size the text's length allows: 3q, less one or two for the pad
// characters at its end (q = length / 4); zero or less for a text of fewer than four
// characters.
std::int64_t CalculateRecquiredDecodeOutputBufferSize(std::string_view text);

// The xor with the key stream, over the first n bytes.
void Unscramble(std::uint8_t* bytes, std::size_t n, const ScrambleFactors& factors);

// The key byte of one position.
std::uint8_t KeyByte(std::uint64_t position, const ScrambleFactors& factors);

// The text decoded and unscrambled into a buffer of the decoded size plus a zero
// byte (one zero byte for the empty text). Throws Error for a null text, a text
// shorter than four characters and a text whose groups decode to more bytes than its
// length allows (pad characters inside the text), which would not fit the buffer.
std::unique_ptr<WipedBuffer> DecodeAsIf(const char* text, const ScrambleFactors& factors);

// Decrypt with the factors given: 201 into *status first, 202 when the buffer is too
// small; TRUE when the bytes and the zero byte were copied into outBuffer. Never
// writes more than outBufferSize bytes of it, nor anything on failure.
int DecryptWith(const char* inBuffer, std::uint8_t* outBuffer, std::int32_t outBufferSize,
                std::int32_t* status, const ScrambleFactors& factors) noexcept;

}  // namespace Sealer

// Sealer's decoding and key stream. Every write into the work buffer is checked
// against its size: the size comes from the text's length alone, and a text with pad
// characters inside it decodes to more bytes than that size holds.
#include "sealcore.h"

#include <cstring>

namespace Sealer {
namespace {

constexpr char16_t kNullText[] = u"Sealer.DecodeAsIf: InBuffer is zero.\n";
constexpr char16_t kNoSize[] =
    u"Sealer.DecodeAsIf: CalculateRecquiredDecodeOutputBufferSize returned zero.\n";
constexpr char16_t kTooLong[] = u"Sealer.DecodeAsIf: the text decodes past its size.\n";
constexpr char16_t kNoIn[] = u"Sealer.Decrypt: InBuffer is zero.\n";
constexpr char16_t kNoOut[] = u"Sealer.Decrypt: OutBuffer is zero.\n";
constexpr char16_t kBadSize[] = u"Sealer.Decrypt: OutBufferSize less than 1.\n";
constexpr char16_t kSmall[] = u"Sealer.Decrypt: insufficient buffer size.\n";

constexpr int kPad = 64;
constexpr int kSkip = -1;

int Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return kPad;
    return kSkip;
}

// Groups of four characters of the alphabet or "=", other characters skipped; a
// final group of fewer than four is left out (its bits make no whole byte the
// sealing side wrote). Returns the bytes written, at most `size`; throws when the
// groups hold more.
std::size_t Base64Decode(std::string_view text, std::uint8_t* out, std::size_t size) {
    std::size_t written = 0;
    int group[4];
    int have = 0;
    for (unsigned char c : text) {
        const int v = Value(c);
        if (v == kSkip) continue;
        group[have++] = v;
        if (have < 4) continue;
        have = 0;
        const std::size_t bytes = group[3] != kPad ? 3 : group[2] == kPad ? 1 : 2;
        if (bytes > size - written) throw Error(E_UNEXPECTED, kTooLong);
        std::uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) bits = (bits << 6) | std::uint32_t(group[k] & 63);
        out[written++] = std::uint8_t(bits >> 16);
        if (bytes > 1) out[written++] = std::uint8_t(bits >> 8);
        if (bytes > 2) out[written++] = std::uint8_t(bits);
    }
    return written;
}

}  // namespace

void WipedBuffer::Wipe() noexcept {
    if (!m_bytes.empty()) {
        std::memset(m_bytes.data(), 0, m_bytes.size());
        // The compiler may not drop the zeroing of memory about to be freed.
        asm volatile("" : : "r"(m_bytes.data()) : "memory");
    }
}

std::int64_t CalculateRecquiredDecodeOutputBufferSize(std::string_view text) {
    const std::int64_t q = std::int64_t(text.size() / 4);
    if (!text.empty() && text.back() == '=') {
        if (text.size() >= 2 && text[text.size() - 2] == '=') return 3 * q - 2;
        return 3 * q - 1;
    }
    return 3 * q;
}

std::uint8_t KeyByte(std::uint64_t position, const ScrambleFactors& factors) {
    const double i = double(position);
    const double low = double(std::uint64_t(i) % 256);
    const double high = double((std::uint64_t(i) / 256) % 256);
    const double f1 = low * low * double(factors.c1);
    const double f2 = high * double(factors.c2);
    const double v = f1 - f2;
    return std::uint8_t(std::uint64_t(std::int64_t(v)) & 0xFF);
}

void Unscramble(std::uint8_t* bytes, std::size_t n, const ScrambleFactors& factors) {
    for (std::size_t i = 0; i < n; ++i) bytes[i] ^= KeyByte(i, factors);
}

std::unique_ptr<WipedBuffer> DecodeAsIf(const char* text, const ScrambleFactors& factors) {
    if (!text) throw Error(E_INVALIDARG, kNullText);
    const std::string_view t(text);
    if (t.empty()) return std::make_unique<WipedBuffer>(1);
    const std::int64_t n = CalculateRecquiredDecodeOutputBufferSize(t);
    if (n <= 0) throw Error(E_UNEXPECTED, kNoSize);
    auto buffer = std::make_unique<WipedBuffer>(std::size_t(n) + 1);
    Base64Decode(t, buffer->data(), std::size_t(n));
    Unscramble(buffer->data(), std::size_t(n), factors);
    return buffer;
}

int DecryptWith(const char* inBuffer, std::uint8_t* outBuffer, std::int32_t outBufferSize,
                std::int32_t* status, const ScrambleFactors& factors) noexcept {
    *status = kStatusStarted;
    try {
        if (!inBuffer) throw Error(E_INVALIDARG, kNoIn);
        if (!outBuffer) throw Error(E_INVALIDARG, kNoOut);
        if (outBufferSize < 1) throw Error(E_INVALIDARG, kBadSize);
        // The size is known from the text's length before anything is decoded, so a
        // long text meant for a small buffer never takes memory of its size.
        const std::string_view t(inBuffer);
        const std::int64_t n = t.empty() ? 0 : CalculateRecquiredDecodeOutputBufferSize(t);
        if (!t.empty() && n <= 0) throw Error(E_UNEXPECTED, kNoSize);
        if (n + 1 > std::int64_t(outBufferSize)) {
            *status = kStatusBufferTooSmall;
            throw Error(E_FAIL, kSmall);
        }
        std::unique_ptr<WipedBuffer> work = DecodeAsIf(inBuffer, factors);
        std::memcpy(outBuffer, work->data(), work->size());
        return 1;
    } catch (const Error&) {
        return 0;
    } catch (...) {  // out of memory
        return 0;
    }
}

}  // namespace Sealer

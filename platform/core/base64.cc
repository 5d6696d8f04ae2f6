// The base64 decoder: GMime's decoding machine, sixteen digits at a time where the
// processor can.
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cstdint>

#include "platform/text.h"

namespace platform {
namespace {

// Base64 digits. '=' ends the encoded text; every other byte outside the alphabet is
// skipped. kBase64DigitOrEnd ranks '=' as a digit of value 0, as the decoder counts it.
constexpr std::array<unsigned char, 256> MakeBase64Ranks(bool equalsCounts) {
    std::array<unsigned char, 256> r{};
    r.fill(0xFF);
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        r[static_cast<unsigned char>(digits[i])] = static_cast<unsigned char>(i);
    if (equalsCounts) r['='] = 0;
    return r;
}
constexpr std::array<unsigned char, 256> kBase64Digit = MakeBase64Ranks(false);
constexpr std::array<unsigned char, 256> kBase64DigitOrEnd = MakeBase64Ranks(true);

#if defined(__x86_64__)
// Sixteen digits at a time into twelve bytes (the nibble-table method of Muła and
// Lemire): a block that holds anything but digits (a line end, '=', a stray byte) is
// left to the byte-wise decoder, so the result is the same as that decoder's. Lines
// of 76 digits leave most of a base64 body to this path.
__attribute__((target("sse4.1"))) const unsigned char* DecodeBase64Blocks(const unsigned char* p,
                                                                          const unsigned char* end,
                                                                          unsigned char** o) {
    const __m128i lowTable = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i highTable = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i shiftTable =
        _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m128i nibble = _mm_set1_epi8(0x0F), slash = _mm_set1_epi8('/');
    unsigned char* out = *o;
    while (end - p >= 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i high = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
        const __m128i low = _mm_and_si128(in, nibble);
        if (!_mm_testz_si128(_mm_shuffle_epi8(lowTable, low), _mm_shuffle_epi8(highTable, high)))
            break;
        const __m128i shift =
            _mm_shuffle_epi8(shiftTable, _mm_add_epi8(_mm_cmpeq_epi8(in, slash), high));
        const __m128i values = _mm_add_epi8(in, shift);
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i quads = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        // Sixteen bytes stored, twelve of them decoded: the output has room to spare.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(quads, order));
        out += 12;
        p += 16;
    }
    *o = out;
    return p;
}

bool CpuHasSse41() {
    static const bool has = __builtin_cpu_supports("sse4.1");
    return has;
}
#endif

}  // namespace

std::string DecodeBase64(std::string_view text) {
    // The same machine as GMime's decoder: quartets of digits become three bytes; the
    // first '=' ends the text, and the quartet it completes gives the bytes its digits
    // hold; digits left without a complete quartet are dropped. Its state carries over
    // from piece to piece, so one pass over the whole text decodes what GMime does.
    // Four bytes beyond the decoded length: a block stores sixteen bytes for twelve.
    std::string out(text.size() / 4 * 3 + 7, '\0');
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    auto* const first = o;
#if defined(__x86_64__)
    const bool blocks = CpuHasSse41();
#endif
    std::uint32_t saved = 0;
    int n = 0;
    bool ended = false;
    while (p < end && !ended) {
#if defined(__x86_64__)
        if (n == 0 && blocks) p = DecodeBase64Blocks(p, end, &o);
#endif
        // Whole quartets, four digits at a time, between line ends.
        while (n == 0 && end - p >= 4) {
            unsigned a = kBase64Digit[p[0]], b = kBase64Digit[p[1]], c = kBase64Digit[p[2]],
                     d = kBase64Digit[p[3]];
            if ((a | b | c | d) & 0x80) break;
            std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
            o[0] = static_cast<unsigned char>(v >> 16);
            o[1] = static_cast<unsigned char>(v >> 8);
            o[2] = static_cast<unsigned char>(v);
            o += 3;
            p += 4;
        }
        if (p >= end) break;
        const unsigned char c = *p++;
        const unsigned rank = kBase64DigitOrEnd[c];
        if (rank == 0xFF) continue;
        saved = (saved << 6) | rank;
        ++n;
        if (c == '=') {
            ended = true;
        } else if (n == 4) {
            o[0] = static_cast<unsigned char>(saved >> 16);
            o[1] = static_cast<unsigned char>(saved >> 8);
            o[2] = static_cast<unsigned char>(saved);
            o += 3;
            saved = 0;
            n = 0;
        }
    }
    // The quartet the '=' completes: "xx=" or "xx==" holds one byte, "xxx=" two. An
    // '=' after fewer than two digits holds nothing.
    if (ended && n > 2) {
        const int equals = 5 - n;
        if (n < 4) saved <<= 6;
        *o++ = static_cast<unsigned char>(saved >> 16);
        if (equals < 2) *o++ = static_cast<unsigned char>(saved >> 8);
    }
    out.resize(size_t(o - first));
    return out;
}

}  // namespace platform

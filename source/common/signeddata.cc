// The signed data-file reader: line search, key parsing, the 512-bit Montgomery
// arithmetic of the verification and SHA-1. Self-contained: nothing here but the
// file read goes beyond the language's library.
#include "common/signeddata.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/handle.h"
#include "platform/hresult.h"

namespace SignedData {
namespace {

// Lowest byte first, as Load reads it. Another modulus needs a matching kMontgomery16 and its
// highest bit set, because Reduce subtracts it at most once.
constexpr BYTE kModulus[kNumberBytes] = {
    0x4f, 0x58, 0xef, 0xee, 0x05, 0x28, 0xfb, 0xf3, 0xbf, 0xc0, 0x7d, 0x31, 0x63, 0x68, 0x5e, 0x4c,
    0x6f, 0x58, 0x4e, 0xef, 0x6a, 0xb5, 0x56, 0x22, 0x32, 0xb4, 0x69, 0xd7, 0xf7, 0x07, 0xb0, 0xba,
    0xda, 0x1f, 0xcd, 0xba, 0xcb, 0xe5, 0x8b, 0x85, 0xf6, 0xa4, 0xa4, 0xa1, 0xe0, 0x7d, 0xf7, 0x47,
    0x15, 0xaa, 0x87, 0x06, 0xe9, 0xf9, 0x86, 0xb6, 0xfe, 0x3c, 0xb3, 0x25, 0x14, 0x02, 0xf9, 0x99,
};
constexpr BYTE kGenerator[kNumberBytes] = {
    0xc0, 0x87, 0x67, 0xbf, 0x0e, 0x5d, 0x09, 0xd9, 0x21, 0x48, 0xe7, 0x06, 0x08, 0x3e, 0x54, 0x37,
    0x3f, 0xc1, 0x59, 0x50, 0x30, 0x20, 0x98, 0x66, 0xa1, 0x90, 0x01, 0x3f, 0x84, 0x96, 0xe6, 0x08,
    0x82, 0x18, 0xef, 0x10, 0x73, 0x23, 0x25, 0xfc, 0xc4, 0xe7, 0xcf, 0x32, 0x90, 0x5b, 0x2f, 0x25,
    0xc8, 0x93, 0x9d, 0xb6, 0x7e, 0xd4, 0x08, 0xf4, 0x04, 0x98, 0x92, 0xd4, 0x84, 0x9c, 0xf2, 0x0a,
};
constexpr BYTE kOrder[kSBytes] = {
    0xc9, 0xed, 0x0c, 0x21, 0xd3, 0xab, 0x36, 0x57, 0xc1,
    0xfb, 0x31, 0x5a, 0xfc, 0x78, 0xd7, 0xd9, 0xf9, 0xec,
};
// -p^-1 mod 2^16, the Montgomery constant of the modulus.
constexpr WORD kMontgomery16 = 0x4151;
constexpr BYTE kTag[kTagBytes] = {'T', 'V', 'G', '4', 'E', ' ', 'd', 'a', 't', 'a',
                                  ' ', 's', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e'};

// A character's position is its six-bit value, so the order is part of the format; a repeated
// character could not be decoded back.
constexpr char kAlphabet[] = "Kx3Rb9TqLf1WnZ0cVh7JsGm5YdPe2Xk8AtNr4BwUo6CiHg_EzQjMa-FyDlSvOpIu";
static_assert(sizeof(kAlphabet) == 65);

// The inverse of kAlphabet, worked out from it at compile time; 255 marks a byte outside the
// alphabet, the terminating zero among them.
struct ReverseTable {
    BYTE v[256];
    constexpr ReverseTable() : v{} {
        for (int i = 0; i < 256; ++i) v[i] = 255;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = BYTE(i);
    }
};
constexpr ReverseTable kReverse;

// ---- SHA-1 ----------------------------------------------------------------

inline DWORD Rol(DWORD x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Update may be called with pieces of any size; Final pads and ends the run, so an object serves
// one message. The digest comes out as five words, and the callers choose the byte order.
class Sha1 {
public:
    explicit Sha1(const DWORD init[5]) { std::memcpy(m_h, init, sizeof m_h); }
    void Update(const BYTE* p, std::size_t n) {
        m_total += n;
        while (n) {
            std::size_t take = std::min<std::size_t>(64 - m_used, n);
            std::memcpy(m_block + m_used, p, take);
            m_used += take;
            p += take;
            n -= take;
            if (m_used == 64) {
                Compress(m_block);
                m_used = 0;
            }
        }
    }
    void Final(DWORD out[5]) {
        // Taken before the padding, which goes through Update and would be counted too.
        const std::uint64_t bits = m_total * 8;
        BYTE pad = 0x80;
        Update(&pad, 1);
        // Zeros run until 8 bytes of a block are left for the bit length. If the 0x80 byte leaves
        // m_used at 60, 4 zeros finish that block and 56 go into the next.
        BYTE zero = 0;
        while (m_used != 56) Update(&zero, 1);
        BYTE len[8];
        for (int i = 0; i < 8; ++i) len[i] = BYTE(bits >> (56 - 8 * i));
        Update(len, 8);
        std::memcpy(out, m_h, sizeof m_h);
    }

private:
    void Compress(const BYTE* b) {
        DWORD w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = DWORD(b[4 * i]) << 24 | DWORD(b[4 * i + 1]) << 16 | DWORD(b[4 * i + 2]) << 8 |
                   DWORD(b[4 * i + 3]);
        for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        DWORD a = m_h[0], bb = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4];
        for (int i = 0; i < 80; ++i) {
            DWORD f, k;
            if (i < 20) {
                f = (bb & c) | (~bb & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = bb ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (bb & c) | (bb & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = bb ^ c ^ d;
                k = 0xCA62C1D6;
            }
            DWORD t = Rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = Rol(bb, 30);
            bb = a;
            a = t;
        }
        m_h[0] += a;
        m_h[1] += bb;
        m_h[2] += c;
        m_h[3] += d;
        m_h[4] += e;
    }

    DWORD m_h[5];
    BYTE m_block[64];
    std::size_t m_used = 0;
    std::uint64_t m_total = 0;
};

constexpr DWORD kSha1Init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

// ---- 512-bit Montgomery arithmetic (eight 64-bit limbs, little-endian) -----

constexpr int kLimbs = 8;
using Num = std::uint64_t[kLimbs];
using u128 = unsigned __int128;

void Load(Num out, const BYTE* le, std::size_t n) {
    std::memset(out, 0, sizeof(Num));
    for (std::size_t i = 0; i < n && i < 64; ++i)
        out[i / 8] |= std::uint64_t(le[i]) << (8 * (i % 8));
}
void Store(const Num in, BYTE* le) {
    for (int i = 0; i < 64; ++i) le[i] = BYTE(in[i / 8] >> (8 * (i % 8)));
}
bool GreaterOrEqual(const Num a, const Num b) {
    for (int i = kLimbs - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] > b[i];
    return true;
}
// a -= b, returns the borrow.
std::uint64_t Subtract(Num a, const Num b) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
        u128 d = u128(a[i]) - b[i] - borrow;
        a[i] = std::uint64_t(d);
        borrow = (d >> 64) ? 1 : 0;
    }
    return borrow;
}

struct Group {
    Num p;
    std::uint64_t n0;  // -p^-1 mod 2^64
    Num r2;            // 2^1024 mod p
    Num one;           // 2^512 mod p (1 in Montgomery form)
    Num gpow[6];       // g^(2^(24j)) in Montgomery form
};

// Computes a * b * 2^-512 mod p, below p when a and b are. The work is done in t, and out is
// written last, so out may be the same array as a or b; the squarings rely on that.
void MontMul(const Group& G, const Num a, const Num b, Num out) {
    std::uint64_t t[kLimbs + 2] = {};
    for (int i = 0; i < kLimbs; ++i) {
        u128 carry = 0;
        for (int j = 0; j < kLimbs; ++j) {
            // Cannot overflow: (2^64 - 1)^2 plus twice 2^64 - 1 is exactly 2^128 - 1.
            u128 s = u128(a[j]) * b[i] + t[j] + carry;
            t[j] = std::uint64_t(s);
            carry = s >> 64;
        }
        u128 s = u128(t[kLimbs]) + carry;
        t[kLimbs] = std::uint64_t(s);
        t[kLimbs + 1] = std::uint64_t(s >> 64);
        // m is chosen so that adding m * p makes the lowest limb zero; the loop below then stores
        // each limb one place lower, which divides by 2^64.
        std::uint64_t m = t[0] * G.n0;
        s = u128(m) * G.p[0] + t[0];
        carry = s >> 64;
        for (int j = 1; j < kLimbs; ++j) {
            s = u128(m) * G.p[j] + t[j] + carry;
            t[j - 1] = std::uint64_t(s);
            carry = s >> 64;
        }
        s = u128(t[kLimbs]) + carry;
        t[kLimbs - 1] = std::uint64_t(s);
        t[kLimbs] = t[kLimbs + 1] + std::uint64_t(s >> 64);
    }
    Num r;
    std::memcpy(r, t, sizeof r);
    // The sum is below 2p here, so one subtraction is enough; a nonzero top limb means it went
    // past 2^512.
    if (t[kLimbs] || GreaterOrEqual(r, G.p)) Subtract(r, G.p);
    std::memcpy(out, r, sizeof r);
}

// Reduces a number below 2^512 modulo p (p has its top bit set, so once is enough).
void Reduce(const Group& G, Num a) {
    if (GreaterOrEqual(a, G.p)) Subtract(a, G.p);
}

const Group& TheGroup() {
    static const Group group = [] {
        Group G{};
        Load(G.p, kModulus, kNumberBytes);
        // Lift the 16-bit constant to 64 bits (Newton), checking it belongs to p.
        std::uint64_t inv = std::uint64_t(WORD(0u - kMontgomery16));  // p^-1 mod 2^16
        // Each step doubles the number of correct low bits: 16, 32, 64. The third round leaves a
        // value that is already right unchanged.
        for (int i = 0; i < 3; ++i) inv *= 2 - G.p[0] * inv;
        G.n0 = 0 - inv;
        // 2^1024 mod p by doubling.
        Num x = {1};
        for (int i = 0; i < 1024; ++i) {
            // x is below p before each doubling, so 2x is below 2p and one subtraction brings it
            // back. top holds the bit that the shift pushes out of the 512.
            std::uint64_t top = x[kLimbs - 1] >> 63;
            for (int j = kLimbs - 1; j > 0; --j) x[j] = (x[j] << 1) | (x[j - 1] >> 63);
            x[0] <<= 1;
            if (top || GreaterOrEqual(x, G.p)) Subtract(x, G.p);
        }
        std::memcpy(G.r2, x, sizeof x);
        Num unit = {1};
        // Multiplying by 2^1024 while MontMul divides by 2^512 leaves a factor of 2^512: that is
        // how 1 and g enter Montgomery form.
        MontMul(G, unit, G.r2, G.one);
        Num g;
        Load(g, kGenerator, kNumberBytes);
        MontMul(G, g, G.r2, G.gpow[0]);
        for (int j = 1; j < 6; ++j) {
            std::memcpy(G.gpow[j], G.gpow[j - 1], sizeof(Num));
            // 24 squarings raise the previous power to 2^24, so gpow[1] is g^(2^24) and gpow[2] is
            // g^(2^48).
            for (int k = 0; k < 24; ++k) MontMul(G, G.gpow[j], G.gpow[j], G.gpow[j]);
        }
        return G;
    }();
    return group;
}

// v = g^s * y^e mod p, with y given as y, y^(2^24), y^(2^48) in Montgomery form.
void ComputeV(const BYTE s[kSBytes], const BYTE e[kEBytes], const Num ypow[3], BYTE vOut[64]) {
    const Group& G = TheGroup();
    // The exponents are cut into 24-bit pieces, lowest first: 18 bytes of s make six, 9 bytes of e
    // make three. Each piece has its own base, already raised to that piece's place value.
    DWORD sPart[6], ePart[3];
    for (int j = 0; j < 6; ++j)
        sPart[j] = DWORD(s[3 * j]) | DWORD(s[3 * j + 1]) << 8 | DWORD(s[3 * j + 2]) << 16;
    for (int j = 0; j < 3; ++j)
        ePart[j] = DWORD(e[3 * j]) | DWORD(e[3 * j + 1]) << 8 | DWORD(e[3 * j + 2]) << 16;
    Num acc;
    std::memcpy(acc, G.one, sizeof acc);
    // All nine pieces share the same 24 squarings. Bit 5 of sPart[1] multiplies in g^(2^24), which
    // five more squarings turn into g^(2^29), its place in s.
    for (int bit = 23; bit >= 0; --bit) {
        MontMul(G, acc, acc, acc);
        for (int j = 0; j < 6; ++j)
            if (sPart[j] >> bit & 1) MontMul(G, acc, G.gpow[j], acc);
        for (int j = 0; j < 3; ++j)
            if (ePart[j] >> bit & 1) MontMul(G, acc, ypow[j], acc);
    }
    // Multiplying by a plain 1 takes the result out of Montgomery form. Being below p, it has a
    // single 64-byte form, which LineDigest then hashes.
    Num unit = {1}, v;
    MontMul(G, acc, unit, v);
    Store(v, vOut);
}

// ---- keys -------------------------------------------------------------------

struct ParsedKey {
    // Points into the caller's key or, for a text key, into WorkArea::keyText; the next text key
    // parsed overwrites that.
    const BYTE* name;
    std::size_t nameLength;
    Num ypow[3];
};

DWORD ReadLe(const BYTE* p, int n) {
    DWORD v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The working area of one verification.
struct WorkArea {
    // Decode asks for up to one byte more than it writes: 7 characters give 5 bytes but need room
    // for 6. The spare bytes cover that.
    BYTE keyText[kMaxKeyBlob + 4];
    ParsedKey key;
    DWORD payloadState[5];
    BYTE signature[kSignatureBytes];
    BYTE v[kNumberBytes];
    BYTE digest[20];
};

// Layout, low bytes first: byte sum (4), total length (2), version (4), name length (2), the name,
// then up to three numbers of kNumberBytes each. SIGNED_DATA_VERIFIED means here that the key was
// read.
int ParseKey(const BYTE* raw, WorkArea& w) {
    const BYTE* blob = raw;
    std::size_t available = static_cast<std::size_t>(-1);  // binary form: trust the stated length
    // A binary key cannot be mistaken for text: these characters read as a sum are at least
    // 0x31303030, while 65535 bytes of 255 add up to less than 17 million.
    if ((raw[0] == '0' && raw[1] == '0' && raw[2] == '0' && (raw[3] == '1' || raw[3] == '2'))) {
        const char* text = reinterpret_cast<const char*>(raw + 4);
        std::size_t n = 0;
        while (text[n] && kReverse.v[static_cast<unsigned char>(text[n])] != 255) ++n;
        if (n * 6 / 8 > kMaxKeyBlob) return SIGNED_DATA_BAD_KEY;
        available = Decode(text, n, w.keyText, sizeof w.keyText);
        blob = w.keyText;
        if (available < 12) return SIGNED_DATA_BAD_KEY;
    }
    const std::size_t total = ReadLe(blob + 4, 2);
    if (total < kMinKeyBlob || total > kMaxKeyBlob || total > available) return SIGNED_DATA_BAD_KEY;
    DWORD sum = 0;
    for (std::size_t i = 4; i < total; ++i) sum += blob[i];
    if (sum != ReadLe(blob, 4)) return SIGNED_DATA_BAD_KEY;
    if (static_cast<std::int32_t>(ReadLe(blob + 6, 4)) > 1) return SIGNED_DATA_KEY_VERSION;
    const std::size_t nameLength = ReadLe(blob + 10, 2);
    if (nameLength < kMinKeyName || nameLength > kMaxKeyName || 12 + nameLength > total)
        return SIGNED_DATA_BAD_KEY;
    w.key.name = blob + 12;
    w.key.nameLength = nameLength;
    const Group& G = TheGroup();
    for (int k = 0; k < 3; ++k) {
        BYTE number[kNumberBytes] = {};
        std::size_t start = 12 + nameLength + k * kNumberBytes;
        // A blob that ends early leaves the remaining bytes of a number, or the whole number,
        // zero.
        if (start < total) std::memcpy(number, blob + start, std::min(kNumberBytes, total - start));
        Load(w.key.ypow[k], number, kNumberBytes);
        Reduce(G, w.key.ypow[k]);
    }
    return SIGNED_DATA_VERIFIED;
}

// Looks at the frame alone: CR LF and "; " at the start and two 0xAD bytes at the end. The caller
// has to supply 64 readable bytes.
bool IsLine(const BYTE* b) {
    return b[0] == 0x0D && b[1] == 0x0A && b[2] == 0x3B && b[3] == 0x20 && b[62] == 0xAD &&
           b[63] == 0xAD;
}

// Outcome of one key: no line for it, a line that fails, or a verifying line.
enum class KeyOutcome { kNoLine, kFailed, kVerified };

// Walks from the last line back to the first. The first line whose name field matches decides: if
// it fails, one further up with the same name is not tried.
KeyOutcome CheckKey(const BYTE* data, DWORD length, std::size_t lines, WorkArea& w) {
    for (std::size_t i = 0; i < lines; ++i) {
        const BYTE* line = data + length - kLineSize * (i + 1);
        if (std::memcmp(line + 4, w.key.name, kLineNameBytes) != 0) continue;
        if (Decode(reinterpret_cast<const char*>(line + 26), kSignatureChars, w.signature,
                   sizeof w.signature) != kSignatureBytes)
            return KeyOutcome::kFailed;
        // The signature is s followed by e. v is worked out from both and hashed with the payload
        // digest and the name; the line verifies when the hash starts with e again.
        ComputeV(w.signature, w.signature + kSBytes, w.key.ypow, w.v);
        LineDigest(w.payloadState, w.key.name, w.key.nameLength, w.v, w.digest);
        return std::memcmp(w.digest, w.signature + kSBytes, kEBytes) == 0 ? KeyOutcome::kVerified
                                                                          : KeyOutcome::kFailed;
    }
    return KeyOutcome::kNoLine;
}

void* DefaultAlloc(std::size_t n) {
    return std::malloc(n);
}
void DefaultFree(void* p) {
    std::free(p);
}

// The two belong together: a block from g_alloc goes back through g_free. There is no lock, so a
// change must not run alongside a verification.
SignedDataAllocFn g_alloc = DefaultAlloc;
SignedDataFreeFn g_free = DefaultFree;

}  // namespace

const BYTE* Modulus() {
    return kModulus;
}
const BYTE* Generator() {
    return kGenerator;
}
const BYTE* Order() {
    return kOrder;
}
const BYTE* Tag() {
    return kTag;
}

void PayloadDigest(const void* data, std::size_t length, DWORD state[5]) {
    Sha1 sha(kSha1Init);
    sha.Update(static_cast<const BYTE*>(data), length);
    sha.Final(state);
}

void LineDigest(const DWORD payloadState[5], const BYTE* name, std::size_t nameLength,
                const BYTE v[kNumberBytes], BYTE out[20]) {
    // Every bit of the payload digest goes in: a signature must not carry over to a
    // second payload that agrees with the first on part of its digest.
    BYTE digest[20];
    // Highest byte first, the usual SHA-1 order; the result below is written lowest byte first.
    // Both orders are part of the format, and changing either makes existing signatures fail.
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b) digest[4 * i + b] = BYTE(payloadState[i] >> (24 - 8 * b));
    Sha1 sha(kSha1Init);
    sha.Update(digest, sizeof digest);
    sha.Update(kTag, kTagBytes);
    // The name goes in as a fixed-size field filled with zeros, so its length does not shift what
    // follows.
    BYTE field[kMaxKeyName] = {};
    std::memcpy(field, name, std::min(nameLength, kMaxKeyName));
    sha.Update(field, sizeof field);
    sha.Update(v, kNumberBytes);
    DWORD words[5];
    sha.Final(words);
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b) out[4 * i + b] = BYTE(words[i] >> (8 * b));
}

std::size_t EncodedLength(std::size_t bytes) {
    return (bytes * 8 + 5) / 6;
}

// The lowest bits go first: the byte FF becomes the values 63 and 3. Writes EncodedLength(length)
// characters and no terminating zero.
void Encode(const BYTE* in, std::size_t length, char* out) {
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t o = 0;
    for (std::size_t i = 0; i < length; ++i) {
        acc |= std::uint32_t(in[i]) << bits;
        bits += 8;
        while (bits >= 6) {
            out[o++] = kAlphabet[acc & 63];
            acc >>= 6;
            bits -= 6;
        }
    }
    if (bits > 0) out[o++] = kAlphabet[acc & 63];
}

// Returns the number of bytes written. It stops at the first character outside the alphabet and
// drops leftover bits: 2 characters hold 12 bits, so 1 byte comes out. 0 also stands for too
// little room.
std::size_t Decode(const char* in, std::size_t n, BYTE* out, std::size_t capacity) {
    if (capacity < (n % 4) + 3 * (n / 4)) return 0;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; ++i) {
        BYTE v = kReverse.v[static_cast<unsigned char>(in[i])];
        if (v == 255) break;
        acc |= std::uint32_t(v) << bits;
        bits += 6;
        if (bits >= 8) {
            out[o++] = BYTE(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    return o;
}

std::vector<BYTE> MakeKeyBlob(std::string_view name, const BYTE (*numbers)[kNumberBytes],
                              std::size_t count, std::int32_t version) {
    std::vector<BYTE> blob(12 + name.size() + count * kNumberBytes);
    auto put = [&](std::size_t at, DWORD v, int n) {
        for (int i = 0; i < n; ++i) blob[at + i] = BYTE(v >> (8 * i));
    };
    put(4, DWORD(blob.size()), 2);
    put(6, DWORD(version), 4);
    put(10, DWORD(name.size()), 2);
    std::memcpy(blob.data() + 12, name.data(), name.size());
    for (std::size_t k = 0; k < count; ++k)
        std::memcpy(blob.data() + 12 + name.size() + k * kNumberBytes, numbers[k], kNumberBytes);
    DWORD sum = 0;
    for (std::size_t i = 4; i < blob.size(); ++i) sum += blob[i];
    put(0, sum, 4);
    return blob;
}

std::vector<BYTE> KeyBlobToText(const std::vector<BYTE>& blob) {
    // The extra zero byte ends the scan in ParseKey.
    std::vector<BYTE> text(4 + EncodedLength(blob.size()) + 1, 0);
    std::memcpy(text.data(), "0001", 4);
    Encode(blob.data(), blob.size(), reinterpret_cast<char*>(text.data() + 4));
    return text;
}

}  // namespace SignedData

using namespace SignedData;

void SetSignedDataAllocator(SignedDataAllocFn alloc, SignedDataFreeFn release) {
    if (alloc && release) {
        g_alloc = alloc;
        g_free = release;
    } else {
        g_alloc = DefaultAlloc;
        g_free = DefaultFree;
    }
}

int VerifySignedData(const void* dataPtr, DWORD length, DWORD* payloadLength, bool useBuiltinKey,
                     const void* const* keys, DWORD keyCount, bool requireEveryKey) {
    if (length == 0 || !dataPtr) return SIGNED_DATA_BAD_ARGUMENTS;
    // A key array needs a count above 0; without an array the built-in key must be asked for, and
    // keyCount is ignored.
    if (keys ? keyCount == 0 : !useBuiltinKey) return SIGNED_DATA_BAD_ARGUMENTS;
    const BYTE* data = static_cast<const BYTE*>(dataPtr);

    std::size_t lines = 0;
    // Counts lines backwards from the end. One that would start at offset 0 is not counted, so at
    // least one byte of payload remains.
    while (lines < kMaxLines && length >= kLineSize * (lines + 1)) {
        std::size_t start = length - kLineSize * (lines + 1);
        if (start == 0 || !IsLine(data + start)) break;
        ++lines;
    }
    if (lines == 0) return SIGNED_DATA_NO_SIGNATURE;
    // Set before any key is checked, so it is filled in even when the result is a failure.
    if (payloadLength) *payloadLength = DWORD(length - kLineSize * lines);

    auto* w = static_cast<WorkArea*>(g_alloc(sizeof(WorkArea)));
    if (!w) return SIGNED_DATA_NO_MEMORY;
    // The counted lines are left out of the digest, so they all sign the same payload and adding
    // one, up to kMaxLines, does not upset the others.
    PayloadDigest(data, length - kLineSize * lines, w->payloadState);

    int result = SIGNED_DATA_NO_SIGNATURE;
    bool anyLine = false;
    const DWORD total = (useBuiltinKey ? 1 : 0) + (keys ? keyCount : 0);
    bool decided = false;
    for (DWORD k = 0; k < total && !decided; ++k) {
        const BYTE* key = nullptr;
        if (useBuiltinKey && k == 0) {
            if (BuiltinKeySize() == 0) {  // a build without a key of its own
                result = SIGNED_DATA_BAD_KEY;
                decided = true;
                break;
            }
            key = BuiltinKey();
        } else
            key = static_cast<const BYTE*>(keys[k - (useBuiltinKey ? 1 : 0)]);
        if (!key) {
            result = SIGNED_DATA_BAD_ARGUMENTS;
            decided = true;
            break;
        }
        // A key that can't be read ends the check in both modes; it is not skipped.
        int parsed = ParseKey(key, *w);
        if (parsed != SIGNED_DATA_VERIFIED) {
            result = parsed;
            decided = true;
            break;
        }
        // With requireEveryKey the first key without a verifying line ends the loop; without it
        // the first verifying line does.
        switch (CheckKey(data, length, lines, *w)) {
            case KeyOutcome::kNoLine:
                if (requireEveryKey) {
                    result = SIGNED_DATA_NO_SIGNATURE;
                    decided = true;
                }
                break;
            case KeyOutcome::kFailed:
                anyLine = true;
                if (requireEveryKey) {
                    result = SIGNED_DATA_BAD_SIGNATURE;
                    decided = true;
                }
                break;
            case KeyOutcome::kVerified:
                anyLine = true;
                if (!requireEveryKey) {
                    result = SIGNED_DATA_VERIFIED;
                    decided = true;
                }
                break;
        }
    }
    // Getting here undecided means that no key failed when all are required, or that none verified
    // when one is enough. anyLine then tells a failing line from a missing one.
    if (!decided)
        result = requireEveryKey ? SIGNED_DATA_VERIFIED
                                 : (anyLine ? SIGNED_DATA_BAD_SIGNATURE : SIGNED_DATA_NO_SIGNATURE);
    std::memset(w, 0, sizeof(WorkArea));
    g_free(w);
    return result;
}

int VerifySignedFile(const WCHAR* path, bool useBuiltinKey, const void* const* keys, DWORD keyCount,
                     bool requireEveryKey) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return SIGNED_DATA_FILE_NOT_FOUND;
        if (err == ERROR_ACCESS_DENIED) return SIGNED_DATA_READ_FAILED;
        return SIGNED_DATA_OPEN_FAILED;
    }
    DWORD high = 0;
    DWORD size = GetFileSize(file, &high);
    if (high != 0) {
        // Only the first 4 GiB would be read: the signature lines at the end would
        // not be the ones checked.
        CloseHandle(file);
        return SIGNED_DATA_READ_FAILED;
    }
    // An empty file still gets a block and is then refused by VerifySignedData for its length of
    // 0.
    auto* buffer = static_cast<BYTE*>(g_alloc(size ? size : 1));
    if (!buffer) {
        CloseHandle(file);
        return SIGNED_DATA_NO_FILE_MEMORY;
    }
    DWORD read = 0;
    BOOL ok = size == 0 || ReadFile(file, buffer, size, &read, nullptr);
    CloseHandle(file);
    // After a short read the end of the buffer, where the signature lines are looked for, would
    // hold no file data.
    if (!ok || read != size) {
        g_free(buffer);
        return SIGNED_DATA_READ_FAILED;
    }
    int result =
        VerifySignedData(buffer, size, nullptr, useBuiltinKey, keys, keyCount, requireEveryKey);
    g_free(buffer);
    return result;
}

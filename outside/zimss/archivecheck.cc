// Whole-structure checks of archives (see archivecheck.h).
#include "archivecheck.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zimss {
namespace {

// Walks an archive by its own structure and returns a short text naming the first defect found, or
// an empty string. FindBrokenContainer starts a Checker at depth 0; Check picks the format by
// signature, and that format's method verifies lengths and checksums, then hands the unpacked
// content back to Check one level deeper. A defect found at any level travels straight up as the
// result. All levels draw on one CheckLimits, and once a limit is hit the walk unwinds with an
// empty string.
std::uint32_t Le16(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8);
}
std::uint32_t Le32(const unsigned char* p) {
    return Le16(p) | (Le16(p + 2) << 16);
}

// Holds the caller's limits by reference, so what one call spends stays spent for the next call
// given the same CheckLimits. An empty result can mean whole, not recognised or given up;
// exhausted separates the last case, and callers test it beside the text after each nested check.
struct Checker {
    CheckLimits& limits;
    bool exhausted = false;

    std::string Check(const unsigned char* p, std::size_t n, int depth);
    std::string Zip(const unsigned char* p, std::size_t n, int depth);
    std::string Gzip(const unsigned char* p, std::size_t n, int depth);
    std::string Bzip2(const unsigned char* p, std::size_t n, int depth);
    std::string Xz(const unsigned char* p, std::size_t n, int depth);
    std::string Tar(const unsigned char* p, std::size_t n, int depth);

    // Takes up to `want` bytes of the budget; false (and no verdict from here on) when
    // it is spent.
    bool Spend(std::size_t want) {
        // All or nothing: a refused request leaves the budget as it was. With 100 left, asking for
        // 101 stops the walk and asking for 100 leaves 0.
        if (want > limits.budget) return Stop("MaxScanSize");
        limits.budget -= want;
        return true;
    }
    // Returns false in every case so that Spend can pass it on directly. The first limit recorded
    // is kept; later ones do not replace it.
    bool Stop(const char* limit) {
        exhausted = true;
        if (!limits.hit) limits.hit = limit;
        return false;
    }
    std::string Inner(const std::vector<unsigned char>& bytes, int depth) {
        return bytes.empty() ? std::string() : Check(bytes.data(), bytes.size(), depth + 1);
    }
};

// Raw deflate of exactly `n` input bytes to its end. 0 when whole; -1 when broken;
// 1 when the budget ran out.
int Inflate(Checker& c, const unsigned char* in, std::size_t n, std::size_t expectedSize,
            std::vector<unsigned char>* out, std::size_t* consumed, bool raw) {
    z_stream z{};
    // Negative window bits tell zlib to expect bare deflate data with no header or trailer, which
    // is how zip and gzip members hold it. The checksum is then left to the caller.
    if (inflateInit2(&z, raw ? -MAX_WBITS : MAX_WBITS) != Z_OK) return -1;
    out->clear();
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = uInt(std::min<std::size_t>(n, 1u << 30));
    int rc = Z_OK;
    unsigned char buf[65536];
    while (rc == Z_OK) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        std::size_t got = sizeof buf - z.avail_out;
        if (got) {
            // The budget is charged per 64 KB buffer before the bytes are kept, so a small input
            // that expands enormously is stopped early. This return leaves *consumed unset;
            // callers must not use it after a 1.
            if (!c.Spend(got)) {
                inflateEnd(&z);
                return 1;
            }
            out->insert(out->end(), buf, buf + got);
        }
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ended early
    }
    *consumed = n - z.avail_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return -1;
    // The largest size_t means the size is not known beforehand, as for gzip, whose length field
    // comes after the data.
    if (expectedSize != std::size_t(-1) && out->size() != expectedSize) return -1;
    return 0;
}

std::string Checker::Zip(const unsigned char* p, std::size_t n, int depth) {
    // The end record: the last "PK\5\6" whose comment reaches the end exactly.
    std::size_t eocd = std::size_t(-1);
    if (n >= 22) {
        // A zip comment has at most 65535 bytes, so the 22-byte end record cannot start earlier
        // than this. The scan runs backwards from n - 22: with n = 100 and an 8-byte comment it
        // matches at 70, since 70 + 22 + 8 = 100.
        std::size_t lowest = n > 22 + 65535 ? n - 22 - 65535 : 0;
        for (std::size_t i = n - 22 + 1; i-- > lowest;) {
            if (std::memcmp(p + i, "PK\x05\x06", 4) == 0 && i + 22 + Le16(p + i + 20) == n) {
                eocd = i;
                break;
            }
        }
    }
    if (eocd == std::size_t(-1)) return "zip: no end of central directory";
    const std::uint32_t entries = Le16(p + eocd + 10);
    const std::uint32_t cdSize = Le32(p + eocd + 12);
    const std::uint32_t cdOffset = Le32(p + eocd + 16);
    if (entries == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) return {};  // zip64
    // The sum is taken in 64 bits because two 32-bit fields could wrap and pass the test.
    if (std::uint64_t(cdOffset) + cdSize > eocd) return "zip: central directory outside the file";
    std::size_t at = cdOffset;
    for (std::uint32_t e = 0; e < entries; ++e) {
        if (at + 46 > std::size_t(cdOffset) + cdSize || std::memcmp(p + at, "PK\x01\x02", 4) != 0)
            return "zip: central directory entry broken";
        // Sizes and CRC come from the central entry, since a local header may leave them zero when
        // they were written after the data.
        const std::uint32_t flags = Le16(p + at + 8);
        const std::uint32_t method = Le16(p + at + 10);
        const std::uint32_t crc = Le32(p + at + 16);
        const std::uint32_t packed = Le32(p + at + 20);
        const std::uint32_t size = Le32(p + at + 24);
        const std::size_t nameLen = Le16(p + at + 28);
        const std::size_t extraLen = Le16(p + at + 30);
        const std::size_t commentLen = Le16(p + at + 32);
        const std::uint32_t local = Le32(p + at + 42);
        at += 46 + nameLen + extraLen + commentLen;
        if (at > std::size_t(cdOffset) + cdSize) return "zip: central directory entry broken";
        if (packed == 0xFFFFFFFF || size == 0xFFFFFFFF || local == 0xFFFFFFFF) continue;  // zip64
        if (std::size_t(local) + 30 > cdOffset || std::memcmp(p + local, "PK\x03\x04", 4) != 0)
            return "zip: local header missing";
        // The name and extra lengths are read again from the local header, as its extra field may
        // differ in length from the central one.
        const std::size_t data =
            std::size_t(local) + 30 + Le16(p + local + 26) + Le16(p + local + 28);
        // The first test keeps the subtraction in the second from wrapping below zero.
        if (data > cdOffset || cdOffset - data < packed) return "zip: entry data outside the file";
        if (flags & 1) continue;  // encrypted: libclamav's own heuristic reports it
        // libclamav answers clean for a member over its file size limit that it did
        // not scan whole; inflating it here would cost as much as the bomb intends.
        if (size > limits.maxMember) {
            // This ends the whole walk, not just this member: later entries are not looked at and
            // limits.hit tells the caller why.
            Stop("MaxFileSize");
            return {};
        }
        std::vector<unsigned char> bytes;
        if (method == 0) {
            if (packed != size) return "zip: stored entry sizes differ";
            if (std::uint32_t(crc32(0, p + data, uInt(size))) != crc)
                return "zip: stored entry CRC";
            // The CRC above reads the input in place; only the copy made for the nested check is
            // charged.
            if (!Spend(size)) return {};
            bytes.assign(p + data, p + data + size);
        } else if (method == 8) {
            std::size_t used = 0;
            int rc = Inflate(*this, p + data, packed, size, &bytes, &used, true);
            if (rc > 0) return {};
            if (rc < 0) return "zip: deflated entry broken";
            if (std::uint32_t(crc32(0, bytes.data(), uInt(bytes.size()))) != crc)
                return "zip: deflated entry CRC";
        } else {
            continue;  // a method not checked here
        }
        std::string inner = Inner(bytes, depth);
        // An empty text with exhausted set must also end the loop, or the next entries would be
        // checked after the limit.
        if (!inner.empty() || exhausted) return inner;
    }
    return {};
}

std::string Checker::Gzip(const unsigned char* p, std::size_t n, int depth) {
    std::size_t at = 0;
    std::vector<unsigned char> all;
    while (at < n) {
        // A member takes at least 18 bytes: a 10-byte header and an 8-byte trailer. Anything
        // shorter or without the signature is accepted only as zero padding.
        if (n - at < 18 || p[at] != 0x1F || p[at + 1] != 0x8B || p[at + 2] != 8) {
            // Zero padding after the last member is common and harmless.
            for (std::size_t i = at; i < n; ++i)
                if (p[i] != 0) return at == 0 ? "gzip: header broken" : "gzip: data after the end";
            break;
        }
        const unsigned flags = p[at + 3];
        std::size_t h = at + 10;
        if (flags & 4) {
            if (h + 2 > n) return "gzip: header broken";
            h += 2 + Le16(p + h);
        }
        // Flag 8 is the file name and 16 the comment, both zero-terminated and stored in this
        // order. If the terminator is missing, h ends at n + 1 and the bounds test below refuses
        // the header.
        for (unsigned bit : {8u, 16u}) {
            if (!(flags & bit)) continue;
            while (h < n && p[h] != 0) ++h;
            ++h;
        }
        if (flags & 2) h += 2;
        if (h >= n) return "gzip: header broken";
        std::vector<unsigned char> out;
        std::size_t used = 0;
        int rc = Inflate(*this, p + h, n - h, std::size_t(-1), &out, &used, true);
        if (rc > 0) return {};
        if (rc < 0) return "gzip: compressed data broken";
        // Only inflating shows where the deflate data ends; the trailer starts right after the
        // bytes used.
        h += used;
        if (n - h < 8) return "gzip: trailer missing";
        if (Le32(p + h) != std::uint32_t(crc32(0, out.data(), uInt(out.size()))) ||
            Le32(p + h + 4) != std::uint32_t(out.size()))
            return "gzip: CRC or size";
        at = h + 8;
        // Members are joined before the nested check, because concatenated gzip members form one
        // content and an inner archive may span them.
        all.insert(all.end(), out.begin(), out.end());
    }
    return Inner(all, depth);
}

std::string Checker::Bzip2(const unsigned char* p, std::size_t n, int depth) {
    std::vector<unsigned char> all;
    std::size_t at = 0;
    while (at < n) {
        bz_stream b{};
        // A failed setup says nothing about the data, so it gives no verdict.
        if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return {};
        b.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(p + at));
        b.avail_in = unsigned(std::min<std::size_t>(n - at, 1u << 30));
        int rc = BZ_OK;
        char buf[65536];
        while (rc == BZ_OK) {
            b.next_out = buf;
            b.avail_out = sizeof buf;
            rc = BZ2_bzDecompress(&b);
            std::size_t got = sizeof buf - b.avail_out;
            if (got && !Spend(got)) {
                BZ2_bzDecompressEnd(&b);
                return {};
            }
            all.insert(all.end(), buf, buf + got);
            // On truncated input libbz2 keeps returning BZ_OK without progress, so this break is
            // what ends the loop; the stream is then reported as broken.
            if (rc == BZ_OK && b.avail_in == 0 && got == 0) break;
        }
        std::size_t used = std::min<std::size_t>(n - at, 1u << 30) - b.avail_in;
        BZ2_bzDecompressEnd(&b);
        if (rc != BZ_STREAM_END) return "bzip2: stream broken";
        at += used;
        // Another stream may follow directly and is read by the next round; otherwise the
        // remainder has to be zeros.
        if (at < n && (n - at < 4 || std::memcmp(p + at, "BZh", 3) != 0)) {
            for (std::size_t i = at; i < n; ++i)
                if (p[i] != 0) return "bzip2: data after the end";
            break;
        }
    }
    return Inner(all, depth);
}

std::string Checker::Xz(const unsigned char* p, std::size_t n, int depth) {
    lzma_stream s = LZMA_STREAM_INIT;
    // A header may ask for any dictionary size; more than a real compressor uses is not
    // allocated, and such a stream gets no verdict here.
    constexpr std::uint64_t kMemoryLimit = 128u << 20;
    if (lzma_stream_decoder(&s, kMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) return {};
    s.next_in = p;
    s.avail_in = n;
    std::vector<unsigned char> all;
    unsigned char buf[65536];
    lzma_ret rc = LZMA_OK;
    lzma_action action = LZMA_RUN;
    while (rc == LZMA_OK) {
        // With LZMA_CONCATENATED the decoder reports LZMA_STREAM_END only after LZMA_FINISH, since
        // until then another stream could follow.
        if (s.avail_in == 0) action = LZMA_FINISH;
        s.next_out = buf;
        s.avail_out = sizeof buf;
        rc = lzma_code(&s, action);
        std::size_t got = sizeof buf - s.avail_out;
        if (got && !Spend(got)) {
            lzma_end(&s);
            return {};
        }
        all.insert(all.end(), buf, buf + got);
    }
    lzma_end(&s);
    // Running into the memory limit or failing to allocate is not a defect of the stream.
    if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR) return {};
    if (rc != LZMA_STREAM_END) return "xz: stream broken";
    return Inner(all, depth);
}

std::string Checker::Tar(const unsigned char* p, std::size_t n, int depth) {
    std::size_t at = 0;
    while (at + 512 <= n) {
        const unsigned char* h = p + at;
        bool zero = true;
        for (int i = 0; i < 512 && zero; ++i) zero = h[i] == 0;
        if (zero) return {};  // the end blocks
        unsigned sum = 0;
        // The checksum is defined with its own eight bytes counted as spaces.
        for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
        unsigned stored = 0;
        for (int i = 148; i < 156 && h[i] >= '0' && h[i] <= '7'; ++i)
            stored = stored * 8 + (h[i] - '0');
        if (sum != stored) return "tar: header checksum";
        std::uint64_t size = 0;
        if (h[124] & 0x80) return {};  // base-256 sizes: not checked here
        for (int i = 124; i < 136 && h[i] >= '0' && h[i] <= '7'; ++i)
            size = size * 8 + (h[i] - '0');
        at += 512;
        // The loop condition guarantees 512 bytes before the step above, so n - at cannot wrap.
        if (size > n - at) return "tar: member cut short";
        const char type = char(h[156]);
        if ((type == '0' || type == 0) && size) {
            if (!Spend(size)) return {};
            // The member lies unpacked in the input, so it is checked in place. Its size is still
            // charged, which bounds the work on nested archives.
            std::string inner = Check(p + at, std::size_t(size), depth + 1);
            if (!inner.empty() || exhausted) return inner;
        }
        // Data is padded to whole 512-byte blocks: a size of 1000 advances by 1511 / 512 * 512 =
        // 1024. Members of other types are skipped the same way.
        at += (size + 511) / 512 * 512;
        if (at > n) return "tar: member cut short";
    }
    // Ending exactly on a block boundary without the zero blocks is accepted; 1 to 511 bytes left
    // over are not.
    return at == n ? std::string() : "tar: cut inside a header";
}

std::string Checker::Check(const unsigned char* p, std::size_t n, int depth) {
    // Content nested too deep is passed over without setting exhausted, so its siblings are still
    // checked.
    if (depth > kMaxDepth || exhausted) return {};
    if (n >= 4 && std::memcmp(p, "PK\x03\x04", 4) == 0) return Zip(p, n, depth);
    if (n >= 3 && p[0] == 0x1F && p[1] == 0x8B && p[2] == 8) return Gzip(p, n, depth);
    if (n >= 10 && std::memcmp(p, "BZh", 3) == 0 && p[3] >= '1' && p[3] <= '9' &&
        std::memcmp(p + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0)
        return Bzip2(p, n, depth);
    // The literal is split because a hex escape would otherwise take the following 7 as one more
    // digit.
    if (n >= 6 && std::memcmp(p,
                              "\xFD"
                              "7zXZ\x00",
                              6) == 0)
        return Xz(p, n, depth);
    if (n >= 263 && std::memcmp(p + 257, "ustar", 5) == 0) return Tar(p, n, depth);
    return {};
}

}  // namespace

// Does nothing when an earlier call already hit a limit. After an empty result, limits->hit shows
// whether the walk was cut short; limits must not be null.
std::string FindBrokenContainer(const unsigned char* data, std::size_t size, CheckLimits* limits) {
    if (!data || size == 0 || limits->hit) return {};
    Checker c{*limits};
    return c.Check(data, size, 0);
}

}  // namespace zimss

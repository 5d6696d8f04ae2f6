// Sealer's Decrypt over valid and hostile sealed texts: the bytes it gives, its status,
// and that it never writes past the caller's buffer nor anything when it fails. The
// sealed texts were made apart from this code (base64 of the bytes xored with the key
// stream of sealcore.h, factors 151 and 89 unless a case says otherwise).
#include "sealer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "sealcore.h"

namespace {

constexpr BYTE kUntouched = 0xAB;

struct Outcome {
    BOOLEAN ok;
    std::int32_t status;
    std::vector<BYTE> buffer;
};

// Decrypt into a buffer of `size` bytes that sits inside a larger one filled with a
// marker, so that a write past `size` shows.
Outcome DecryptInto(const char* text, std::int32_t size) {
    std::vector<BYTE> area(std::size_t(size > 0 ? size : 0) + 64, kUntouched);
    std::int32_t status = -1;
    BOOLEAN ok = Decrypt(text, area.data(), size, &status);
    Outcome o{ok, status, area};
    for (std::size_t i = std::size_t(size > 0 ? size : 0); i < area.size(); ++i)
        EXPECT_EQ(area[i], kUntouched) << "written past the buffer at " << i;
    return o;
}

std::string Hex(const BYTE* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

struct Case {
    const char* name;
    const char* text;
    std::int32_t size;
    bool ok;
    std::int32_t status;
    const char* hex;  // the bytes written on success, the final zero byte included
};

TEST(SealerDecrypt, TableOfTexts) {
    const Case cases[] = {
        {"password", "UNcvPAePToM=", 64, true, 201, "504073737730726400"},
        {"one byte", "YQ==", 8, true, 201, "6100"},
        {"two bytes", "YfU=", 8, true, 201, "616200"},
        {"three bytes", "YfU/", 8, true, 201, "61626300"},
        {"exactly room for the zero byte", "UNcvPAePToM=", 9, true, 201, "504073737730726400"},
        {"no room for the zero byte", "UNcvPAePToM=", 8, false, 202, nullptr},
        {"empty text", "", 1, true, 201, "00"},
        {"line breaks inside", "UNcv\nPAeP\nToM=", 64, true, 201, "504073737730726400"},
        // The line break hides the pads from the size: one byte more than the data,
        // zero before the key stream touches it.
        {"line break after the pads", "UNcvPAePToM=\n", 64, true, 201, "5040737377307264c000"},
        {"three characters", "YQ=", 64, false, 201, nullptr},
        {"three letters", "abc", 64, false, 201, nullptr},
        {"one pad", "=", 64, false, 201, nullptr},
        {"pads only", "====", 64, true, 201, "0000"},
        {"letter and three pads", "A===", 64, true, 201, "0000"},
        {"pad group in the middle", "QQ==QUJD", 64, true, 201, "41d61e0c70bf00"},
        {"pad in third place only", "QU=D", 64, true, 201, "41d75f00"},
        {"nothing of the alphabet", "!!!!", 64, true, 201, "00975c00"},
        {"final group of one character", "QUJDQ", 64, true, 201, "41d51f00"},
        {"high bytes", "//8=", 64, true, 201, "ff6800"},
        // Groups that decode to more than the length allows: refused, nothing written.
        {"two pads after whole groups", "QUJDQUJD==", 64, false, 201, nullptr},
        {"one pad after a whole group", "QUJD=", 64, false, 201, nullptr},
        {"pads after whole groups, small buffer", "QUJDQUJD==", 5, false, 201, nullptr},
        {"buffer of one byte", "YQ==", 1, false, 202, nullptr},
        {"buffer of size zero", "YQ==", 0, false, 201, nullptr},
        {"negative buffer size", "YQ==", -5, false, 201, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = DecryptInto(c.text, c.size);
        EXPECT_EQ(bool(o.ok), c.ok);
        EXPECT_EQ(o.status, c.status);
        if (c.ok) {
            const std::size_t n = std::strlen(c.hex) / 2;
            EXPECT_EQ(Hex(o.buffer.data(), n), c.hex);
            for (std::size_t i = n; i < o.buffer.size(); ++i)
                ASSERT_EQ(o.buffer[i], kUntouched) << "written past the bytes at " << i;
        } else {
            for (std::size_t i = 0; i < o.buffer.size(); ++i)
                ASSERT_EQ(o.buffer[i], kUntouched) << "a failed call wrote at " << i;
        }
    }
}

TEST(SealerDecrypt, NullArgumentsFailWithTheStartedStatus) {
    BYTE out[16];
    std::int32_t status = 0;
    EXPECT_EQ(Decrypt(nullptr, out, sizeof out, &status), 0);
    EXPECT_EQ(status, 201);
    status = 0;
    EXPECT_EQ(Decrypt("YQ==", nullptr, 16, &status), 0);
    EXPECT_EQ(status, 201);
}

TEST(SealerDecrypt, SameTextSameBytesAndEncryptTouchesNothing) {
    BYTE a[16], b[16];
    std::int32_t sa = 0, sb = 0;
    ASSERT_EQ(Decrypt("UNcvPAePToM=", a, sizeof a, &sa), 1);
    ASSERT_EQ(Decrypt("UNcvPAePToM=", b, sizeof b, &sb), 1);
    EXPECT_EQ(std::memcmp(a, b, 9), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a)), "P@ssw0rd");

    BYTE out[8];
    std::memset(out, kUntouched, sizeof out);
    std::int32_t status = 77;
    char text[] = "UNcvPAePToM=";
    EXPECT_EQ(Encrypt(text, out, sizeof out, &status), 0);
    EXPECT_EQ(status, 77);
    EXPECT_EQ(std::string(text), "UNcvPAePToM=");
    for (BYTE byte : out) EXPECT_EQ(byte, kUntouched);
}

// The factors are a setting: a site's own pair unseals texts sealed with it, and a
// value that is not a number fails rather than unsealing with a default.
TEST(SealerDecrypt, FactorsFromTheSettings) {
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, kSealerSettingsKey, kSealerFactor1, 7),
              0);
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, kSealerSettingsKey, kSealerFactor2, 3),
              0);
    BYTE out[16];
    std::int32_t status = 0;
    ASSERT_EQ(Decrypt("UEdvTAefjjM=", out, sizeof out, &status), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "P@ssw0rd");
    ASSERT_EQ(Decrypt("UNcvPAePToM=", out, sizeof out, &status), 1);
    EXPECT_NE(std::string(reinterpret_cast<char*>(out)), "P@ssw0rd");

    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE, kSealerSettingsKey, kSealerFactor2, u"3"), 0);
    std::memset(out, kUntouched, sizeof out);
    EXPECT_EQ(Decrypt("UEdvTAefjjM=", out, sizeof out, &status), 0);
    EXPECT_EQ(status, 201);
    for (BYTE byte : out) EXPECT_EQ(byte, kUntouched);
}

// The work buffer is zero once the plain bytes are out of it.
TEST(SealerDecrypt, WorkBufferWiped) {
    Sealer::ScrambleFactors f;
    std::unique_ptr<Sealer::WipedBuffer> work = Sealer::DecodeAsIf("UNcvPAePToM=", f);
    ASSERT_EQ(work->size(), 9u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(work->data())), "P@ssw0rd");
    work->Wipe();
    for (std::size_t i = 0; i < work->size(); ++i) EXPECT_EQ(work->data()[i], 0);
}

}  // namespace

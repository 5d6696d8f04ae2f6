// Tests of the signed data-file reader with files signed by tvgsign: what
// verifies, what each damage gives, the key-selection modes and malformed keys.
#include "common/signeddata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "testing/temp_root.h"

namespace {

using Bytes = std::vector<BYTE>;
using platform::testing::BinDir;
using platform::testing::ReadFile;
using platform::testing::TestRoot;
using platform::testing::WriteFile;

Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
std::string ToString(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Runs the signing tool through the shell and reports whether it ended with status 0. Leak
// detection is switched off for the child, since a leak report would turn a successful run into a
// failing status. The single quotes keep paths with blanks whole.
bool Tool(const std::string& args) {
    std::string cmd = "ASAN_OPTIONS=detect_leaks=0 '" + BinDir() + "/tvgsign' " + args;
    return std::system(cmd.c_str()) == 0;
}

// Keys made once per test process: A and B (B in text form) and the build's own.
struct Keys {
    // The private keys are kept as file paths, because the tool reads them itself; the public keys
    // are kept as file contents, because the verifier takes them from memory.
    std::string privA, privB, builtin;
    Bytes pubA, pubB;
};

const Keys& TheKeys() {
    // The static initializer runs on the first call only, so the costly key generation happens
    // once and later tests share the result. A failed tool run is reported in the test that
    // happened to call first.
    static const Keys keys = [] {
        Keys k;
        const std::string root = TestRoot();
        k.privA = root + "/a.key";
        k.privB = root + "/b.key";
        k.builtin = BinDir() + "/tvgsign.key";
        EXPECT_TRUE(Tool("genkey --name Test-key-A-for-data-files --private '" + k.privA +
                         "' --public '" + root + "/a.pub'"));
        EXPECT_TRUE(Tool("genkey --name Test-key-B-for-data-files --private '" + k.privB +
                         "' --public '" + root + "/b.pub' --text"));
        k.pubA = ToBytes(ReadFile(root + "/a.pub"));
        k.pubB = ToBytes(ReadFile(root + "/b.pub"));
        return k;
    }();
    return keys;
}

// Signs payload with each private key in turn; returns the signed bytes.
Bytes Sign(const std::string& payload, const std::vector<std::string>& privateKeys) {
    // The counter gives each call its own file, so one test's signed data does not overwrite
    // another's.
    static int n = 0;
    std::string path = WriteFile("sign" + std::to_string(++n) + ".dat", payload);
    for (const auto& key : privateKeys)
        EXPECT_TRUE(Tool("sign --private '" + key + "' '" + path + "'"));
    // The tool signs the file in place, so after the loop it holds the payload followed by one
    // line per key, in the order of the keys.
    return ToBytes(ReadFile(path));
}

// Puts the arguments into the form VerifySignedData takes. An empty key list becomes a null
// pointer, because a non-null list with count 0 is refused as a bad argument. No key lengths are
// passed along.
int Verify(const Bytes& data, bool builtin, std::vector<const void*> keys, bool all,
           DWORD* payload = nullptr) {
    return VerifySignedData(data.data(), DWORD(data.size()), payload, builtin,
                            keys.empty() ? nullptr : keys.data(), DWORD(keys.size()), all);
}

const std::string kPayload = "<UpdateFiles UpdateDate=\"01.02.2024 10:20\"/>\r\n";

TEST(SignedData, FileSignedByTheToolVerifiesAndGivesThePayloadLength) {
    const Keys& k = TheKeys();
    Bytes signed1 = Sign(kPayload, {k.privA});
    // A signature adds one line of exactly 64 bytes; the offsets in the tests below rest on this.
    ASSERT_EQ(signed1.size(), kPayload.size() + 64);
    DWORD payload = 0;
    EXPECT_EQ(Verify(signed1, false, {k.pubA.data()}, false, &payload), SIGNED_DATA_VERIFIED);
    EXPECT_EQ(payload, kPayload.size());

    Bytes byBuiltin = Sign(kPayload, {k.builtin});
    EXPECT_EQ(Verify(byBuiltin, true, {}, false), SIGNED_DATA_VERIFIED);
    // A line made with another key is not a failed signature: for key A there is simply no line,
    // hence the different code.
    EXPECT_EQ(Verify(byBuiltin, false, {k.pubA.data()}, false), SIGNED_DATA_NO_SIGNATURE);

    Bytes byB = Sign(kPayload, {k.privB});  // B's public key is in text form
    EXPECT_EQ(Verify(byB, false, {k.pubB.data()}, false), SIGNED_DATA_VERIFIED);

    // The same bytes are verified once more from disk, where the file function has to read them
    // itself.
    std::string path = WriteFile("whole.dat", ToString(signed1));
    std::u16string wide = platform::FromHostPath(path);
    const void* keys[] = {k.pubA.data()};
    EXPECT_EQ(VerifySignedFile(wide.c_str(), false, keys, 1, false), SIGNED_DATA_VERIFIED);
}

TEST(SignedData, DamageGivesItsCode) {
    const Keys& k = TheKeys();
    const Bytes good = Sign(kPayload, {k.privA});
    struct Case {
        const char* what;
        Bytes data;
        int code;
        bool payloadWritten;
    };
    Bytes payloadByte = good, signatureChar = good, truncated = good, appended = good;
    payloadByte[3] ^= 0x01;
    // The index falls on character 30 of the 64-byte line, past its first four bytes. If a 'K'
    // already stands there, 'x' is taken instead, so the character is sure to change.
    signatureChar[kPayload.size() + 30] =
        signatureChar[kPayload.size() + 30] == 'K' ? 'x' : 'K';  // another alphabet character
    // Losing the last byte or gaining one behind it moves the line away from the exact end of the
    // data, so it is no longer found as a signature.
    truncated.pop_back();
    appended.push_back('\n');
    const Case cases[] = {
        {"one changed payload byte", payloadByte, SIGNED_DATA_BAD_SIGNATURE, true},
        {"one changed signature character", signatureChar, SIGNED_DATA_BAD_SIGNATURE, true},
        {"no signature", ToBytes(kPayload), SIGNED_DATA_NO_SIGNATURE, false},
        {"truncated signature", truncated, SIGNED_DATA_NO_SIGNATURE, false},
        {"text after the signature", appended, SIGNED_DATA_NO_SIGNATURE, false},
        {"only a line, no payload", Bytes(good.end() - 64, good.end()), SIGNED_DATA_NO_SIGNATURE,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The marker shows whether the length was written. It is written as soon as a line is
        // found, even if the signature then fails, so a filled-in length does not mean that the
        // data verified.
        DWORD payload = 0xDEAD;
        EXPECT_EQ(Verify(c.data, false, {k.pubA.data()}, false, &payload), c.code);
        EXPECT_EQ(payload, c.payloadWritten ? DWORD(kPayload.size()) : 0xDEADu);
    }
}

// A signature verifies a payload through the digest of one line: any bit of the
// payload's SHA-1 that does not reach it lets a second payload that agrees on the
// other bits carry the first one's signature.
TEST(SignedData, LineDigestBindsEveryBitOfThePayloadDigest) {
    // The terminator of the literal is not part of the name, hence sizeof name - 1 in the calls.
    const BYTE name[] = "Test-key-A-for-data-files";
    BYTE v[SignedData::kNumberBytes] = {};
    v[0] = 7;
    DWORD base[5] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210, 0x0F1E2D3C};
    BYTE expected[20];
    SignedData::LineDigest(base, name, sizeof name - 1, v, expected);
    // Flips each of the 5 * 32 = 160 digest bits on its own. The name and v stay fixed, so only
    // the flipped bit can change the result.
    for (int word = 0; word < 5; ++word) {
        for (int bit = 0; bit < 32; ++bit) {
            DWORD changed[5];
            std::memcpy(changed, base, sizeof changed);
            changed[word] ^= DWORD(1) << bit;
            BYTE out[20];
            SignedData::LineDigest(changed, name, sizeof name - 1, v, out);
            // e is the first 9 bytes: that is what a forger has to match.
            EXPECT_NE(0, std::memcmp(out, expected, SignedData::kEBytes))
                << "word " << word << " bit " << bit;
        }
    }
}

TEST(SignedData, EveryKeyOrAnyKey) {
    const Keys& k = TheKeys();
    // The lines stand in signing order, the built-in key's first and B's last, which is what the
    // broken copy below relies on.
    const Bytes all3 = Sign(kPayload, {k.builtin, k.privA, k.privB});
    const Bytes two = Sign(kPayload, {k.privA, k.privB});
    Bytes brokenB = all3;  // B's line is the last one
    // Ten bytes from the end is position 54 of B's 64-byte line, so the other two lines stay
    // whole.
    brokenB[brokenB.size() - 10] = brokenB[brokenB.size() - 10] == 'K' ? 'x' : 'K';
    const void* a = k.pubA.data();
    const void* b = k.pubB.data();
    struct Case {
        const char* what;
        const Bytes* data;
        bool all;
        int code;
    };
    // With every key asked for, one missing or broken line decides the result, and the code tells
    // which it was. With any key, a single good line is enough whatever happened to the others.
    const Case cases[] = {
        {"three lines, every key", &all3, true, SIGNED_DATA_VERIFIED},
        {"three lines, any key", &all3, false, SIGNED_DATA_VERIFIED},
        {"built-in line missing, every key", &two, true, SIGNED_DATA_NO_SIGNATURE},
        {"built-in line missing, any key", &two, false, SIGNED_DATA_VERIFIED},
        {"one line broken, every key", &brokenB, true, SIGNED_DATA_BAD_SIGNATURE},
        {"one line broken, any key", &brokenB, false, SIGNED_DATA_VERIFIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Verify(*c.data, true, {a, b}, c.all), c.code);
    }
    // Only B checked, and its line is broken: a line was found but failed.
    EXPECT_EQ(Verify(brokenB, false, {b}, false), SIGNED_DATA_BAD_SIGNATURE);
    // A null key: never reached once A verified in the any-key mode.
    EXPECT_EQ(Verify(two, false, {a, nullptr}, false), SIGNED_DATA_VERIFIED);
    // With every key asked for, the check goes on past A and meets the null entry.
    EXPECT_EQ(Verify(two, false, {a, nullptr}, true), SIGNED_DATA_BAD_ARGUMENTS);
}

TEST(SignedData, OnlyTheLastTwentyLinesCount) {
    const Keys& k = TheKeys();
    Bytes line(64, 'z');  // line-shaped, made with no known key
    // Carriage return, line feed, semicolon and blank open a signature line; the two 0xAD bytes
    // set below close it.
    const BYTE head[4] = {0x0D, 0x0A, 0x3B, 0x20};
    std::memcpy(line.data(), head, 4);
    line[62] = line[63] = 0xAD;
    Bytes data = ToBytes(kPayload);
    for (int i = 0; i < 21; ++i) data.insert(data.end(), line.begin(), line.end());
    DWORD payload = 0;
    EXPECT_EQ(Verify(data, false, {k.pubA.data()}, false, &payload), SIGNED_DATA_NO_SIGNATURE);
    // Of the 21 lines the last 20 are taken as signatures. The first one stays part of the
    // payload, which therefore grows by 64 bytes. The length is written although no line belongs
    // to the key, because lines were found.
    EXPECT_EQ(payload, kPayload.size() + 64);
}

// Builds a well-formed key in memory without the tool. Its numbers are small fixed values that
// signed nothing, so a key accepted by the reader can at best end in SIGNED_DATA_NO_SIGNATURE.
Bytes KeyWithName(const std::string& name, std::int32_t version = 1) {
    BYTE numbers[3][SignedData::kNumberBytes] = {{1}, {2}, {3}};
    return SignedData::MakeKeyBlob(name, numbers, 3, version);
}

TEST(SignedData, MalformedKeys) {
    const Bytes data = Sign(kPayload, {TheKeys().privA});
    Bytes badChecksum = KeyWithName(std::string(30, 'n'));
    // One flipped bit in the first byte is enough for the key to be refused.
    badChecksum[0] ^= 1;
    Bytes tooLong = KeyWithName(std::string(30, 'n'));
    // The length is stored low byte first: 0x8D + 0x01 * 256 = 141 + 256 = 397, one above the
    // limit.
    tooLong[4] = 0x8D;  // total length 397
    tooLong[5] = 0x01;
    Bytes hugeText = {'0', '0', '0', '1'};
    // 530 characters of six bits are 3180 bits, or 397 whole bytes; the four leading digits are
    // not part of that count.
    hugeText.insert(hugeText.end(), 530, 'K');  // decodes to 397 bytes
    hugeText.push_back(0);
    struct Case {
        const char* what;
        Bytes key;
        int code;
    };
    // Names of 23 and 128 bytes are accepted, which shows in the result: the key is read and only
    // its line is missing. A wrong version has its own code, apart from the other defects.
    const Case cases[] = {
        {"22-byte name", KeyWithName(std::string(22, 'n')), SIGNED_DATA_BAD_KEY},
        {"checksum", badChecksum, SIGNED_DATA_BAD_KEY},
        {"total length above 396", tooLong, SIGNED_DATA_BAD_KEY},
        {"version 2", KeyWithName(std::string(30, 'n'), 2), SIGNED_DATA_KEY_VERSION},
        {"text form over 396 bytes", hugeText, SIGNED_DATA_BAD_KEY},
        {"23-byte name, no line", KeyWithName(std::string(23, 'n')), SIGNED_DATA_NO_SIGNATURE},
        {"128-byte name, no line", KeyWithName(std::string(128, 'n')), SIGNED_DATA_NO_SIGNATURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Verify(data, false, {c.key.data()}, false), c.code);
    }
}

TEST(SignedData, BadArguments) {
    const Keys& k = TheKeys();
    const Bytes data = Sign(kPayload, {k.privA});
    const void* keys[] = {k.pubA.data()};
    // Three calls that cannot be carried out: no data, no key of either kind, and a key list with
    // count 0. The last is refused even though the built-in key is asked for.
    EXPECT_EQ(VerifySignedData(data.data(), 0, nullptr, true, nullptr, 0, false),
              SIGNED_DATA_BAD_ARGUMENTS);
    EXPECT_EQ(VerifySignedData(data.data(), DWORD(data.size()), nullptr, false, nullptr, 0, false),
              SIGNED_DATA_BAD_ARGUMENTS);
    EXPECT_EQ(VerifySignedData(data.data(), DWORD(data.size()), nullptr, true, keys, 0, false),
              SIGNED_DATA_BAD_ARGUMENTS);
}

// Plays a process that has run out of memory.
void* FailingAlloc(std::size_t) {
    return nullptr;
}
void PlainFree(void* p) {
    std::free(p);
}

TEST(SignedData, FileCodes) {
    const Keys& k = TheKeys();
    const void* keys[] = {k.pubA.data()};
    auto verifyFile = [&](const std::string& hostPath) {
        std::u16string wide = platform::FromHostPath(hostPath);
        return VerifySignedFile(wide.c_str(), false, keys, 1, false);
    };
    EXPECT_EQ(verifyFile(TestRoot() + "/missing.dat"), SIGNED_DATA_FILE_NOT_FOUND);
    // An empty file gives the same code as a data length of 0 in a direct call.
    EXPECT_EQ(verifyFile(WriteFile("empty.dat", "")), SIGNED_DATA_BAD_ARGUMENTS);

    // The file is signed and written before the allocator is swapped, so that only the
    // verification meets the failing one.
    std::string good = WriteFile("good.dat", ToString(Sign(kPayload, {k.privA})));
    SetSignedDataAllocator(FailingAlloc, PlainFree);
    int noFileMemory = verifyFile(good);
    const Bytes data = ToBytes(ReadFile(good));
    // With the data already in memory no file buffer is needed, so the failure comes at the next
    // allocation, the work area, and has a different code.
    int noWorkArea = Verify(data, false, {k.pubA.data()}, false);
    // The allocator is shared by the whole process, so it must be put back before anything else
    // verifies. Two nulls restore the default, as the last check shows.
    SetSignedDataAllocator(nullptr, nullptr);
    EXPECT_EQ(noFileMemory, SIGNED_DATA_NO_FILE_MEMORY);
    EXPECT_EQ(noWorkArea, SIGNED_DATA_NO_MEMORY);
    EXPECT_EQ(verifyFile(good), SIGNED_DATA_VERIFIED);
}

TEST(SignedData, AlphabetRoundTripsAndStopsAtForeignCharacters) {
    BYTE in[27];
    // The factor 37 is odd, so the 27 bytes all differ and a swapped or lost byte would show.
    for (int i = 0; i < 27; ++i) in[i] = BYTE(i * 37 + 11);
    char text[36];
    // 27 bytes are 216 bits, which fill 36 characters of six bits with none left over.
    ASSERT_EQ(SignedData::EncodedLength(27), 36u);
    SignedData::Encode(in, 27, text);
    BYTE out[27] = {};
    EXPECT_EQ(SignedData::Decode(text, 36, out, sizeof out), 27u);
    EXPECT_EQ(std::memcmp(in, out, 27), 0);
    text[8] = '\xAD';  // outside the alphabet: decoding ends there (8 chars -> 6 bytes)
    EXPECT_EQ(SignedData::Decode(text, 36, out, sizeof out), 6u);
    // The foreign character is still in place and only 6 bytes could come out, yet 26 is refused.
    // The room is measured against the full text, 36 characters for 27 bytes, before decoding
    // starts.
    EXPECT_EQ(SignedData::Decode(text, 36, out, 26), 0u);  // output area too small
}

}  // namespace

// The console document stream: header forms, server entries byte for byte, and
// entries that a damaged or hostile file holds.
#include "console/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/comobj.h"

namespace {

using namespace console;
using Bytes = std::vector<BYTE>;

// Builds streams by hand, byte by byte, and compares them with what the document functions read
// and write, so the file layout is fixed independently of the code under test. StreamOf and
// BytesOf convert between byte lists and streams, while Put32 and Marker supply the pieces of the
// layout. The tests cover the header forms with the position left behind, a round trip of two
// server entries, and entries that must be refused.
platform::ComPtr<IStream> StreamOf(const Bytes& bytes) {
    platform::ComPtr<IStream> s;
    EXPECT_EQ(platform::CreateMemoryStream(bytes.data(), bytes.size(), s.put()), S_OK);
    return s;
}
Bytes BytesOf(IStream* s) {
    Bytes out;
    EXPECT_TRUE(platform::MemoryStreamBytes(s, &out));
    return out;
}
// Least significant byte first: 20 becomes 14 00 00 00 in hexadecimal.
void Put32(Bytes& b, DWORD v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
// Eight bytes, counting the closing zero; the positions expected below build on that length.
Bytes Marker() {
    return Bytes{'V', 'e', 'r', 's', 'i', 'o', 'n', 0};
}
// A seek of zero from the current place moves nothing and reports the offset.
ULONGLONG Position(IStream* s) {
    ULARGE_INTEGER at{};
    s->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &at);
    return at.QuadPart;
}

TEST(DocumentHeader, Forms) {
    struct Case {
        const char* what;
        Bytes bytes;
        DWORD version, count;
        ULONGLONG position;
    };
    Bytes v4 = Marker(), v5 = Marker(), cutVersion = Marker(), cutCount = Marker();
    Put32(v4, 4);
    Put32(v4, 2);
    Put32(v5, 5);
    Put32(v5, 2);
    cutVersion.push_back(4);
    Put32(cutCount, 4);
    cutCount.push_back(1);
    Bytes old;
    Put32(old, 3);
    // Positions follow from the sizes: 8 for the marker plus 4 for the version plus 4 for the
    // count make 16. Version 5 stops at 12 with its count unread, and the cut forms end after the
    // single leftover byte, at 8 + 1 = 9 and 12 + 1 = 13.
    const Case cases[] = {
        {"version 4", v4, 4, 2, 16},
        {"a later version: no count read", v5, 5, 0, 12},
        {"version cut short", cutVersion, kNoVersion, 0, 9},
        {"count cut short", cutCount, 4, 0, 13},
        {"no marker: the old layout, count first", old, 0, 3, 4},
        {"empty", {}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = StreamOf(c.bytes);
        // Starting from 77 shows that both outputs are written in every form, even for an empty
        // stream.
        DWORD version = 77, count = 77;
        ASSERT_EQ(ReadDocumentHeader(s.get(), &version, &count), S_OK);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(Position(s.get()), c.position);
    }
}

TEST(DocumentEntries, WrittenAndReadBackByteForByte) {
    platform::ComPtr<IStream> s;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.put()), S_OK);
    ASSERT_EQ(WriteDocumentHeader(s.get(), 2), S_OK);
    ASSERT_TRUE(WriteServerEntry(s.get(), {u"localhost", true, 2}));
    ASSERT_TRUE(WriteServerEntry(s.get(), {u"", false, 1}));
    Bytes expected = Marker();
    Put32(expected, 4);
    Put32(expected, 2);
    // Nine letters and the NUL are ten UTF-16 units, so 20 bytes.
    Put32(expected, 20);  // "localhost" and its NUL, in bytes
    // Each ASCII letter becomes its own byte followed by a zero high byte.
    for (char c : std::string("localhost")) expected.push_back(BYTE(c)), expected.push_back(0);
    expected.push_back(0);
    expected.push_back(0);
    expected.push_back(1);
    Put32(expected, 2);
    // An empty name is a bare zero count: no NUL follows, and the connect byte comes next.
    Put32(expected, 0);  // no name
    expected.push_back(0);
    Put32(expected, 1);
    EXPECT_EQ(BytesOf(s.get()), expected);

    // Reading starts from the hand-made bytes, not from the written stream, so a matching mistake
    // in writer and reader cannot hide.
    auto in = StreamOf(expected);
    DWORD version = 0, count = 0;
    ASSERT_EQ(ReadDocumentHeader(in.get(), &version, &count), S_OK);
    ASSERT_EQ(count, 2u);
    ServerEntry a, b;
    ASSERT_TRUE(ReadServerEntry(in.get(), version, &a));
    ASSERT_TRUE(ReadServerEntry(in.get(), version, &b));
    EXPECT_EQ(a.name, u"localhost");
    EXPECT_TRUE(a.connectAtStart);
    EXPECT_EQ(a.productKind, 2u);
    EXPECT_EQ(b.name, u"");
    EXPECT_FALSE(b.connectAtStart);
    EXPECT_EQ(b.productKind, 1u);
    // Both entries are used up, so a third read meets the end of the stream and has to fail.
    ServerEntry none;
    EXPECT_FALSE(ReadServerEntry(in.get(), version, &none));  // the count said more
}

TEST(DocumentEntries, OnlyVersionFourAndEntriesThatHoldUp) {
    // The claimed byte count is separate from the text, so a case can lie about its length;
    // withTail adds the connect byte and the product kind.
    auto entry = [](DWORD bytes, const std::u16string& text, bool withTail) {
        Bytes b;
        Put32(b, bytes);
        for (char16_t c : text) b.push_back(c & 0xFF), b.push_back(c >> 8);
        if (withTail) {
            b.push_back(1);
            Put32(b, 2);
        }
        return b;
    };
    ServerEntry e;
    // Three letters and the NUL take 4 * 2 = 8 bytes, the honest count that the bad cases depart
    // from.
    auto good = entry(8, std::u16string(u"abc") + u'\0', true);
    EXPECT_TRUE(ReadServerEntry(StreamOf(good).get(), 4, &e));
    EXPECT_EQ(e.name, u"abc");
    for (DWORD v : {0u, 3u, 5u}) EXPECT_FALSE(ReadServerEntry(StreamOf(good).get(), v, &e)) << v;
    struct Case {
        const char* what;
        Bytes bytes;
    } bad[] = {
        {"odd byte count", entry(7, std::u16string(u"abc") + u'\0', true)},
        {"no terminating NUL", entry(6, u"abc", true)},
        {"NUL inside", entry(8, std::u16string(u"a\0c\0", 4), true)},
        {"count beyond the bound", entry(kMaxServerNameBytes + 2, u"", true)},
        {"count beyond the data", entry(1000, u"abc", false)},
        {"connect byte and kind missing", entry(8, std::u16string(u"abc") + u'\0', false)},
    };
    for (const auto& c : bad) {
        // Filled beforehand to show that a refused entry leaves the caller's name as it was.
        ServerEntry kept{u"kept", true, 9};
        EXPECT_FALSE(ReadServerEntry(StreamOf(c.bytes).get(), 4, &kept)) << c.what;
        EXPECT_EQ(kept.name, u"kept") << c.what;
    }
}

}  // namespace

/*
 * Checks that parsing a mail message and writing it back loses nothing, and that edits touch only
 * the field they name. Each test parses a literal text, reads or changes fields, and compares the
 * serialized result byte for byte. Malformed headers, mixed line ends and missing bodies therefore
 * count as input to be kept, not repaired.
 */
#include "rawmessage.h"

#include <gtest/gtest.h>

namespace {

using platform::mail::RawMessage;

TEST(RawMessage, WritesBackTheSameBytesWhateverTheShape) {
    const char* cases[] = {
        "",
        "Subject: a\r\n\r\nbody\r\n",
        "Subject: a\n\nlf body\n",
        "Subject: folded\r\n\tsecond\r\nTo: x\r\n\r\n\r\n\r\n",
        "no colon line\r\nX: y\r\n\r\nbody",
        "X: no line end at all",
        "\r\nbody only\r\n",
        " leading continuation\r\nA: b\r\n\r\n",
        "Mixed: a\r\nB: c\n\r\nbody\r\n",
        "Bad Name: x\r\nG\x01od: y\r\n\r\n",
    };
    for (const char* c : cases) EXPECT_EQ(RawMessage::Parse(c).Serialize(), c) << c;
}

TEST(RawMessage, ReadsAFieldByNameWithoutCase) {
    // The first of two equal names wins. Blanks after the colon are dropped, but the fold inside
    // the value stays as written.
    auto m = RawMessage::Parse("From: a\r\nSUBJECT:  Hello\r\n world\r\nSubject: second\r\n\r\nx");
    ASSERT_TRUE(m.RawValue("subject"));
    EXPECT_EQ(*m.RawValue("subject"), "Hello\r\n world");
    EXPECT_FALSE(m.RawValue("cc"));
    EXPECT_EQ(m.Body(), "x");
}

TEST(RawMessage, ReplacingAFieldKeepsEveryOtherByte) {
    auto m = RawMessage::Parse(
        "From: a\r\nSubject: old\r\n folded\r\nSubject: dup\r\nTo: b\r\n\r\nbody\r\n");
    // The new field takes the place of the first match and the later duplicate goes. Its bare LF
    // becomes CR LF, the line end of this message.
    m.SetField("Subject", "Subject: new\n one");
    EXPECT_EQ(m.Serialize(), "From: a\r\nSubject: new\r\n one\r\nTo: b\r\n\r\nbody\r\n");

    auto lf = RawMessage::Parse("A: 1\n\nbody\n");
    EXPECT_EQ(lf.LineEnd(), "\n");
    lf.SetField("Subject", "Subject: added");
    EXPECT_EQ(lf.Serialize(), "A: 1\nSubject: added\n\nbody\n");

    // With no line end to copy, CR LF is used, and the unfinished line is ended before the field
    // is added.
    auto bare = RawMessage::Parse("A: 1");
    bare.SetField("Subject", "Subject: s");
    EXPECT_EQ(bare.Serialize(), "A: 1\r\nSubject: s\r\n");

    // A text of bare LFs that ends in a lone CR: a line end after the CR would make
    // it the empty line, and the new field the body.
    auto cr = RawMessage::Parse("A: 1\nB: 2\n\r");
    cr.SetField("Subject", "Subject: s");
    EXPECT_EQ(cr.Serialize(), "A: 1\nB: 2\nSubject: s\n\r");
    auto again = RawMessage::Parse(cr.Serialize());
    EXPECT_EQ(again.RawValue("Subject"), "s");
    EXPECT_EQ(again.Body(), "");

    auto removed = RawMessage::Parse("A: 1\r\nX-Tag: a\r\nX-TAG: b\r\n\r\n");
    removed.RemoveField("x-tag");
    EXPECT_EQ(removed.Serialize(), "A: 1\r\n\r\n");
}

TEST(RawMessage, FieldNamesAreVisibleAsciiWithoutColon) {
    EXPECT_TRUE(RawMessage::ValidName("X-Spam-Level"));
    // The last entry is two bytes above the ASCII range.
    for (const char* bad : {"", "a b", "a:b", "a\x7f", "\xd0\xb0"})
        EXPECT_FALSE(RawMessage::ValidName(bad)) << bad;
}

}  // namespace

// The report text file and its reader: encodings, the buffer's flushing, copying a
// UTF-16 file into another encoding, exclusive creation, and a failed write that
// is kept for Close instead of being lost.
#include "textfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/paths.h"
#include "platform/text.h"

namespace {

using reporters::CTextFile;
using reporters::CTextFileReader;
namespace fs = std::filesystem;

// SetUp creates the common folder but does not empty it, and Create refuses an existing file. Each
// test therefore needs file names that no other test uses.
class ReporterTextFile : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(platform::ToHostPath(u"C:\\tf")); }
    static std::u16string Path(const char16_t* name) { return std::u16string(u"C:\\tf\\") + name; }
    // Reads in binary mode, so that line ends and encoding marks are compared exactly as they were
    // written.
    static std::string Bytes(const std::u16string& path) {
        std::ifstream in(platform::ToHostPath(path), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void Put(const std::u16string& path, const std::string& bytes) {
        std::ofstream(platform::ToHostPath(path), std::ios::binary) << bytes;
    }
    // Gives the characters as they lie in memory, two bytes each, which is also how the writer
    // stores UTF-16 without conversion.
    static std::string Utf16(const std::u16string& s) {
        return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
    }
};

TEST_F(ReporterTextFile, Utf8WithMark) {
    CTextFile f;
    ASSERT_EQ(f.Create(Path(u"a.htm").c_str()), S_OK);
    f.SetEncoding(reporters::kEncodingUtf8);
    // The mark is collected as the character U+FEFF and converted with the text, so in UTF-8 it
    // comes out as EF BB BF. Marker 0, further down, adds CR LF.
    f.WriteMarker(1);
    f.Write(u"abc");
    f.WriteMarker(0);
    f.Write(u"ё");
    EXPECT_EQ(f.Close(), S_OK);
    EXPECT_EQ(Bytes(Path(u"a.htm")),
              "\xEF\xBB\xBF"
              "abc\r\n\xD1\x91");
    EXPECT_EQ(f.Close(), S_OK);  // a second Close
    // Close puts the encoding back to UTF-16, so a reused object needs SetEncoding again.
    EXPECT_EQ(f.GetEncoding(), DWORD(reporters::kEncodingUtf16));
}

TEST_F(ReporterTextFile, EncodingsOfTheWriter) {
    struct Case {
        DWORD encoding;
        std::string bytes;
    };
    // In UTF-7 the letter Ж, U+0416, has the bits 000001 000001 0110, filled up with two zeros to
    // the base64 digits B, B and Y. The minus sign is needed because the following a is itself a
    // base64 digit.
    const Case cases[] = {
        {reporters::kEncodingUtf16, Utf16(u"Жa")},
        {reporters::kEncodingUtf8,
         "\xD0\x96"
         "a"},
        {reporters::kEncodingAnsi,
         "\xC6"
         "a"},  // Windows-1251
        {reporters::kEncodingUtf7, "+BBY-a"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::u16string path = Path(u"enc") + platform::ToUtf16(std::to_string(++n));
        CTextFile f;
        ASSERT_EQ(f.Create(path.c_str()), S_OK);
        f.SetEncoding(c.encoding);
        f.Write(u"Жa");
        EXPECT_EQ(f.Close(), S_OK);
        EXPECT_EQ(Bytes(path), c.bytes) << c.encoding;
    }
    // An unknown encoding keeps the text and fails the flush.
    CTextFile f;
    ASSERT_EQ(f.Create(Path(u"enc9").c_str()), S_OK);
    // Flush checks the encoding before it touches the buffer and records no failure, so choosing a
    // known encoding afterwards still saves the text.
    f.SetEncoding(9);
    f.Write(u"x");
    EXPECT_EQ(f.Flush(), E_FAIL);
    f.SetEncoding(reporters::kEncodingUtf8);
    EXPECT_EQ(f.Flush(), S_OK);
    EXPECT_EQ(f.Close(), S_OK);
    EXPECT_EQ(Bytes(Path(u"enc9")), "x");
}

TEST_F(ReporterTextFile, CreateNeverOverwrites) {
    Put(Path(u"old.htm"), "kept");
    CTextFile f;
    HRESULT hr = f.Create(Path(u"old.htm").c_str());
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(Bytes(Path(u"old.htm")), "kept");
    // Writing to a closed file does nothing.
    f.Write(u"lost");
    EXPECT_EQ(f.Flush(), E_FAIL);
    ASSERT_EQ(f.OpenExisting(Path(u"old.htm").c_str()), S_OK);
    EXPECT_EQ(f.Create(Path(u"new.htm").c_str()), E_FAIL);  // already open
    EXPECT_EQ(f.Seek(2), E_INVALIDARG);
    // 0 moves to the end. An existing file is opened at its beginning, so without this the plus
    // sign would replace the k.
    EXPECT_EQ(f.Seek(0), S_OK);
    f.SetEncoding(reporters::kEncodingUtf8);
    f.Write(u"+");
    EXPECT_EQ(f.Close(), S_OK);
    EXPECT_EQ(Bytes(Path(u"old.htm")), "kept+");
    CTextFile g;
    EXPECT_EQ(g.OpenExisting(Path(u"missing.htm").c_str()), E_FAIL);
}

TEST_F(ReporterTextFile, LargeWritesAreFlushedInBlocks) {
    CTextFile f;
    ASSERT_EQ(f.Create(Path(u"big").c_str()), S_OK);
    // 6,000 characters are 12,000 bytes in memory, above the flush threshold, while the ten bytes
    // of the second text stay below it. GetSize sees only what has reached the file.
    const std::u16string text(6000, u'x');
    f.Write(text.c_str());
    DWORD size = 0;
    ASSERT_EQ(f.GetSize(&size), S_OK);
    EXPECT_EQ(size, 12000u);  // flushed inside the call
    f.Write(u"small");
    ASSERT_EQ(f.GetSize(&size), S_OK);
    EXPECT_EQ(size, 12000u);  // collected
    EXPECT_EQ(f.Close(), S_OK);
    EXPECT_EQ(Bytes(Path(u"big")).size(), 12010u);
}

// A write that fails while the text is collected is reported by Close.
TEST_F(ReporterTextFile, FailedFlushReachesClose) {
    CTextFile f;
    // This opens the Linux device /dev/full, which accepts the opening and fails each write for
    // lack of space.
    ASSERT_EQ(f.OpenExisting(u"\\\\?\\host\\dev\\full"), S_OK);
    f.SetEncoding(reporters::kEncodingUtf8);
    f.Write(std::u16string(6000, u'x').c_str());  // flushes, and fails, inside
    // After the first failure nothing more is sent to the file; this text is dropped when Close
    // flushes it.
    f.Write(u"more");
    const HRESULT hr = f.Close();
    EXPECT_TRUE(FAILED(hr));
    // The caller gets the system's own error and not a plain E_FAIL.
    EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_WIN32);
    // The object is usable again afterwards.
    ASSERT_EQ(f.Create(Path(u"after").c_str()), S_OK);
    f.Write(u"ok");
    EXPECT_EQ(f.Close(), S_OK);
}

TEST_F(ReporterTextFile, AppendCopiesUtf16IntoTheWritersEncoding) {
    // More than one copy block, a character pair across the block boundary, an odd
    // last byte.
    std::u16string text(5119, u'a');
    text += u"\U0001F600";  // its two halves at characters 5119 and 5120
    text += u"ёжик";
    Put(Path(u"frag"), Utf16(text) + "\x41");
    CTextFile f;
    ASSERT_EQ(f.Create(Path(u"page.htm").c_str()), S_OK);
    f.SetEncoding(reporters::kEncodingUtf8);
    f.Write(u"<");
    // AppendFile flushes the collected text first, which keeps the opening bracket ahead of the
    // copied text.
    EXPECT_EQ(f.AppendFile(Path(u"frag").c_str()), S_OK);
    f.Write(u">");
    // A missing source leaves the writer open and its text intact.
    EXPECT_EQ(f.AppendFile(Path(u"none").c_str()), E_FAIL);
    EXPECT_EQ(f.Close(), S_OK);
    EXPECT_EQ(Bytes(Path(u"page.htm")), "<" + platform::ToUtf8(text) + ">");

    CTextFile same;
    ASSERT_EQ(same.Create(Path(u"copy16").c_str()), S_OK);
    // Without conversion the odd last byte is dropped all the same.
    EXPECT_EQ(same.AppendFile(Path(u"frag").c_str()), S_OK);
    EXPECT_EQ(same.Close(), S_OK);
    EXPECT_EQ(Bytes(Path(u"copy16")), Utf16(text));
}

TEST_F(ReporterTextFile, ReaderInEachEncoding) {
    // Five bytes hold two whole characters; the fifth byte is left out.
    Put(Path(u"odd16"), Utf16(u"ab") + "c");
    CTextFileReader r;
    ASSERT_EQ(r.Open(Path(u"odd16").c_str()), S_OK);
    EXPECT_EQ(r.Open(Path(u"odd16").c_str()), E_FAIL);
    std::u16string text;
    DWORD added = 0;
    EXPECT_EQ(r.ReadChunk(&text, &added), S_OK);
    EXPECT_EQ(text, u"ab");
    EXPECT_EQ(added, 2u);
    r.Close();

    Put(Path(u"utf8"), std::string(6000, 'y') + "\xD0\x96");
    CTextFileReader u;
    // Opening does not touch the reader's encoding, so it may be set beforehand.
    u.SetEncoding(reporters::kEncodingUtf8);
    ASSERT_EQ(u.Open(Path(u"utf8").c_str()), S_OK);
    DWORD size = 0;
    EXPECT_EQ(u.GetSize(&size), S_OK);
    EXPECT_EQ(size, 6002u);
    // Must start as null, because ReadAll frees the string it finds here before storing the new
    // one.
    BSTR all = nullptr;
    EXPECT_EQ(u.ReadAll(&all), S_OK);
    EXPECT_EQ(std::u16string(all, SysStringLen(all)), std::u16string(6000, u'y') + u"Ж");
    SysFreeString(all);
    EXPECT_TRUE(u.EndReached());
    u.Close();

    CTextFileReader none;
    char buffer[4];
    EXPECT_EQ(none.Read(buffer, 4, nullptr), E_FAIL);
    EXPECT_EQ(none.Open(Path(u"missing").c_str()), E_FAIL);
    ASSERT_EQ(none.Open(Path(u"utf8").c_str()), S_OK);
    EXPECT_EQ(none.Read(nullptr, 4, nullptr), E_INVALIDARG);
    // A request for zero bytes is refused, since its empty result would look like the end of the
    // file.
    EXPECT_EQ(none.Read(buffer, 0, nullptr), E_INVALIDARG);
}

}  // namespace

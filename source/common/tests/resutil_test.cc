// The resource, string-table, computer-name and encoding helpers, against resources
// embedded in this test program (tests/data/resutil_test.res).
#include "common/resutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/fwexception.h"
#include "platform/module.h"
#include "platform/registry.h"

namespace {

HMODULE Self() {
    return platform::ThisModule();
}

// The length comes from Count, so zero bytes inside the buffer survive and can be compared.
std::string AsString(const CByteBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.Data()), b.Count());
}

// One five-byte resource goes through three loaders: raw bytes, bytes with a zero added, and
// 16-bit characters with a zero added. The size given back leaves out the added zero, while the
// buffer's Count includes it.
TEST(ResUtilResources, DataTextAndWideText) {
    CByteBuffer bytes;
    DWORD size = 0;
    ASSERT_EQ(LoadResourceData(Self(), RT_HTML, MAKEINTRESOURCEW(217), &bytes, &size, 0), S_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(AsString(bytes), "abcde");

    ASSERT_EQ(LoadResourceText(Self(), RT_HTML, MAKEINTRESOURCEW(217), &bytes, &size, 0), S_OK);
    EXPECT_EQ(size, 5u);
    ASSERT_EQ(bytes.Count(), 6u);
    EXPECT_EQ(bytes.Data()[5], 0);

    // Five bytes: two characters, the odd byte dropped, and a zero character.
    CWideBuffer wide;
    ASSERT_EQ(LoadResourceTextW(Self(), RT_HTML, MAKEINTRESOURCEW(217), &wide, &size, 0), S_OK);
    EXPECT_EQ(size, 2u);
    ASSERT_EQ(wide.Count(), 3u);
    // The pairs are little-endian: 'a' is 0x61 and 'b' is 0x62, so the first character is 0x6261.
    EXPECT_EQ(wide.Data()[0], WCHAR('a' | ('b' << 8)));
    EXPECT_EQ(wide.Data()[2], 0);

    // The neutral search finds the Russian resource; an exact other language does not.
    EXPECT_EQ(LoadResourceData(Self(), RT_HTML, MAKEINTRESOURCEW(300), &bytes, &size, 0), S_OK);
    // 0x0409 is US English. The error names the language, which tells this case from a resource
    // that does not exist at all.
    EXPECT_EQ(LoadResourceData(Self(), RT_HTML, MAKEINTRESOURCEW(300), &bytes, &size, 0x0409),
              HRESULT_FROM_WIN32(ERROR_RESOURCE_LANG_NOT_FOUND));
}

TEST(ResUtilResources, FailuresClearTheOuts) {
    CByteBuffer bytes;
    // The nonzero start value and the successful load below fill both outputs, so the zeros after
    // the failing call prove that it cleared them.
    DWORD size = 7;
    ASSERT_EQ(LoadResourceData(Self(), RT_HTML, MAKEINTRESOURCEW(217), &bytes, &size, 0), S_OK);
    HRESULT hr = LoadResourceData(Self(), RT_HTML, MAKEINTRESOURCEW(999), &bytes, &size, 0);
    EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_WIN32);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(bytes.Count(), 0u);
    EXPECT_EQ(LoadResourceData(Self(), nullptr, MAKEINTRESOURCEW(217), &bytes, &size, 0),
              E_INVALIDARG);
    EXPECT_EQ(LoadResourceData(Self(), RT_HTML, nullptr, &bytes, &size, 0), E_INVALIDARG);
    EXPECT_EQ(LoadResourceData(Self(), RT_HTML, MAKEINTRESOURCEW(217), nullptr, &size, 0),
              E_INVALIDARG);
    EXPECT_EQ(LoadResourceData(Self(), RT_HTML, MAKEINTRESOURCEW(217), &bytes, nullptr, 0),
              E_INVALIDARG);
}

TEST(ResUtilResources, FromModuleFileAsData) {
    // The program's own file is opened by path here, so resource 217 must give the same two
    // characters as it did by module handle.
    WCHAR path[1024] = {};
    ASSERT_GT(GetModuleFileNameW(Self(), path, 1024), 0u);
    CWideBuffer wide;
    DWORD chars = 0;
    ASSERT_EQ(LoadModuleResourceTextW(path, RT_HTML, MAKEINTRESOURCEW(217), &wide, &chars, 0),
              S_OK);
    EXPECT_EQ(chars, 2u);
    CByteBuffer bytes;
    DWORD size = 0;
    EXPECT_TRUE(FAILED(LoadModuleResource(u"no-such-module.so", RT_HTML, MAKEINTRESOURCEW(217),
                                          &bytes, &size, 0)));
    EXPECT_EQ(LoadModuleResource(nullptr, RT_HTML, MAKEINTRESOURCEW(217), &bytes, &size, 0),
              E_INVALIDARG);
}

// The result is a Win32 code with 0 for success, not an HRESULT. A success hands over a BSTR that
// the caller frees, even when the string is empty.
TEST(ResUtilStrings, EntriesByLanguage) {
    BSTR s = nullptr;
    ASSERT_EQ(LoadLangString(Self(), 101, 1049, &s), 0u);
    EXPECT_EQ(std::u16string(s), u"Письмо создано %s");
    SysFreeString(s);
    // The user's default language is the interface language here.
    ASSERT_EQ(LoadLangString(Self(), 103, LANG_USER_DEFAULT_ID, &s), 0u);
    EXPECT_EQ(std::u16string(s), u"%s report (%s)");
    SysFreeString(s);
    ASSERT_EQ(LoadLangString(Self(), 101, 1033, &s), 0u);
    EXPECT_EQ(std::u16string(s), u"Mail made by %s");
    SysFreeString(s);
    ASSERT_EQ(LoadLangString(Self(), 110, 1049, &s), 0u);
    EXPECT_EQ(SysStringLen(s), 0u);
    SysFreeString(s);

    // A missing entry of an existing block reads as empty; a missing block fails.
    ASSERT_EQ(LoadLangString(Self(), 102, 1049, &s), 0u);
    // String tables are stored in blocks of 16 ids. 102 / 16 is 6, so 102 lies in the block of 96
    // to 111 together with 101 and 103, while 4000 starts a block of its own, 4000 to 4015.
    EXPECT_EQ(SysStringLen(s), 0u);
    SysFreeString(s);
    // A junk non-null value shows that the failing call itself writes null. It must not reach
    // SysFreeString.
    s = reinterpret_cast<BSTR>(1);
    EXPECT_NE(LoadLangString(Self(), 4000, 1049, &s), 0u);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(LoadLangString(Self(), 101, 1049, nullptr), DWORD(ERROR_INVALID_PARAMETER));
}

// The length works both ways: the room in characters goes in, and the size needed, terminator
// included, comes out when the room is too small or no buffer is given.
TEST(ResUtilStrings, ReadIntoBufferOfEachSize) {
    DWORD length = 0;
    EXPECT_EQ(ReadStringEntry(Self(), 103, 1049, nullptr, &length), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(length, 15u);  // fourteen characters and the terminator
    // Fourteen places hold the characters but not the terminator, so the call is refused instead
    // of cutting the text.
    WCHAR small[14];
    length = 14;
    EXPECT_EQ(ReadStringEntry(Self(), 103, 1049, small, &length), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(length, 15u);
    WCHAR exact[15];
    // The length still holds the 15 reported by the refused call, which is just the room in this
    // buffer.
    EXPECT_EQ(ReadStringEntry(Self(), 103, 1049, exact, &length), 0u);
    EXPECT_EQ(std::u16string(exact), u"%s report (%s)");
    EXPECT_EQ(ReadStringEntry(Self(), 103, 1049, exact, nullptr), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(ResUtilComputerNames, DnsNameFirstThenNetBios) {
    // The domain has to be set before the query, since the DNS name is expected to contain a dot.
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE,
                                       u"System\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                                       u"Domain", u"tvg.test"),
              0);
    std::u16string dns = GetComputerDnsName();
    EXPECT_FALSE(dns.empty());
    EXPECT_NE(dns.find(u'.'), std::u16string::npos);
    EXPECT_EQ(ReportServerName(), dns);
    BSTR netbios = GetComputerNameBstr();
    EXPECT_GT(SysStringLen(netbios), 0u);
    // A NetBIOS computer name has at most 15 characters.
    EXPECT_LE(SysStringLen(netbios), 15u);
    SysFreeString(netbios);
}

TEST(ResUtilFileTimeText, DateBlankAndTwentyFourHourTime) {
    SYSTEMTIME st{};
    st.wYear = 2008;
    st.wMonth = 3;
    st.wDay = 5;
    // An afternoon hour tells the two clocks apart: a 12-hour text would show 2:07 instead of
    // 14:07. The seconds set below must not show up at the end.
    st.wHour = 14;
    st.wMinute = 7;
    st.wSecond = 9;
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    std::u16string text;
    EXPECT_EQ(FormatFileTimeShort(ft, &text), S_OK);
    // Six characters for the blank and the time plus at least one of the date. It also keeps
    // size() - 6 from wrapping below zero.
    ASSERT_GE(text.size(), 7u);
    EXPECT_EQ(text.substr(text.size() - 6), u" 14:07");
    EXPECT_NE(text.find(u"2008"), std::u16string::npos);
}

TEST(ResUtilSixBit, EncodesLengthThenGroups) {
    CByteBuffer out;
    const BYTE abc[] = {'a', 'b', 'c'};
    ASSERT_EQ(EncodeSixBit(abc, 3, &out), S_OK);
    // Eight characters carry the length, then every started group of three bytes takes four: 8 + 4
    // = 12 for three bytes, 8 + 8 = 16 for four.
    ASSERT_EQ(out.Count(), 12u);
    for (std::size_t i = 0; i < out.Count(); ++i) {
        // A character is 32 plus a six-bit value, so the range runs from 32 to 32 + 63 = 95.
        EXPECT_GE(out.Data()[i], 32);
        EXPECT_LE(out.Data()[i], 95);
    }
    // Length 3: the first group holds 3 in its lowest six bits.
    EXPECT_EQ(AsString(out).substr(0, 8), std::string("#   ") + "    ");
    CByteBuffer back;
    ASSERT_EQ(DecodeSixBit(reinterpret_cast<const char*>(out.Data()), out.Count(), &back), S_OK);
    EXPECT_EQ(AsString(back), "abc");

    // A zero byte and bytes with the top bit set must pass unchanged. Four bytes do not fill the
    // second group, so the decoder has to take the true length from the header.
    const BYTE four[] = {0x00, 0xFF, 0x80, 0x7F};
    ASSERT_EQ(EncodeSixBit(four, 4, &out), S_OK);
    EXPECT_EQ(out.Count(), 16u);
    ASSERT_EQ(DecodeSixBit(reinterpret_cast<const char*>(out.Data()), out.Count(), &back), S_OK);
    EXPECT_EQ(AsString(back), std::string("\x00\xFF\x80\x7F", 4));

    ASSERT_EQ(EncodeSixBit(abc, 0, &out), S_OK);
    // Empty input gives no text at all, not even a header.
    EXPECT_EQ(out.Count(), 0u);
    EXPECT_EQ(EncodeSixBit(nullptr, 3, &out), E_POINTER);
}

TEST(ResUtilSixBit, RefusesTextThatDoesNotHoldWhatItAnnounces) {
    CByteBuffer out;
    const BYTE data[] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(EncodeSixBit(data, 7, &out), S_OK);
    std::string text = AsString(out);
    CByteBuffer back;
    // Seven bytes encode to 8 + 3 * 4 = 20 characters, so 19 are too few for the announced length.
    EXPECT_EQ(DecodeSixBit(text.data(), text.size() - 1, &back), E_INVALIDARG);
    EXPECT_EQ(back.Count(), 0u);
    // Seven characters do not even fill the header.
    EXPECT_EQ(DecodeSixBit(text.data(), 7, &back), E_INVALIDARG);
    std::string bad = text;
    // '~' is 126, above the highest valid character 95, and position 9 lies just behind the header
    // in the data.
    bad[9] = '~';
    EXPECT_EQ(DecodeSixBit(bad.data(), bad.size(), &back), E_INVALIDARG);
    // A header announcing four gigabytes over a short text allocates nothing.
    EXPECT_EQ(DecodeSixBit("_______?____", 12, &back), E_INVALIDARG);
    // Eight spaces are a header of zero bits: length 0, which decodes to an empty buffer without
    // error.
    EXPECT_EQ(DecodeSixBit("        ", 8, &back), S_OK);
    EXPECT_EQ(back.Count(), 0u);
}

TEST(ResUtilHex, BothDirections) {
    struct Case {
        std::u16string text;
        HRESULT hr;
        std::string bytes;
    };
    const Case cases[] = {
        {u"0aFF", S_OK, std::string("\x0A\xFF", 2)},
        {u"00", S_OK, std::string("\x00", 1)},
        {u"0g", E_INVALIDARG, ""},
        {u"abc", E_INVALIDARG, ""},
        {u"", E_INVALIDARG, ""},
    };
    for (const auto& c : cases) {
        // A fresh buffer for each case, so a refused text must leave it empty to equal the
        // expected "".
        CByteBuffer out;
        EXPECT_EQ(HexToBytes(c.text.data(), c.text.size(), &out), c.hr)
            << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(AsString(out), c.bytes);
    }
    const BYTE data[] = {0x0A, 0xFF};
    std::u16string hex;
    ASSERT_EQ(BytesToHex(data, 2, &hex), S_OK);
    // Reading takes both letter cases, but writing gives capitals.
    EXPECT_EQ(hex, u"0AFF");
    EXPECT_EQ(BytesToHex(nullptr, 2, &hex), E_INVALIDARG);
    EXPECT_EQ(BytesToHex(data, 0, &hex), E_INVALIDARG);
    EXPECT_EQ(HexDigitValue(u'f'), 15);
    EXPECT_EQ(HexDigitValue(u'0'), 0);
    // A character that is no hex digit also gives 0, so the value alone cannot tell 'x' from '0'.
    EXPECT_EQ(HexDigitValue(u'x'), 0);
}

}  // namespace

// Tests of the code page conversions.
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hresult.h"
#include "platform/text.h"

namespace {

// All its letters, including ё and Ё, exist in the four Russian single-byte pages used below, so
// strict conversion succeeds. Each character is one UTF-16 unit and one byte in those pages. A new
// text must keep both properties and still begin with "Съешь".
const std::u16string kCyrillic = u"Съешь же ещё этих мягких французских булок, да выпей чаю. ЁЖИК";

struct PageCase {
    UINT cp;
    std::string encodedPrefix;  // the bytes of "Съешь"
};

TEST(CodePage, CyrillicRoundTripsThroughEveryRussianPage) {
    // CP_ACP expects the same bytes as 1251 and CP_OEMCP the same as 866, which fixes the ANSI and
    // OEM pages that the library stands for.
    const PageCase cases[] = {
        {1251, "\xD1\xFA\xE5\xF8\xFC"},
        {CP_ACP, "\xD1\xFA\xE5\xF8\xFC"},
        {20866, "\xF3\xDF\xC5\xDB\xD8"},  // KOI8-R
        {28595, "\xC1\xEA\xD5\xE8\xEC"},  // ISO-8859-5
        {866, "\x91\xEA\xA5\xE8\xEC"},
        {CP_OEMCP, "\x91\xEA\xA5\xE8\xEC"},
        {CP_UTF8, "\xD0\xA1\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cp);
        auto enc = platform::ToCodePage(kCyrillic, c.cp, platform::Conversion::kStrict);
        ASSERT_TRUE(enc.ok());
        EXPECT_FALSE(enc.lossy);
        // A round trip alone would also pass if encoder and decoder shared the same wrong table,
        // so the first bytes are compared with fixed ones: five bytes in the single-byte pages,
        // ten in UTF-8.
        EXPECT_EQ(enc.text.substr(0, c.encodedPrefix.size()), c.encodedPrefix);
        auto dec = platform::FromCodePage(enc.text, c.cp, platform::Conversion::kStrict);
        ASSERT_TRUE(dec.ok());
        EXPECT_EQ(dec.text, kCyrillic);

        // The same through the platform calls, sizing first.
        int need = MultiByteToWideChar(c.cp, 0, enc.text.data(), int(enc.text.size()), nullptr, 0);
        // The source length is given explicitly rather than as -1, so the count has no NUL in it.
        // It counts UTF-16 units, so it is the same for UTF-8, where each Cyrillic letter takes
        // two bytes.
        ASSERT_EQ(need, int(kCyrillic.size()));
        std::u16string wide(std::size_t(need), u'\0');
        ASSERT_EQ(
            MultiByteToWideChar(c.cp, 0, enc.text.data(), int(enc.text.size()), wide.data(), need),
            need);
        EXPECT_EQ(wide, kCyrillic);
    }
}

TEST(CodePage, UnmappableCharactersUseTheDefaultChar) {
    const char16_t text[] = u"A€ß日\U0001F600";  // € exists in 1251, ß, 日 and the emoji do not
    BOOL used = FALSE;
    char buf[32] = {};
    // The length -1 takes in the NUL, so seven UTF-16 units go in: A, €, ß, 日, two surrogates and
    // the NUL. The null default char selects the page's own, "?", and the flag keeps a lookalike
    // letter from standing in for ß.
    int n =
        WideCharToMultiByte(1251, WC_NO_BEST_FIT_CHARS, text, -1, buf, sizeof buf, nullptr, &used);
    ASSERT_EQ(n, 6);  // one default for the surrogate pair, plus the NUL
    EXPECT_STREQ(buf, "A\x88???");
    EXPECT_TRUE(used);

    // Only A and € are converted, and 1251 has both. The flag is still TRUE from the call before,
    // so this also shows that a call resets it.
    n = WideCharToMultiByte(1251, 0, text, 2, buf, sizeof buf, "#", &used);
    EXPECT_EQ(n, 2);
    EXPECT_FALSE(used);
    // KOI8-R has neither € nor ß, so each becomes the caller's "#". An explicit length writes no
    // NUL, which is why the string is built from n.
    n = WideCharToMultiByte(20866, 0, text, 3, buf, sizeof buf, "#", &used);
    EXPECT_EQ(std::string(buf, std::size_t(n)), "A##");
    EXPECT_TRUE(used);

    auto strict = platform::ToCodePage(u"ß", 1251, platform::Conversion::kStrict);
    EXPECT_EQ(strict.error, ERROR_NO_UNICODE_TRANSLATION);
    // Leaving out the third argument gives the lenient form: the call succeeds, puts in the
    // default character and reports the loss in lossy.
    auto loose = platform::ToCodePage(u"ß", 1251);
    EXPECT_TRUE(loose.ok());
    EXPECT_TRUE(loose.lossy);
    EXPECT_EQ(loose.text, "?");
}

TEST(CodePage, PlatformContractErrors) {
    // Four units hold the short inputs of the table, so those rows can fail only for the reason
    // they name. The two "short" rows need six.
    char16_t wbuf[4];
    char buf[4];
    struct Case {
        const char* what;
        // Wrapping each call lets both conversion directions share one table. The lambdas hold
        // wbuf and buf by reference and run only in the loop below.
        std::function<int()> call;
        DWORD error;
    };
    const Case cases[] = {
        {"null source", [&] { return MultiByteToWideChar(1251, 0, nullptr, 3, wbuf, 4); },
         ERROR_INVALID_PARAMETER},
        {"zero length", [&] { return MultiByteToWideChar(1251, 0, "abc", 0, wbuf, 4); },
         ERROR_INVALID_PARAMETER},
        {"unknown page", [&] { return MultiByteToWideChar(12345, 0, "abc", 3, wbuf, 4); },
         ERROR_INVALID_PARAMETER},
        {"short buffer", [&] { return MultiByteToWideChar(1251, 0, "abcdef", 6, wbuf, 4); },
         ERROR_INSUFFICIENT_BUFFER},
        {"strict broken utf-8",
         [&] { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC3(", 3, wbuf, 4); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"utf-8 flags",
         [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, wbuf, 4); },
         ERROR_INVALID_FLAGS},
        {"strict undefined 1251 byte",
         [&] { return MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, "\x98", 1, wbuf, 4); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"default char with utf-8",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, buf, 4, "?", nullptr); },
         ERROR_INVALID_PARAMETER},
        {"strict lone surrogate",
         [&] {
             // 0xD800 is the first half of a surrogate pair, and the length 1 ends the text before
             // a second half could follow.
             return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, u"\xD800", 1, buf, 4,
                                        nullptr, nullptr);
         },
         ERROR_NO_UNICODE_TRANSLATION},
        {"short narrow buffer",
         [&] { return WideCharToMultiByte(1251, 0, u"abcdef", 6, buf, 4, nullptr, nullptr); },
         ERROR_INSUFFICIENT_BUFFER},
    };
    for (const auto& c : cases) {
        // Clearing the code first keeps the error of the previous row from satisfying the check of
        // this one.
        SetLastError(0);
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }

    // Without the strict flag broken UTF-8 becomes U+FFFD, as the system's one decoder
    // makes it; -1 converts the NUL too.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xC3(", -1, wbuf, 4), 4);
    // Only the lead byte 0xC3 is replaced; the "(" after it survives. The explicit length 4 keeps
    // the NUL in the comparison.
    EXPECT_EQ(std::u16string(wbuf, 4), std::u16string(u"a\xFFFD(\0", 4));
    // A lone surrogate is written as U+FFFD without the strict flag.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\xD800", 1, buf, 4, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(buf, 3), "\xEF\xBF\xBD");
}

TEST(CodePage, Utf7AndWindows1252) {
    // The plus sign matters here: it opens a base64 run in UTF-7, so a literal one has to be
    // escaped to survive the round trip.
    const std::u16string text = u"Привет, A+B";
    auto enc = platform::ToCodePage(text, CP_UTF7);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(enc.text.find_first_of("\x80\xFF"), std::string::npos);
    auto dec = platform::FromCodePage(enc.text, CP_UTF7);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(dec.text, text);
    // A, G and E are the base64 values 0, 6 and 4. Their 18 bits hold 0x0061, which is "a", and
    // two padding bits.
    EXPECT_EQ(platform::FromCodePage("+AGE-", CP_UTF7).text, u"a");

    EXPECT_EQ(platform::FromCodePage("caf\xE9 \x80", 1252).text, u"café €");
    EXPECT_EQ(platform::ToCodePage(u"café €", 1252).text, "caf\xE9 \x80");
    EXPECT_EQ(platform::FromCodePage("x", 4242).error, ERROR_INVALID_PARAMETER);
}

TEST(CodePage, ConcurrentConversionsAgree) {
    std::vector<std::jthread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const UINT cps[] = {1251, 20866, 28595, 866, CP_UTF7};
            for (int i = 0; i < 200; ++i) {
                // Each thread starts at a different place in the list, so different pages are in
                // use at once: at i = 0 thread 0 takes 1251 and thread 1 takes 20866.
                UINT cp = cps[(t + i) % 5];
                auto enc = platform::ToCodePage(kCyrillic, cp);
                if (platform::FromCodePage(enc.text, cp).text != kCyrillic) ++failures;
            }
        });
    }
    // The join must come before the check, which needs the final count. It also ends the threads
    // while failures is alive, since failures is declared later and so destroyed before the
    // vector.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
}

// The page conversion decodes UTF-8 as every other caller does: the same replacement
// characters, and the strict form refuses exactly what the lenient one replaces.
TEST(CodePage, Utf8DecodesAsTheTextHelpers) {
    // In order: plain text, a sequence cut short by a letter, stray continuation bytes, an encoded
    // surrogate, a valid emoji and a sequence cut off by the end. The second literal is split
    // because "A" would otherwise be read as a further hex digit of \x82.
    const std::string inputs[] = {"plain",
                                  "\xE2\x82"
                                  "A",
                                  "\x80\xBF",
                                  "\xED\xA0\x80",
                                  "\xF0\x9F\x98\x80",
                                  "x\xF0\x9F\x98"};
    for (const auto& in : inputs) {
        bool invalid = false;
        std::u16string expected = platform::DecodeUtf8(in, &invalid);
        auto lenient = platform::FromCodePage(in, CP_UTF8);
        EXPECT_EQ(lenient.text, expected) << in;
        EXPECT_EQ(lenient.lossy, invalid) << in;
        auto strict = platform::FromCodePage(in, CP_UTF8, platform::Conversion::kStrict);
        EXPECT_EQ(strict.ok(), !invalid) << in;
    }
}

}  // namespace

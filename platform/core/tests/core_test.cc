/*
 * Checks the core helpers through their public calls: GUID text, UTF-8 and UTF-16 conversion, case
 * folding, error codes, handles and the machine root. The handle tests count callbacks and
 * destructions, or close a handle a second time, to prove that a close happened exactly once.
 * Where a test reads the thread's last error after clearing it, the clearing keeps a value left by
 * an earlier call from satisfying the check.
 */
#include <gtest/gtest.h>

#include "platform/guid.h"
#include "platform/handle.h"
#include "platform/hresult.h"
#include "platform/root.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

TEST(Guid, FourTextFormsRoundTrip) {
    constexpr GUID g = platform::MakeGuid("6869ef16-e1e9-40ad-a2ce-eb638bc9bdf4");
    EXPECT_EQ(platform::GuidToBracedUpper(g), u"{6869EF16-E1E9-40AD-A2CE-EB638BC9BDF4}");
    EXPECT_EQ(platform::GuidToPlainLower(g), u"6869ef16-e1e9-40ad-a2ce-eb638bc9bdf4");
    EXPECT_EQ(platform::ParseBracedGuid(u"{6869EF16-E1E9-40AD-A2CE-EB638BC9BDF4}"), g);
    EXPECT_EQ(platform::ParsePlainGuid(u"6869ef16-e1e9-40ad-a2ce-eb638bc9bdf4"), g);
    // Random values exercise both text forms through ParseGuid, which picks the parser by the
    // leading brace.
    for (int i = 0; i < 100; ++i) {
        GUID n = platform::NewGuid();
        EXPECT_EQ(platform::ParseGuid(platform::GuidToBracedUpper(n)), n);
        EXPECT_EQ(platform::ParseGuid(platform::GuidToPlainLower(n)), n);
    }
}

TEST(Guid, MalformedTextIsRefused) {
    // Each text fails a different check. The one without its first hyphen ends in an extra x to
    // keep 36 characters, so it passes the length test and is refused at index 8.
    for (const char16_t* bad :
         {u"", u"{}", u"6869ef16-e1e9-40ad-a2ce-eb638bc9bdf",
          u"6869ef16e1e9-40ad-a2ce-eb638bc9bdf4x", u"{6869ef16-e1e9-40ad-a2ce-eb638bc9bdf4",
          u"g869ef16-e1e9-40ad-a2ce-eb638bc9bdf4"}) {
        EXPECT_FALSE(platform::ParseGuid(bad).has_value()) << platform::ToUtf8(bad);
    }
    CLSID c;
    // ParseGuid would take this unbraced text, but CLSIDFromString insists on braces.
    EXPECT_EQ(CLSIDFromString(u"6869ef16-e1e9-40ad-a2ce-eb638bc9bdf4", &c), CO_E_CLASSSTRING);
}

TEST(Text, Utf8RoundTripAndBadInput) {
    std::u16string s = u"Привет, мир \U0001F600";
    EXPECT_EQ(platform::ToUtf16(platform::ToUtf8(s)), s);
    EXPECT_EQ(platform::ToUtf16("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong NUL refused
    // A high surrogate with no partner becomes U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(platform::ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// One U+FFFD per maximal subpart of an ill-formed sequence; nothing well-formed is lost.
TEST(Text, Utf8IllFormedInputBecomesOneReplacementPerMaximalSubpart) {
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // "\x96b" would be read as one escape.
    const struct {
        const char* what;
        std::string in;
        std::u16string out;
        bool invalid;
    } cases[] = {
        {"ascii and Cyrillic",
         "a\xD0\x96"
         "b",
         u"a\u0416b", false},
        {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600", false},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", false},
        {"truncated three-byte form keeps what follows",
         "\xE2\x82"
         "A",
         u"\uFFFDA", true},
        {"truncated at the end", "x\xF0\x9F\x98", u"x\uFFFD", true},
        {"stray continuation bytes, one each", "\x80\xBF", u"\uFFFD\uFFFD", true},
        {"overlong two-byte lead", "\xC1\xBF", u"\uFFFD\uFFFD", true},
        {"overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", true},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", true},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", true},
        {"bytes that never start a character", "\xF5\xFF", u"\uFFFD\uFFFD", true},
    };
    for (const auto& c : cases) {
        // Must start as false for each case, since DecodeUtf8 sets the flag but does not clear it.
        bool invalid = false;
        EXPECT_EQ(platform::DecodeUtf8(c.in, &invalid), c.out) << c.what;
        EXPECT_EQ(invalid, c.invalid) << c.what;
        EXPECT_EQ(platform::ToUtf16(c.in), c.out) << c.what;
    }
}

TEST(Text, CaseFoldingIsAsciiOnly) {
    EXPECT_EQ(platform::CompareNoCase(u"Local.Defaults", u"LOCAL.defaults"), 0);
    EXPECT_NE(platform::CompareNoCase(u"Привет", u"ПРИВЕТ"), 0);
    // Holds only after folding: the raw code of a (0x61) is above that of B (0x42).
    EXPECT_LT(platform::CompareNoCase(u"a", u"B"), 0);
}

TEST(HResult, FromWin32FollowsThePlatformRule) {
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
    // A value that already is a failure HRESULT passes through unchanged.
    EXPECT_EQ(HRESULT_FROM_WIN32(0x80004005u), E_FAIL);
    SetLastError(0);
    platform::SetLastErrorFromErrno(ENOENT);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Counts through pointers to the test's own integers, because the object is already gone when the
// counts are read.
struct Probe : platform::KernelObject {
    explicit Probe(int* closed, int* destroyed) : closed_(closed), destroyed_(destroyed) {}
    ~Probe() override { ++*destroyed_; }
    void OnLastHandleClosed() noexcept override { ++*closed_; }
    const char* Kind() const noexcept override { return "probe"; }
    int* closed_;
    int* destroyed_;
};

TEST(Handle, DuplicateKeepsObjectUntilLastClose) {
    int closed = 0, destroyed = 0;
    // MakeHandle adds no reference, so the handle takes over the one the new object starts with.
    HANDLE a = platform::MakeHandle(new Probe(&closed, &destroyed));
    HANDLE b = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), a, GetCurrentProcess(), &b, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_NE(a, b);
    EXPECT_TRUE(CloseHandle(a));
    // Closing a lowers the count of open handles from 2 to 1, so the callback must not have run
    // yet.
    EXPECT_EQ(closed, 0);
    // Handle values only grow and are not reused, so the closed one is missing from the table and
    // is reported instead of reaching the object.
    EXPECT_FALSE(CloseHandle(a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(destroyed, 1);
}

// The owner closes its handle once, on reset or destruction; release hands it over.
TEST(Handle, OwnerClosesItsHandleOnce) {
    auto newEvent = [] { return CreateEventW(nullptr, TRUE, FALSE, nullptr); };
    HANDLE h = newEvent();
    ASSERT_NE(h, nullptr);
    {
        platform::UniqueHandle owner(h);
        EXPECT_TRUE(owner);
        platform::UniqueHandle moved(std::move(owner));
        // The move must empty the source; otherwise both owners would close h at the end of the
        // block.
        EXPECT_FALSE(owner);
        EXPECT_EQ(moved.get(), h);
    }
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));  // already closed by the owner
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HANDLE kept = newEvent();
    platform::UniqueHandle owner(kept);
    EXPECT_EQ(owner.release(), kept);
    EXPECT_FALSE(owner);
    EXPECT_TRUE(CloseHandle(kept));  // still open: release gave it back

    HANDLE replaced = newEvent();
    owner.reset(replaced);
    owner.reset(newEvent());  // closes `replaced`
    EXPECT_FALSE(CloseHandle(replaced));

    platform::UniqueHandle invalid(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(invalid);  // a failed open is no handle, and is never closed
}

TEST(Root, FollowsEnvironment) {
    EXPECT_EQ(platform::MachineRoot(), platform::testing::TestRoot());
    // The token is the prefix "tvg" and ten digits.
    EXPECT_EQ(platform::MachineToken().size(), 13u);
}

}  // namespace

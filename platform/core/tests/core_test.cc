#include <gtest/gtest.h>

#include "platform/guid.h"
#include "platform/handle.h"
#include "platform/hresult.h"
#include "platform/root.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

TEST(Guid, FourTextFormsRoundTrip) {
    constexpr GUID g = platform::MakeGuid("6869ef16-e1e9-40ad-a2ce-eb638bc9bdf4");
    EXPECT_EQ(platform::GuidToBracedUpper(g), u"{6869EF16-E1E9-40AD-A2CE-EB638BC9BDF4}");
    EXPECT_EQ(platform::GuidToPlainLower(g), u"6869ef16-e1e9-40ad-a2ce-eb638bc9bdf4");
    EXPECT_EQ(platform::ParseBracedGuid(u"{6869EF16-E1E9-40AD-A2CE-EB638BC9BDF4}"), g);
    EXPECT_EQ(platform::ParsePlainGuid(u"6869ef16-e1e9-40ad-a2ce-eb638bc9bdf4"), g);
    for (int i = 0; i < 100; ++i) {
        GUID n = platform::NewGuid();
        EXPECT_EQ(platform::ParseGuid(platform::GuidToBracedUpper(n)), n);
        EXPECT_EQ(platform::ParseGuid(platform::GuidToPlainLower(n)), n);
    }
}

TEST(Guid, MalformedTextIsRefused) {
    for (const char16_t* bad : {u"", u"{}", u"6869ef16-e1e9-40ad-a2ce-eb638bc9bdf",
                                u"6869ef16e1e9-40ad-a2ce-eb638bc9bdf4x",
                                u"{6869ef16-e1e9-40ad-a2ce-eb638bc9bdf4",
                                u"g869ef16-e1e9-40ad-a2ce-eb638bc9bdf4"}) {
        EXPECT_FALSE(platform::ParseGuid(bad).has_value()) << platform::ToUtf8(bad);
    }
    CLSID c;
    EXPECT_EQ(CLSIDFromString(u"6869ef16-e1e9-40ad-a2ce-eb638bc9bdf4", &c), CO_E_CLASSSTRING);
}

TEST(Text, Utf8RoundTripAndBadInput) {
    std::u16string s = u"Привет, мир \U0001F600";
    EXPECT_EQ(platform::ToUtf16(platform::ToUtf8(s)), s);
    EXPECT_EQ(platform::ToUtf16("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong NUL refused
    EXPECT_EQ(platform::ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Text, CaseFoldingIsAsciiOnly) {
    EXPECT_EQ(platform::CompareNoCase(u"Local.Defaults", u"LOCAL.defaults"), 0);
    EXPECT_NE(platform::CompareNoCase(u"Привет", u"ПРИВЕТ"), 0);
    EXPECT_LT(platform::CompareNoCase(u"a", u"B"), 0);
}

TEST(HResult, FromWin32FollowsThePlatformRule) {
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
    EXPECT_EQ(HRESULT_FROM_WIN32(0x80004005u), E_FAIL);
    SetLastError(0);
    platform::SetLastErrorFromErrno(ENOENT);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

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
    HANDLE a = platform::MakeHandle(new Probe(&closed, &destroyed));
    HANDLE b = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), a, GetCurrentProcess(), &b, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_NE(a, b);
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(CloseHandle(a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(destroyed, 1);
}

TEST(Root, FollowsEnvironment) {
    EXPECT_EQ(platform::MachineRoot(), platform::testing::TestRoot());
    EXPECT_EQ(platform::MachineToken().size(), 13u);
}

}  // namespace

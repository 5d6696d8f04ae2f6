// Environment variables and %NAME% expansion.
#include "platform/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/text.h"

namespace {

// Checks the Win32-style environment calls: expanding %NAME% references, and reading, setting and
// removing variables. Expand asks for the length first and then fills a string of that size, so
// each table row tests both calls. The tests share the process environment, so what one sets stays
// for later ones unless it is removed.
std::u16string Expand(const char16_t* s) {
    DWORD n = ExpandEnvironmentStringsW(s, nullptr, 0);
    std::u16string out(n, u'\0');
    EXPECT_EQ(ExpandEnvironmentStringsW(s, out.data(), n), n);
    // n counts the terminator, so an empty input gives n = 1 and an empty result.
    out.resize(n - 1);
    return out;
}

TEST(Environment, ExpansionTable) {
    setenv("TEMP", "/tmp", 1);  // host values of well-known names are host paths: not used
    setenv("TVG_HOST_VAR", "host", 1);
    // Set as Product but looked up as %PRODUCT% below: names match whatever their case.
    ASSERT_TRUE(SetEnvironmentVariableW(u"Product", u"TVG"));
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"%SystemRoot%\\system32", u"C:\\Windows\\system32"},
        {u"%systemroot%", u"C:\\Windows"},
        {u"%ProgramFiles%\\%PRODUCT%", u"C:\\Program Files\\TVG"},
        {u"%ALLUSERSPROFILE%", u"C:\\ProgramData"},
        {u"%TEMP%", u"C:\\Windows\\Temp"},
        {u"%SystemDrive%", u"C:"},
        {u"%tvg_host_var%", u"host"},
        {u"%NO_SUCH_VAR%\\x", u"%NO_SUCH_VAR%\\x"},
        {u"a%NO_SUCH%b%Product%", u"a%NO_SUCH%bTVG"},
        {u"100%", u"100%"},
        {u"%%", u"%%"},
        {u"", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(Expand(c.in), c.out) << platform::ToUtf8(c.in);

    WCHAR small[4];
    // A short buffer yields the size needed: 10 characters of C:\Windows plus the terminator.
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%SystemRoot%", small, 4), 11u);
}

TEST(Environment, GetSetAndRemove) {
    WCHAR buf[64];
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(u"TVG_NOT_SET", buf, 64), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    ASSERT_TRUE(SetEnvironmentVariableW(u"TVG_Var", u"value"));
    EXPECT_EQ(GetEnvironmentVariableW(u"tvg_var", buf, 3), 6u);  // the size needed
    // On success the count leaves the terminator out: 5 here, against the 6 asked for above.
    EXPECT_EQ(GetEnvironmentVariableW(u"TVG_VAR", buf, 64), 5u);
    EXPECT_EQ(std::u16string(buf), u"value");
    // Our own setting wins over a well-known folder, and removal hides it.
    ASSERT_TRUE(SetEnvironmentVariableW(u"TEMP", u"D:\\tmp"));
    EXPECT_EQ(GetEnvironmentVariableW(u"TEMP", buf, 64), 6u);
    ASSERT_TRUE(SetEnvironmentVariableW(u"TVG_Var", nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(u"TVG_VAR", buf, 64), 0u);
    // An equals sign would make the NAME=value form ambiguous, so such a name is refused.
    EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    auto block = platform::EnvironmentBlock();
    EXPECT_NE(std::find(block.begin(), block.end(), "TEMP=D:\\tmp"), block.end());
    // rfind with position 0 tests only for a prefix, so this counts entries that begin with the
    // removed name.
    EXPECT_EQ(std::count_if(block.begin(), block.end(),
                            [](const std::string& s) { return s.rfind("TVG_Var=", 0) == 0; }),
              0);
}

}  // namespace

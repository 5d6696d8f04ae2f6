// Registration scripts: what registering and unregistering leave in the registry,
// and scripts that must be refused without touching it.
#include "platform/regscript.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "platform/text.h"

namespace {

using platform::reg::GetDword;
using platform::reg::GetString;
using platform::reg::SubKeys;

// Input shared by the three tests that apply a valid script. It covers keys marked NoRemove and
// ForceRemove, a Delete entry, a key without a default value, and the value types s, d, e, b and
// m. The literal is raw, so '\0' in List reaches the parser as a backslash and a zero digit, and
// turning it into a separator is the parser's work.
const char16_t kScript[] =
    uR"(
HKLM
{
    NoRemove Software
    {
        NoRemove Shared
        {
            val OurValue = s 'ours'
        }
        Product = s 'Product %NAME%'
        {
            val Count = d '0x10'
            val Path = e '%%ROOT%%\bin'
            val Blob = b '00FF10'
            val List = m 'one\0two'
            Settings
            ForceRemove Cache = s '100%%'
            {
                Inner
            }
            Delete Obsolete
        }
    }
}
)";

// Any failure to open counts as absent, not only a missing key, so a false result does not tell
// why.
bool KeyExists(const std::u16string& path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

TEST(RegScript, RegisterWritesKeysAndTypedValues) {
    // Seeds the key that the script's Delete entry names. Without it the later check that Obsolete
    // is gone would pass even if Delete did nothing.
    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE, u"Software\\Product\\Obsolete", u"", u"x"),
        ERROR_SUCCESS);
    ASSERT_EQ(platform::ApplyRegistryScript(kScript, true, {{u"NAME", u"Один"}}), S_OK);
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\Product", u""), u"Product Один");
    // The script gives '0x10', so the number must be read as hexadecimal: 16, not 10 or 0.
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"Software\\Product", u"Count"), 16u);
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\Shared", u"OurValue"), u"ours");
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\Product\\Cache", u""), u"100%");
    EXPECT_TRUE(KeyExists(u"Software\\Product\\Settings"));
    EXPECT_TRUE(KeyExists(u"Software\\Product\\Cache\\Inner"));
    EXPECT_FALSE(KeyExists(u"Software\\Product\\Obsolete"));

    // The raw API is used from here on because the checks need the stored type and byte count as
    // well as the value.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Product", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    BYTE data[64];
    // The size is both input and output: each query overwrites it with the bytes stored. It must
    // be set back to 64 before the next query, or the 3 left by Blob would make List fail with too
    // little room.
    size = sizeof data;
    ASSERT_EQ(RegQueryValueExW(k, u"Path", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    // '%%ROOT%%' loses one percent sign on each side and is not treated as a replacement name. The
    // string is built up to the first zero, so the stored data must include its terminator.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data)), u"%ROOT%\\bin");
    size = sizeof data;
    ASSERT_EQ(RegQueryValueExW(k, u"Blob", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    // Six hex digits make three bytes: 00, FF, 10.
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(data[1], 0xFF);
    size = sizeof data;
    ASSERT_EQ(RegQueryValueExW(k, u"List", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_MULTI_SZ);
    // The size is in bytes, so it is halved to get characters: 3 + 1 + 3 + 1 + 1 = 9, or 18 bytes.
    // The explicit lengths keep the comparison from stopping at the zero after "one".
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data), size / 2),
              std::u16string(u"one\0two\0\0", 9));
    RegCloseKey(k);
}

TEST(RegScript, ForceRemoveReplacesTheWholeKey) {
    // Stale is not named in the script, so it can disappear only if ForceRemove drops the whole
    // Cache key before building it again with Inner.
    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE, u"Software\\Product\\Cache\\Stale", u"", u"x"),
        ERROR_SUCCESS);
    ASSERT_EQ(platform::ApplyRegistryScript(kScript, true, {{u"NAME", u"x"}}), S_OK);
    EXPECT_FALSE(KeyExists(u"Software\\Product\\Cache\\Stale"));
    EXPECT_TRUE(KeyExists(u"Software\\Product\\Cache\\Inner"));
}

TEST(RegScript, UnregisterKeepsNoRemoveAndForeignKeys) {
    ASSERT_EQ(platform::ApplyRegistryScript(kScript, true, {{u"NAME", u"x"}}), S_OK);
    // These two additions stand for another product's data: a value beside OurValue in a NoRemove
    // key, and a subkey below a key that the script owns.
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, u"Software\\Shared", u"Theirs", u"t"),
              ERROR_SUCCESS);
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, u"Software\\Product\\Settings\\Foreign",
                                       u"", u"f"),
              ERROR_SUCCESS);
    ASSERT_EQ(platform::ApplyRegistryScript(kScript, false, {{u"NAME", u"x"}}), S_OK);
    EXPECT_TRUE(KeyExists(u"Software\\Shared"));
    // A missing value gives an empty result that tests as false, so this differs from a value that
    // holds an empty string.
    EXPECT_FALSE(GetString(HKEY_LOCAL_MACHINE, u"Software\\Shared", u"OurValue"));
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\Shared", u"Theirs"), u"t");
    EXPECT_FALSE(KeyExists(u"Software\\Product\\Cache"));
    // A key that still holds someone else's subkey stays, and so do its parents.
    EXPECT_TRUE(KeyExists(u"Software\\Product\\Settings\\Foreign"));

    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, u"Software\\Product\\Settings\\Foreign",
                                       u"", u"f"),
              ERROR_SUCCESS);
    // With the foreign subkey gone, nothing keeps Settings and Product alive, so the next
    // unregistering can remove both. Software stays because it is marked NoRemove.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Product\\Settings\\Foreign");
    ASSERT_EQ(platform::ApplyRegistryScript(kScript, false, {{u"NAME", u"x"}}), S_OK);
    EXPECT_FALSE(KeyExists(u"Software\\Product"));
    EXPECT_TRUE(KeyExists(u"Software"));
    // Unregistering what is not there is no error.
    EXPECT_EQ(platform::ApplyRegistryScript(kScript, false, {{u"NAME", u"x"}}), S_OK);
}

TEST(RegScript, ErrorsAreRefusedBeforeAnythingIsWritten) {
    // Each row is a script with one error and a fragment that the message must contain. The number
    // 4294967296 is 2^32, one more than a DWORD holds, and 'ABC' has an odd count of hex digits,
    // so it does not divide into bytes.
    struct Case {
        const char16_t* script;
        const char* mentions;
    } cases[] = {
        {u"HKLM { Software { A = s 'unterminated } }", "unterminated"},
        {u"HKLM { Software { A = s 'x' }", "missing"},
        {u"HKLM { Software { A = s '%NOSUCH%' } }", "NOSUCH"},
        {u"HKLM { Software { A = q 'x' } }", "value type"},
        {u"HKLM { Software { val N = d 'abc' } }", "number"},
        {u"HKLM { Software { val N = d '4294967296' } }", "number"},
        {u"HKLM { 'Software\\Other' }", "backslash"},
        {u"HKLM { val N = s 'x' }", "root"},
        {u"HKXX { Software }", "root key"},
        {u"HKLM { Software { val N = b 'ABC' } }", "hex"},
        {u"HKLM Software", "'{'"},
    };
    for (const auto& c : cases) {
        // A valid block comes first and would create the key Written. If writing began before the
        // whole text was checked, that key would exist after the failure.
        std::u16string script = std::u16string(u"HKLM { Written }\n") + c.script;
        std::string error;
        EXPECT_EQ(platform::ApplyRegistryScript(script, true, {}, &error), DISP_E_EXCEPTION)
            << platform::ToUtf8(c.script);
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
        EXPECT_FALSE(KeyExists(u"Written"));
    }
    std::string error;
    EXPECT_EQ(platform::ParseRegistryScript(u"HKCR {\n A\n {\n B = s 'x'\n", {}, &error),
              DISP_E_EXCEPTION);
    EXPECT_EQ(error.rfind("line 5", 0), 0u) << error;
}

}  // namespace

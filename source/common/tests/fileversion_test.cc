// The file version reader against libraries whose version information and string
// tables the build embedded (the component runtime's test libraries).
#include "common/fileversion.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hresult.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/paths.h"
#include "testing/temp_root.h"

namespace {

// Builds a Windows-style path to a file beside the test binary, because the version reader and
// LoadLibraryW take paths in that form.
std::u16string Lib(const char* file) {
    return platform::FromHostPath(platform::testing::BinDir() + "/" + file);
}

TEST(FileVersion, FirstTranslationByDefault) {
    CFileVersion v;
    ASSERT_EQ(v.LoadFromFile(Lib("libComTestServer.so").c_str(), 0), S_OK);
    // The two versions differ only in their last field, 7 against 0, so a mix-up of product and
    // file version would show.
    EXPECT_EQ(v.productVersion, (CFileVersion::Version{5, 5, 1388, 7}));
    EXPECT_EQ(v.fileVersion, (CFileVersion::Version{5, 5, 1388, 0}));
    EXPECT_EQ(v.productName, u"TVG for Exchange");
    EXPECT_EQ(v.companyName, u"Зимтех");
    EXPECT_EQ(v.legalNotice, u"(c) Zimtech");
    EXPECT_EQ(v.fileDescription, u"Тестовый сервер компонентов");
    EXPECT_EQ(v.internalName, u"ComTestServer");
    EXPECT_EQ(v.comments, u"");  // not in the resource

    BSTR text = nullptr;
    // Joins the four product fields with dots into a new BSTR that the caller frees.
    ASSERT_EQ(v.FormatProductVersion(&text), S_OK);
    EXPECT_EQ(std::u16string(text), u"5.5.1388.7");
    SysFreeString(text);
    EXPECT_EQ(v.FormatProductVersion(nullptr), E_POINTER);
}

TEST(FileVersion, ChosenLanguage) {
    CFileVersion v;
    // 0x0409 is US English. A text missing from the chosen table stays empty and is not filled
    // from the Russian one.
    ASSERT_EQ(v.LoadFromFile(Lib("libComTestServer.so").c_str(), 0x0409), S_OK);
    EXPECT_EQ(v.productName, u"TVG for Exchange (en)");
    EXPECT_EQ(v.companyName, u"");  // the English table lacks it

    // Only an English translation there: the numbers are read, the texts are not.
    ASSERT_EQ(v.LoadFromFile(Lib("libComTestClient.so").c_str(), 0x0419), E_FAIL);
    // E_FAIL does not mean that nothing was read: the version numbers do not depend on a
    // translation and are set all the same.
    EXPECT_EQ(v.fileVersion, (CFileVersion::Version{1, 2, 3, 4}));
    EXPECT_EQ(v.productName, u"");
    // Language 0 takes the first translation, whatever its language, so the same file now loads
    // fully.
    ASSERT_EQ(v.LoadFromFile(Lib("libComTestClient.so").c_str(), 0), S_OK);
    EXPECT_EQ(v.productName, u"Client");
}

TEST(FileVersion, FailuresLeaveFieldsCleared) {
    CFileVersion v;
    // Fills the fields first; without this the checks for cleared fields below would pass on a
    // fresh object and prove nothing.
    ASSERT_EQ(v.LoadFromFile(Lib("libComTestServer.so").c_str(), 0), S_OK);
    // The first path does not exist, the second names a file without version information. Each has
    // its own error code, so callers can tell them apart.
    struct Case {
        std::u16string path;
        HRESULT expected;
    } cases[] = {
        {Lib("no-such-library.so"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {Lib("tvgregsvr"), HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(v.LoadFromFile(c.path.c_str(), 0), c.expected);
        EXPECT_EQ(v.productVersion, CFileVersion::Version{});
        EXPECT_EQ(v.productName, u"");
    }
    EXPECT_EQ(v.LoadFromFile(nullptr, 0), E_POINTER);
}

TEST(FileVersion, FromLoadedModule) {
    // LoadFromModule works on a module that is already loaded, and the handle remains the test's
    // to free.
    HMODULE m = LoadLibraryW(Lib("libComTestServer.so").c_str());
    ASSERT_NE(m, nullptr);
    CFileVersion v;
    EXPECT_EQ(v.LoadFromModule(m, 0), S_OK);
    EXPECT_EQ(v.internalName, u"ComTestServer");
    FreeLibrary(m);
}

TEST(FileVersion, VersionOrder) {
    using V = CFileVersion::Version;
    struct Case {
        V a, b;
        bool less;
    } cases[] = {
        {{5, 5, 1388, 0}, {5, 5, 1388, 1}, true},
        {{5, 5, 1388, 0}, {5, 6, 0, 0}, true},
        {{6, 0, 0, 0}, {5, 9, 9999, 9999}, false},
        {{5, 5, 1388, 0}, {5, 5, 1388, 0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a < c.b, c.less);
        // Two versions must be equal exactly when neither is less than the other, so == and < have
        // to change together.
        EXPECT_EQ(c.a == c.b, !c.less && !(c.b < c.a));
    }
}

// Loads the library anew for each test and releases it afterwards; the strings come from its
// embedded tables.
class StringForLanguage : public ::testing::Test {
protected:
    void SetUp() override {
        m_module = LoadLibraryW(Lib("libComTestServer.so").c_str());
        ASSERT_NE(m_module, nullptr);
    }
    void TearDown() override { FreeLibrary(m_module); }
    HMODULE m_module = nullptr;
};

TEST_F(StringForLanguage, BufferSizes) {
    const std::u16string expected = u"Тестовый сервер";  // 15 characters
    // The size goes in as the buffer's capacity and comes out as the space needed, both in
    // characters. For 15 characters of text that is 16, counting the terminator.
    DWORD size = 0;
    EXPECT_EQ(LoadStringForLanguage(m_module, 101, 0x0419, nullptr, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, expected.size() + 1);

    WCHAR buf[32];
    // At 15 the text alone would fit, yet the call fails. The buffer then holds an empty string,
    // not a shortened one.
    size = DWORD(expected.size());  // room for the text but not its terminator
    buf[0] = u'x';
    EXPECT_EQ(LoadStringForLanguage(m_module, 101, 0x0419, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, expected.size() + 1);
    EXPECT_EQ(buf[0], 0);

    // Exactly 16 is enough, which fixes the boundary between failure and success.
    size = DWORD(expected.size() + 1);
    EXPECT_EQ(LoadStringForLanguage(m_module, 101, 0x0419, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(buf), expected);

    // A zero-sized buffer is never written to.
    size = 0;
    buf[0] = u'x';
    EXPECT_EQ(LoadStringForLanguage(m_module, 101, 0x0419, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(buf[0], u'x');

    EXPECT_EQ(LoadStringForLanguage(m_module, 101, 0x0419, buf, nullptr), ERROR_INVALID_PARAMETER);
    // Set again because the calls above write to size. Id 4000 is not in the table, and that is
    // reported as its own error rather than as a small buffer.
    size = 32;
    EXPECT_EQ(LoadStringForLanguage(m_module, 4000, 0x0419, buf, &size),
              ERROR_RESOURCE_NAME_NOT_FOUND);
}

TEST_F(StringForLanguage, LanguagesAndBstr) {
    // Each successful call hands over a new BSTR, so it is freed before s is used again.
    BSTR s = nullptr;
    EXPECT_EQ(LoadStringBstrForLanguage(m_module, 101, 0x0419, &s), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(s), u"Тестовый сервер");
    SysFreeString(s);
    // No English table: the neutral one answers.
    EXPECT_EQ(LoadStringBstrForLanguage(m_module, 101, 0x0409, &s), ERROR_SUCCESS);
    // The fallback is a success, so the return code does not tell the caller that another language
    // was used.
    EXPECT_EQ(std::u16string(s), u"Test server");
    SysFreeString(s);
    // The neutral language lets the search prefer the interface language.
    EXPECT_EQ(LoadStringBstrForLanguage(m_module, 101, 0, &s), ERROR_SUCCESS);
    // The same id gives the Russian text for language 0 although a neutral table exists, so the
    // result depends on the interface language in force.
    EXPECT_EQ(std::u16string(s), u"Тестовый сервер");
    SysFreeString(s);
    EXPECT_EQ(LoadStringBstrForLanguage(m_module, 101, 0x0419, nullptr), ERROR_INVALID_PARAMETER);
    // A pointer that is not null but invalid shows that the output is set to null on failure. The
    // function must not free the incoming value, since it never was a string.
    s = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(LoadStringBstrForLanguage(m_module, 4000, 0x0419, &s), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
}

}  // namespace

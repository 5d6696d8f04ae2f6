// Resources read back from what the build embedded: string tables by language,
// named binary resources, version information from memory and from another file.
#include "platform/resource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/hresult.h"
#include "platform/module.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

// Gives the full path of a build product as a narrow string, for file reading and shell commands;
// Bin16 gives the same path for the wide API calls.
std::string Bin(const char* file) {
    return platform::testing::BinDir() + "/" + file;
}
std::u16string Bin16(const char* file) {
    return platform::ToUtf16(Bin(file));
}

// Loads the test server as an ordinary module for each test and frees it afterwards. The UI
// language outlives the module handle, so a test that changes it depends on TearDown to put it
// back.
class ServerResources : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryW(Bin16("libComTestServer.so").c_str());
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override {
        // The string table test expects Russian before it sets any language, so 0x0419 has to be
        // in force again whenever a test ends.
        platform::SetUiLanguage(0x0419);
        FreeLibrary(module_);
    }
    // The returned count becomes the length. A missing string and one given empty both yield 0 and
    // look alike here; text longer than 63 characters would be cut.
    std::u16string String(UINT id) {
        WCHAR buf[64];
        int n = LoadStringW(module_, id, buf, 64);
        return std::u16string(buf, std::size_t(n));
    }
    HMODULE module_ = nullptr;
};

TEST_F(ServerResources, StringTablePrefersUiLanguageThenNeutral) {
    // With Russian in force, 101 comes from the Russian table, while 117 has no Russian text and
    // is taken from the neutral one.
    EXPECT_EQ(String(101), u"Тестовый сервер");
    EXPECT_EQ(String(117), u"Neutral only");
    EXPECT_EQ(String(100), u"ComTestServer");
    EXPECT_EQ(String(102), u"");  // in a block that exists, but never given
    EXPECT_EQ(String(150), u"");  // given empty
    EXPECT_EQ(String(5000), u"");
    // The module stays loaded: the language is looked at on each call, so the same ID now gives
    // other text.
    platform::SetUiLanguage(0x0409);
    EXPECT_EQ(String(101), u"Test server");

    // Four characters leave room for three and the terminator. The result is the count copied, 3,
    // not the full length of 11.
    WCHAR buf[4];
    EXPECT_EQ(LoadStringW(module_, 101, buf, 4), 3);  // cut and terminated
    EXPECT_EQ(std::u16string(buf), u"Tes");
    // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself instead of
    // copying. That text need not be terminated, so the returned 12 is the only valid length, and
    // the pointer must not be used after the module is freed.
    const WCHAR* direct = nullptr;
    EXPECT_EQ(LoadStringW(module_, 117, reinterpret_cast<LPWSTR>(&direct), 0), 12);
    EXPECT_EQ(std::u16string(direct, 12), u"Neutral only");
}

TEST_F(ServerResources, FindByTypeNameAndLanguage) {
    // Type names match in any case, and "#200" means the same as the integer ID 200. Strings are
    // stored in blocks of 16 whose ID is id / 16 + 1, so 100 and 101 both lie in block 7 (100 / 16
    // = 6, plus 1), and the last two rows ask for that one block in two languages.
    struct Case {
        LPCWSTR type;
        LPCWSTR name;
        WORD lang;
        bool found;
        // Compared only for rows that must not be found; a missing type and a missing name have
        // different codes.
        DWORD error;
    } cases[] = {
        {u"XMLCONF", MAKEINTRESOURCEW(200), 0, true, 0},
        {u"xmlconf", u"#200", 0, true, 0},
        {RT_HTML, MAKEINTRESOURCEW(217), 0, true, 0},
        {RT_HTML, MAKEINTRESOURCEW(217), 0x0419, true, 0},  // falls back to neutral
        {u"XMLCONF", MAKEINTRESOURCEW(201), 0, false, ERROR_RESOURCE_NAME_NOT_FOUND},
        {u"NOTYPE", MAKEINTRESOURCEW(200), 0, false, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {RT_STRING, MAKEINTRESOURCEW(101 / 16 + 1), 0x0409, true, 0},
        {RT_STRING, MAKEINTRESOURCEW(100 / 16 + 1), 0x0419, true, 0},
    };
    for (const auto& c : cases) {
        // Clears the code left by an earlier row, so that it cannot pass for this row's result.
        SetLastError(0);
        HRSRC r = FindResourceExW(module_, c.type, c.name, c.lang);
        EXPECT_EQ(r != nullptr, c.found);
        if (!c.found) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    // FindResourceW takes the name before the type, the reverse of FindResourceExW above.
    HRSRC r = FindResourceW(module_, MAKEINTRESOURCEW(200), u"XMLCONF");
    ASSERT_NE(r, nullptr);
    auto* data = static_cast<const char*>(LockResource(LoadResource(module_, r)));
    ASSERT_NE(data, nullptr);
    // Resource data carries no terminator of its own, so the length has to come from
    // SizeofResource.
    EXPECT_EQ(std::string(data, SizeofResource(module_, r)),
              "<?xml version=\"1.0\"?>\n<root attr=\"x\">data</root>\n");
}

TEST_F(ServerResources, DataFileModuleServesResourcesWithoutRunningCode) {
    HMODULE data =
        LoadLibraryExW(Bin16("libComTestClient.so").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(GetModuleHandleW(u"ComTestClient"), nullptr);  // not mapped
    // A module opened as data offers its resources but no entry points.
    EXPECT_EQ(GetProcAddress(data, "ClientCreate"), nullptr);
    EXPECT_NE(FindResourceW(data, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
    // The fixture already holds this library as a running module. Opening it as data must work
    // beside that, and each handle is freed separately.
    HMODULE again =
        LoadLibraryExW(Bin16("libComTestServer.so").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(again, nullptr);
    HRSRC r = FindResourceW(again, MAKEINTRESOURCEW(101), u"REGISTRY");
    ASSERT_NE(r, nullptr);
    std::string script(static_cast<const char*>(LockResource(LoadResource(again, r))),
                       SizeofResource(again, r));
    // The placeholder is still there, so the resource holds the script text before any
    // replacement.
    EXPECT_NE(script.find("%MODULE%"), std::string::npos);
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_TRUE(FreeLibrary(data));
    // A full path names the file the way the system names it.
    HMODULE byName =
        LoadLibraryExW(Bin16("ComTestClient.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(byName, nullptr);
    EXPECT_NE(FindResourceW(byName, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
    EXPECT_TRUE(FreeLibrary(byName));
}

// Asks for the size first, then fills a block of that size. A file without version information
// gives an empty block, so callers check for that before querying. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::vector<BYTE> VersionOf(const std::string& path) {
    std::u16string p = platform::ToUtf16(path);
    // Starts at 1 so that the check below proves the call sets it to 0.
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeW(p.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<BYTE> block(size);
    if (size) {
        EXPECT_TRUE(GetFileVersionInfoW(p.c_str(), 0, size, block.data()));
    }
    return block;
}

TEST(VersionInfo, ReadFromAFileThatIsNotLoaded) {
    auto block = VersionOf(Bin("libComTestServer.so"));
    ASSERT_FALSE(block.empty());
    // Holds only while nothing else in the process keeps the library loaded; it shows that the
    // version was read from the file alone.
    EXPECT_EQ(GetModuleHandleW(u"ComTestServer"), nullptr);

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // The path "\\" selects the fixed part. The pointers returned here and below point into the
    // block, so it must outlive them.
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    // Each half holds two 16-bit parts, the higher one first: 0x00050005 is 5.5 and 1388 << 16 is
    // 1388.0, together 5.5.1388.0. The product version differs in its last part, 7.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00050005u);
    EXPECT_EQ(fixed->dwFileVersionLS, (1388u << 16) | 0u);
    EXPECT_EQ(fixed->dwProductVersionLS, (1388u << 16) | 7u);

    WORD* pairs = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&pairs), &len));
    // This length is in bytes: two pairs of language and code page, four WORDs of 2 bytes.
    ASSERT_EQ(len, 8u);  // listed in the order given: Russian first
    EXPECT_EQ(pairs[0], 0x0419);
    EXPECT_EQ(pairs[1], 1251);
    EXPECT_EQ(pairs[2], 0x0409);
    EXPECT_EQ(pairs[3], 1252);

    WCHAR* text = nullptr;
    // The table name is the language and code page in hex: 0419, then 04e3, which is 1251. It has
    // to match a pair listed above.
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\041904e3\\CompanyName",
                               reinterpret_cast<void**>(&text), &len));
    // For strings the length counts characters, not bytes: six letters and the terminator.
    EXPECT_EQ(len, 7u);  // with the terminator
    EXPECT_EQ(std::u16string(text), u"Зимтех");
    // The table was asked for as 04e3 and here as 04E4, and the value name is in lower case:
    // lookup ignores case.
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904E4\\productname",
                               reinterpret_cast<void**>(&text), &len));
    EXPECT_EQ(std::u16string(text), u"TVG for Exchange (en)");
    // First a value missing from an existing table, then a table that does not exist. Neither
    // falls back to another table.
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\041904e3\\Comments",
                                reinterpret_cast<void**>(&text), &len));
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\04190000\\CompanyName",
                                reinterpret_cast<void**>(&text), &len));
}

TEST(VersionInfo, FilesWithoutVersionOrBrokenFail) {
    const std::string root = platform::testing::TestRoot();
    std::string lib = platform::testing::ReadFile(Bin("libComTestServer.so"));
    // Only a missing file has its own error code. A text file, an image without resources and a
    // truncated image all report that there is no resource data.
    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {
        {root + "/missing.so", ERROR_FILE_NOT_FOUND},
        {platform::testing::WriteFile("text.txt", "not an image"), ERROR_RESOURCE_DATA_NOT_FOUND},
        // An image with no resources at all.
        {Bin("tvgregsvr"), ERROR_RESOURCE_DATA_NOT_FOUND},
        // Cut short: section headers point past the end of the file.
        {platform::testing::WriteFile("cut.so", lib.substr(0, lib.size() / 2)),
         ERROR_RESOURCE_DATA_NOT_FOUND},
    };
    for (const auto& c : cases) {
        std::u16string p = platform::ToUtf16(c.path);
        SetLastError(0);
        // The handle pointer is optional, so null is passed here.
        EXPECT_EQ(GetFileVersionInfoSizeW(p.c_str(), nullptr), 0u) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
}

TEST(VersionInfo, CutCopyStaysWithinTheBuffer) {
    auto block = VersionOf(Bin("libComTestServer.so"));
    std::u16string p = Bin16("libComTestServer.so");
    std::vector<BYTE> small(100);
    // A buffer smaller than the block is no error: the call succeeds and copies only what fits.
    ASSERT_TRUE(GetFileVersionInfoW(p.c_str(), 0, DWORD(small.size()), small.data()));
    WCHAR* text = nullptr;
    UINT len = 0;
    // The lookup must stop at the end of the 100 bytes and fail, although lengths recorded in the
    // data may describe the full block. In the standard layout the header and fixed part already
    // take 92 bytes.
    EXPECT_FALSE(VerQueryValueW(small.data(), u"\\StringFileInfo\\041904e3\\CompanyName",
                                reinterpret_cast<void**>(&text), &len));
}

TEST(ResourceCompiler, RejectsBadDescriptions) {
    // The rows are an ID that is not a number, an unclosed quote, a version of three parts, a
    // missing input file, an unknown keyword, and the same string given twice for one language.
    struct Case {
        const char* text;
    } cases[] = {
        {"string 1049 abc \"x\"\n"}, {"string 1049 1 \"unterminated\n"},
        {"fileversion 1.2.3\n"},     {"resource XML 1 0 no-such-file.xml\n"},
        {"frobnicate 1\n"},          {"string 0 1 \"a\"\nstring 0 1 \"b\"\n"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // A separate name for each row keeps the output of one run from being mistaken for that of
        // another.
        std::string desc =
            platform::testing::WriteFile("bad" + std::to_string(i++) + ".res", c.text);
        // Error text is expected here, so it is kept out of the test log; only the exit status
        // counts.
        std::string cmd = "'" + Bin("tvgrc") + "' '" + desc + "' '" + desc + ".cc' 2>/dev/null";
        EXPECT_NE(std::system(cmd.c_str()), 0) << c.text;
        // A failed run must leave no output file, not even a partial one.
        EXPECT_FALSE(std::ifstream(desc + ".cc").good()) << c.text;
    }
}

}  // namespace

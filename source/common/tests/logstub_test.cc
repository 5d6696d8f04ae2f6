#include "common/logstub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

// A folder below the machine root holding the given libraries of the build, under
// the file names given.
std::u16string Folder(const char* name,
                      std::initializer_list<std::pair<const char*, const char*>> libs) {
    std::u16string folder = u"C:\\Plugins\\" + platform::ToUtf16(name);
    fs::path dir = platform::ToHostPath(folder);
    fs::create_directories(dir);
    for (auto [from, to] : libs)
        fs::copy_file(fs::path(platform::testing::BinDir()) / from, dir / to,
                      fs::copy_options::overwrite_existing);
    return folder;
}

std::u16string CurrentDirectory() {
    WCHAR buf[1024];
    DWORD n = GetCurrentDirectoryW(1024, buf);
    return std::u16string(buf, n);
}

TEST(LogStub, UnboundTableIsSilent) {
    EXPECT_TRUE(CallFilterEvent(0x4C810002));
    EXPECT_EQ(CallAllocateMemory(64), nullptr);
    EXPECT_EQ(CallLogPostStart(), S_OK);
    EXPECT_EQ(UnloadLogLibraries(), S_OK);
}

TEST(LogStub, BadFoldersAreRefusedBeforeAnythingLoads) {
    EXPECT_EQ(LoadLogLibraries(nullptr), E_POINTER);
    EXPECT_EQ(LoadLogLibraries(u""), E_INVALIDARG);
}

TEST(LogStub, LoadsCountsAndReleasesOnTheLastUnload) {
    auto folder = Folder("good", {{"liblogpost.so", "libLogPost.so"}, {"liblog.so", "libLog.so"}});
    auto other = Folder("other", {{"liblogpost.so", "libLogPost.so"}, {"liblog.so", "libLog.so"}});
    auto cwd = CurrentDirectory();
    ASSERT_EQ(LoadLogLibraries(folder.c_str()), S_OK);
    EXPECT_EQ(CurrentDirectory(), cwd);
    void* block = CallAllocateMemory(64);
    EXPECT_NE(block, nullptr);  // the log library's allocator answers now
    CallDeallocateMemory(block);

    // A second plug-in connection in the same process, with another folder, only counts.
    ASSERT_EQ(LoadLogLibraries(other.c_str()), S_OK);

    EXPECT_EQ(UnloadLogLibraries(), S_OK);
    block = CallAllocateMemory(64);
    EXPECT_NE(block, nullptr);  // still one user
    CallDeallocateMemory(block);
    EXPECT_EQ(UnloadLogLibraries(), S_OK);
    EXPECT_EQ(CallAllocateMemory(64), nullptr);
    EXPECT_TRUE(CallFilterEvent(0x4C810002));
    // More unloads than loads change nothing, and a new load binds again.
    EXPECT_EQ(UnloadLogLibraries(), S_OK);
    ASSERT_EQ(LoadLogLibraries(folder.c_str()), S_OK);
    block = CallAllocateMemory(8);
    EXPECT_NE(block, nullptr);
    CallDeallocateMemory(block);
    EXPECT_EQ(UnloadLogLibraries(), S_OK);
}

TEST(LogStub, MissingLogClientFailsWithFileNotFoundAndStaysSilent) {
    auto folder = Folder("nolog", {{"liblog.so", "libLog.so"}});
    auto cwd = CurrentDirectory();
    EXPECT_EQ(LoadLogLibraries(folder.c_str()), HRESULT(0x8007007E));
    EXPECT_EQ(CurrentDirectory(), cwd);
    EXPECT_TRUE(CallFilterEvent(0x4C810002));
    EXPECT_EQ(CallAllocateMemory(64), nullptr);
}

TEST(LogStub, MissingEntryPointFailsAndReleasesBoth) {
    // A library that is not the log client stands under its name.
    auto folder = Folder("wrong", {{"liblog.so", "libLogPost.so"}, {"liblog.so", "libLog.so"}});
    EXPECT_EQ(LoadLogLibraries(folder.c_str()), HRESULT(0x8007007F));
    EXPECT_EQ(GetModuleHandleW((folder + u"\\libLogPost.so").c_str()), nullptr);
    EXPECT_EQ(CallAllocateMemory(64), nullptr);
}

}  // namespace

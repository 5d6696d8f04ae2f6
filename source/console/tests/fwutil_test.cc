// The framework utilities: the task-allocator list, the out-pointer check, system
// message texts and module file names of any length.
#include "console/fwutil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/module.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

using namespace console;

TEST(CheckOutPointer, NullEmptyAndHeld) {
    // The value 0x10 is only there to be non-null and is not dereferenced in the test.
    // CheckOutPointer gets the address of the variable, so a held pointer gives E_INVALIDARG and
    // an empty one S_OK.
    int* held = reinterpret_cast<int*>(0x10);
    int* empty = nullptr;
    EXPECT_EQ(CheckOutPointer<int>(nullptr), E_POINTER);
    EXPECT_EQ(CheckOutPointer(&held), E_INVALIDARG);
    EXPECT_EQ(CheckOutPointer(&empty), S_OK);
}

// Destructor runs are counted in a static, so they can still be read after the elements' memory is
// gone. Placement new below builds each element directly in the array, so no temporary adds to the
// count.
struct Counted {
    static inline int destroyed = 0;
    int value;
    ~Counted() { ++destroyed; }
};

TEST(CCoTaskArray, FreeDestroysEachElementFreesTheArrayAndEmpties) {
    Counted::destroyed = 0;
    {
        CCoTaskArray<Counted> list;
        EXPECT_EQ(list.Count(), 0u);
        EXPECT_EQ(list.Data(), nullptr);
        *list.DataPtr() = static_cast<Counted*>(CoTaskMemAlloc(3 * sizeof(Counted)));
        // CoTaskMemAlloc gives raw memory, so the elements must be constructed before the count is
        // set: from then on the list will run a destructor on each of them.
        for (int i = 0; i < 3; ++i) new (&(*list.DataPtr())[i]) Counted{i};
        *list.CountPtr() = 3;
        EXPECT_EQ(list[2].value, 2);
        list.Free();
        EXPECT_EQ(Counted::destroyed, 3);
        EXPECT_EQ(list.Count(), 0u);
        EXPECT_EQ(list.Data(), nullptr);
        // Filled again, the destructor frees the second array too (the leak check
        // of the sanitizer sees a forgotten one).
        *list.DataPtr() = static_cast<Counted*>(CoTaskMemAlloc(sizeof(Counted)));
        new (list.Data()) Counted{9};
        *list.CountPtr() = 1;
    }
    // Three destructions came from Free and one from the list's own destructor at the closing
    // brace, 3 + 1 = 4.
    EXPECT_EQ(Counted::destroyed, 4);
}

TEST(SystemMessage, KnownNumberGivesItsText) {
    std::u16string text;
    ASSERT_EQ(FormatSystemMessage(5, text), S_OK);
    EXPECT_EQ(text, u"Доступ запрещен.\r\n");
    platform::Bstr b;
    // The same error wrapped as an HRESULT, 0x80070005, must find the same text as the bare 5,
    // with its closing line break kept.
    ASSERT_EQ(GetSystemMessageBstr(DWORD(HRESULT_FROM_WIN32(5)), b.put()), S_OK);
    EXPECT_EQ(b.view(), u"Доступ запрещен.\r\n");
}

TEST(SystemMessage, OutPointerThatHoldsAStringIsRefusedAndLeftAlone) {
    BSTR held = SysAllocString(u"kept");
    // The pointer is remembered as well as the text, so that an equal copy put in its place would
    // also be noticed.
    BSTR before = held;
    EXPECT_EQ(GetSystemMessageBstr(5, &held), E_INVALIDARG);
    EXPECT_EQ(held, before);
    EXPECT_EQ(platform::BstrView(held), u"kept");
    // Replacing frees it first (the leak check would see it otherwise).
    EXPECT_EQ(ReplaceWithSystemMessage(5, &held), S_OK);
    EXPECT_EQ(platform::BstrView(held), u"Доступ запрещен.\r\n");
    SysFreeString(held);
    EXPECT_EQ(GetSystemMessageBstr(5, nullptr), E_POINTER);
}

TEST(SystemMessage, UnknownNumberGivesTheLookupsLastErrorAndNoText) {
    BSTR out = nullptr;
    // The result describes the failed lookup, not the number asked for: 0x13D is 317, the lookup's
    // own error.
    EXPECT_EQ(GetSystemMessageBstr(0x12345, &out), HRESULT(0x8007013D));  // ERROR_MR_MID_NOT_FOUND
    EXPECT_EQ(out, nullptr);
    BSTR replaced = SysAllocString(u"old");
    EXPECT_EQ(ReplaceWithSystemMessage(0x12345, &replaced), HRESULT(0x8007013D));
    // The old string is given up even when no new text is found, so the caller has nothing left to
    // free.
    EXPECT_EQ(replaced, nullptr);
}

TEST(LastErrorAsHResult, PositiveZeroAndNegative) {
    EXPECT_EQ(HResultFromLastError(5), HRESULT(0x80070005));
    // Only the low 16 bits fit into the code: 0x12345 keeps 0x2345, which gives 0x80072345. Zero
    // stays success, and a value that is already negative as an HRESULT passes unchanged.
    EXPECT_EQ(HResultFromLastError(0x12345), HRESULT(0x80072345));
    EXPECT_EQ(HResultFromLastError(0), HRESULT(0));
    EXPECT_EQ(HResultFromLastError(0x80004005u), E_FAIL);
}

TEST(ModuleFileName, PathLongerThanTheFirstBufferIsReadWhole) {
    namespace fs = std::filesystem;
    std::string deep = platform::testing::TestRoot() + "/long";
    while (deep.size() < 600) deep += "/folder_with_a_rather_long_name";
    fs::create_directories(deep);
    const std::string copy = deep + "/libErrLex.so";
    // The library is loaded from a copy, because the name reported for a module is the path it was
    // loaded from.
    fs::copy_file(platform::testing::BinDir() + "/libErrLex.so", copy);
    HMODULE module = LoadLibraryW(platform::ToUtf16(copy).c_str());
    ASSERT_NE(module, nullptr);
    std::u16string path;
    ASSERT_EQ(GetModuleFileNameString(module, path), S_OK);
    EXPECT_GT(path.size(), 600u);
    // The name's 12 characters must stand at the very end, which a path cut off at a buffer's size
    // would fail.
    EXPECT_EQ(path.substr(path.size() - 12), u"libErrLex.so");
    EXPECT_EQ(platform::ModuleHostPath(module), copy);
    std::u16string program;
    ASSERT_EQ(GetModuleFileNameString(nullptr, program), S_OK);
    EXPECT_NE(program.find(u"tvgadmin_tests"), std::u16string::npos);
    FreeLibrary(module);
}

}  // namespace

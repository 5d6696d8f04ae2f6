// Registration of the snap-in library: both classes, the snap-in's MMC keys and the
// type library, written by DllRegisterServer (directly and through the project's
// registration tool) and removed again without the shared parent keys.
#include <gtest/gtest.h>

#include <string>

#include "platform/module.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

using platform::reg::GetString;
using platform::reg::SubKeys;

// The braces hold the same GUID as kDataClsid, so the snap-in is listed under the class id of its
// component data class. The two constants have to change together.
constexpr char16_t kSnapin[] =
    u"Software\\Microsoft\\MMC\\Snapins\\{7E3C5CDE-1A1A-478A-9525-A9974EABB5B5}";
constexpr char16_t kAboutClsid[] = u"{98B298AE-C6D8-462A-BD70-DD70434CFFE6}";
constexpr char16_t kDataClsid[] = u"{7E3C5CDE-1A1A-478A-9525-A9974EABB5B5}";
constexpr char16_t kNodeType[] = u"{2974380C-4C4B-11d2-89D8-000021473128}";

// Opens the key read-only, so a check never creates what it looks for. Every failure to open
// counts as absent, not only a missing key. The view is copied into a string first because the
// call needs a terminating null, which a string_view does not promise.
bool KeyExists(HKEY root, std::u16string_view path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, std::u16string(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

std::string Library() {
    return platform::testing::BinDir() + "/libTVGAdmin.so";
}

using Entry = HRESULT (*)();

class Registration : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, but TearDown still runs. That is why m_module
    // starts as null and is tested before it is freed.
    void SetUp() override {
        m_module = LoadLibraryW(platform::ToUtf16(Library()).c_str());
        ASSERT_NE(m_module, nullptr);
        // Both entry points lie inside the loaded library, so they may be called only until
        // TearDown frees it.
        m_reg = reinterpret_cast<Entry>(GetProcAddress(m_module, "DllRegisterServer"));
        m_unreg = reinterpret_cast<Entry>(GetProcAddress(m_module, "DllUnregisterServer"));
        ASSERT_TRUE(m_reg && m_unreg);
    }
    void TearDown() override {
        if (m_module) FreeLibrary(m_module);
    }
    // Checks the registry itself rather than what registering returned, so the same expectations
    // serve the direct call and the tool.
    void ExpectRegistered() {
        for (auto [clsid, name, progId] :
             {std::tuple{kAboutClsid, u"TVGAbout Class", u"TVGAdmin.TVGAbout"},
              std::tuple{kDataClsid, u"TVGComponentData Class", u"TVGAdmin.TVGComponentData"}}) {
            // For the first tuple, key becomes CLSID\{98B298AE-...} and pid TVGAdmin.TVGAbout, so
            // the versioned name expected below is TVGAdmin.TVGAbout.1.
            std::u16string key = u"CLSID\\" + std::u16string(clsid);
            std::u16string pid(progId);
            EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, key, u""), name);
            EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, key + u"\\ProgID", u""), pid + u".1");
            EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, key + u"\\VersionIndependentProgID", u""), pid);
            EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, key + u"\\TypeLib", u""),
                      u"{C0C9F1EC-CC7D-4224-93F5-FC703083898B}");
            auto server = GetString(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"");
            // The next line dereferences the value, so a missing one has to stop here. The
            // assertion leaves only this helper: the calling test goes on and still unregisters.
            ASSERT_TRUE(server);
            // Only the file name is looked for, as the directory in front of it depends on where
            // the binaries were built.
            EXPECT_NE(server->find(u"libTVGAdmin.so"), std::u16string::npos);
            // No threading model: the console calls the snap-in on its one thread.
            EXPECT_FALSE(
                GetString(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"ThreadingModel"));
            EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, pid, u""), name);
            // The names must form a closed chain: the plain name's CurVer leads to the .1 name,
            // whose CLSID key leads back to the class that named them.
            EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, pid + u"\\CurVer", u""), pid + u".1");
            EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, pid + u".1\\CLSID", u""), clsid);
        }
        const std::u16string product = u"Quorvanta Mailward for Microsoft Exchange Server 2003";
        EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, kSnapin, u""), product);
        EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, kSnapin, u"NameString"), product);
        EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, kSnapin, u"About"), kAboutClsid);
        // The whole list is compared, so a second node type below the snap-in fails the test just
        // as a missing one does.
        EXPECT_EQ(SubKeys(HKEY_LOCAL_MACHINE, std::u16string(kSnapin) + u"\\NodeTypes"),
                  std::vector<std::u16string>{kNodeType});
        EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kSnapin) + u"\\StandAlone"));
        EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\MMC\\NodeTypes\\" +
                                                      std::u16string(kNodeType)));
        const std::u16string typelib = u"TypeLib\\{C0C9F1EC-CC7D-4224-93F5-FC703083898B}\\1.0";
        EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, typelib, u""), u"TVGAdmin 1.0 Type Library");
        // The type library must name exactly the file the data class is served from. The loop
        // above has asserted that this value exists, so two missing values cannot pass as equal.
        EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, typelib + u"\\0\\win32", u""), server_path());
        EXPECT_EQ(
            GetString(HKEY_CLASSES_ROOT, u"Interface\\{2453BE31-CD31-4051-BEA1-65F8A5343496}", u""),
            u"ITVGResultDataStub");
    }
    std::optional<std::u16string> server_path() {
        return GetString(HKEY_CLASSES_ROOT,
                         u"CLSID\\" + std::u16string(kDataClsid) + u"\\InprocServer32", u"");
    }
    // The counterpart of ExpectRegistered: the keys belonging to this library must be gone, while
    // the parents that other snap-ins and classes share must still be there.
    void ExpectUnregisteredKeepingParents() {
        for (auto clsid : {kAboutClsid, kDataClsid})
            EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\" + std::u16string(clsid)));
        // The versioned and the plain names are separate keys directly below the classes root, so
        // removing one does not remove the other.
        for (auto pid : {u"TVGAdmin.TVGAbout", u"TVGAdmin.TVGAbout.1", u"TVGAdmin.TVGComponentData",
                         u"TVGAdmin.TVGComponentData.1"})
            EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, pid)) << platform::ToUtf8(pid);
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kSnapin));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\MMC\\NodeTypes\\" +
                                                       std::u16string(kNodeType)));
        EXPECT_FALSE(
            KeyExists(HKEY_CLASSES_ROOT, u"TypeLib\\{C0C9F1EC-CC7D-4224-93F5-FC703083898B}"));
        EXPECT_FALSE(
            KeyExists(HKEY_CLASSES_ROOT, u"Interface\\{2453BE31-CD31-4051-BEA1-65F8A5343496}"));
        for (auto kept : {u"Software\\Microsoft\\MMC", u"Software\\Microsoft\\MMC\\Snapins",
                          u"Software\\Microsoft\\MMC\\NodeTypes"})
            EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kept)) << platform::ToUtf8(kept);
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID"));
    }
    HMODULE m_module = nullptr;
    Entry m_reg = nullptr;
    Entry m_unreg = nullptr;
};

TEST_F(Registration, RegisterWritesBothClassesTheSnapinAndTheTypeLibrary) {
    ASSERT_EQ(m_reg(), S_OK);
    ExpectRegistered();
    // Another snap-in's key below Snapins survives this one's removal.
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE,
                                       u"Software\\Microsoft\\MMC\\Snapins\\{other}", u"", u"x"),
              ERROR_SUCCESS);
    ASSERT_EQ(m_unreg(), S_OK);
    ExpectUnregisteredKeepingParents();
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\MMC\\Snapins\\{other}"));
}

// Returns the tool's exit code, or a negative value when there is none: -1 if it did not start, -2
// if it was still running after 60 seconds. Neither equals the 0 the test expects.
int RunTool(const std::vector<std::string>& args) {
    DWORD pid = 0;
    HANDLE h = platform::SpawnProcess(platform::testing::BinDir() + "/tvgregsvr", args, &pid);
    if (!h) return -1;
    if (WaitForSingleObject(h, 60000) != WAIT_OBJECT_0) {
        // A tool that hangs is ended here, so that it cannot go on changing the registry while
        // later tests read it.
        TerminateProcess(h, 1);
        CloseHandle(h);
        return -2;
    }
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return int(code);
}

TEST_F(Registration, TheRegistrationToolRegistersAndUnregistersTheSnapin) {
    // The tool runs as a process of its own and has exited by the time RunTool returns 0, so the
    // checks that follow read finished results through the shared registry.
    ASSERT_EQ(RunTool({"-s", Library()}), 0);
    ExpectRegistered();
    ASSERT_EQ(RunTool({"-s", "-u", Library()}), 0);
    ExpectUnregisteredKeepingParents();
}

}  // namespace

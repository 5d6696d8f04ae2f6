// The installer host over the package the build makes, each test on a machine root of
// its own: an unattended install, a repair, an upgrade over the earlier edition with
// its configuration carried over, a removal that leaves only what the user made, and
// a failing action that rolls everything back with the log naming it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/msi.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/svc.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

// Runs the built tvginstall as a child process against a private machine root and judges it by
// what it leaves there: files, registry keys, registered services, the exit code and the log. The
// fixture gives each of its tests a new root and points the environment at it before anything is
// started. Within a test the steps build on each other, as a repair or removal needs the
// installation made before it. The last test does without the fixture: it builds a tiny package
// from SQL and reads it through the Msi functions in its own process.
constexpr char16_t kProduct[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{6B1E2A4C-3F5D-4E7A-9C1B-"
    u"2D8F0A6E4B37}";
// The product the upgrade test plants in the registry beforehand and expects to be gone
// afterwards.
constexpr char16_t kOldProduct[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{9D0F9827-104C-4D83-A0FF-"
    u"B9856B7B86BC}";
constexpr char16_t kVirusScan[] = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";

// A file that cannot be opened reads as an empty string, so a missing log or configuration shows
// up as a failed search for its text.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Any failure to open the key counts as absent, not just a missing key.
bool KeyExists(const char16_t* key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != 0) return false;
    RegCloseKey(k);
    return true;
}

// Creates the key or opens the one that is there, so several values can be set in turn. The ASSERT
// leaves only this helper, not the calling test.
void SetString(const std::u16string& key, const char16_t* name, const std::u16string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              0);
    // The size is in bytes and includes the terminator: "ZTR 5.5" has 7 characters and is stored
    // as (7 + 1) * 2 = 16 bytes.
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * 2));
    RegCloseKey(k);
}

void SetDword(const std::u16string& key, const char16_t* name, DWORD v) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              0);
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    RegCloseKey(k);
}

// Holds the paths of one test's machine. The host's C: drive is looked for in the folder c below
// root, so prog is the install folder as seen from outside.
class InstallerHost : public ::testing::Test {
protected:
    void SetUp() override {
        // Static, so it counts on across the tests of one process: the roots end in /i1, /i2 and
        // so on, and no test sees another's files.
        static int n = 0;
        root = platform::testing::TestRoot() + "/i" + std::to_string(++n);
        fs::create_directories(root);
        setenv("TVG_ROOT", root.c_str(), 1);
        // A leak report from a sanitized child would replace its exit code, and the tests compare
        // that code.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        setenv("TVG_PROCESSORS", "1", 1);
        prog = root + "/c/Program Files/TVG4Exchange";
        log = root + "/install.log";
    }
    // The other two variables stay set; the next SetUp overwrites TVG_ROOT with its own root.
    void TearDown() override { unsetenv("TVG_PROCESSORS"); }

    // Returns the host's exit code, or -1 if it did not start and -2 if it ran longer than 240000
    // ms, four minutes. No test expects a negative value, so both fail the comparison. The log
    // path is the same for every run of a test.
    int Run(const std::string& command, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {command, platform::testing::BinDir() + "/TVG4Exchange.msi",
                                         "--log", log, "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        DWORD pid = 0;
        HANDLE p = platform::SpawnProcess(platform::testing::BinDir() + "/tvginstall", args, &pid);
        if (!p) return -1;
        if (WaitForSingleObject(p, 240000) != WAIT_OBJECT_0) {
            TerminateProcess(p, 9);
            // Termination need not be finished when the call returns; waiting ensures the process
            // is gone before the test goes on.
            WaitForSingleObject(p, INFINITE);
            CloseHandle(p);
            return -2;
        }
        DWORD code = 0;
        GetExitCodeProcess(p, &code);
        CloseHandle(p);
        return int(code);
    }

    bool ServiceRegistered(const char16_t* name) {
        for (const auto& s : platform::svc::ServiceNames())
            if (platform::EqualsNoCase(s, name)) return true;
        return false;
    }

    // Files below the root, except the machine's own databases and the install log.
    std::vector<std::string> FilesLeft() {
        // Only regular files below c are listed, outside Windows/Temp, so empty folders left
        // behind do not count. Paths are relative to root and start with "c/". The order is that
        // of the directory walk, which is unspecified.
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(root + "/c"))
            if (e.is_regular_file() &&
                e.path().string().find("/c/Windows/Temp/") == std::string::npos)
                out.push_back(fs::relative(e.path(), root).string());
        return out;
    }

    std::string root, prog, log;
};

// Three runs on one root: the repair works on what the install made, and the removal on what the
// repair left. ASSERT stops the test when a run fails, since the later checks would mean nothing,
// and prints the log.
TEST_F(InstallerHost, InstallsRepairsAndRemovesUnattended) {
    ASSERT_EQ(Run("install"), 0) << Slurp(log);
    EXPECT_TRUE(fs::exists(prog + "/zimtvgesrv"));
    EXPECT_TRUE(fs::exists(prog + "/libConfig.so"));
    EXPECT_TRUE(fs::exists(prog + "/bases/master.xml"));
    EXPECT_FALSE(fs::exists(prog + "/libScriptEngine.so"));  // a library for the tests only
    struct stat st {};
    ASSERT_EQ(::stat((prog + "/zimtvgesrv.conf").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the configuration may be read
    // and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string conf = Slurp(prog + "/zimtvgesrv.conf");
    // The configuration holds the path in its Windows form, though the file itself lies under
    // root.
    EXPECT_NE(conf.find("C:\\Program Files\\TVG4Exchange\\ZimssAdapter.dll"), std::string::npos);
    EXPECT_TRUE(KeyExists(kProduct));
    EXPECT_TRUE(ServiceRegistered(u"QTVG4E"));
    WCHAR library[512] = {};
    // In bytes: 1024 - 2 = 1022. The last character stays zero whatever is read, so the array can
    // be turned into a string. If the read fails, the array stays empty and the comparison below
    // fails.
    DWORD size = sizeof library - 2, type = 0;
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVirusScan, 0, KEY_READ, &k), 0);
    RegQueryValueExW(k, u"Library", nullptr, &type, reinterpret_cast<BYTE*>(library), &size);
    RegCloseKey(k);
    EXPECT_EQ(std::u16string(library), u"C:\\Program Files\\TVG4Exchange\\tvg4evs25.dll");
    std::string text = Slurp(log);
    EXPECT_NE(text.find("Action ended"), std::string::npos);
    EXPECT_NE(text.find("install completed"), std::string::npos);

    // A repair puts back a lost program and keeps the administrator's configuration.
    fs::remove(prog + "/tvgscan");
    // Opened to append, so the installed text stays and the mark follows it. The temporary stream
    // closes at the end of the statement, before the repair starts.
    std::ofstream(prog + "/zimtvgesrv.conf", std::ios::app) << "<!-- edited -->";
    ASSERT_EQ(Run("repair"), 0) << Slurp(log);
    EXPECT_TRUE(fs::exists(prog + "/tvgscan"));
    EXPECT_NE(Slurp(prog + "/zimtvgesrv.conf").find("<!-- edited -->"), std::string::npos);

    // The removal leaves what the user made (the service's logs, the mail) and no
    // service, registration or file of the product.
    fs::create_directories(prog + "/logs");
    // Opening a stream creates no folders, so the folder has to be made first.
    std::ofstream(prog + "/logs/20261219.log") << "a line";
    fs::create_directories(root + "/c/ProgramData/TVG4Exchange/Mail/example.test/demo/new");
    std::ofstream(root + "/c/ProgramData/TVG4Exchange/Mail/example.test/demo/new/1.eml") << "m";
    ASSERT_EQ(Run("remove"), 0) << Slurp(log);
    auto left = FilesLeft();
    // Sorted because the comparison is exact and in order: one file too many fails it just as one
    // too few does.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{
                        "c/Program Files/TVG4Exchange/logs/20261219.log",
                        "c/ProgramData/TVG4Exchange/Mail/example.test/demo/new/1.eml"}));
    for (const char16_t* s : {u"QTVG4E", u"TVGStoreHost", u"TVGSmtpHost", u"TVGRspamd"})
        EXPECT_FALSE(ServiceRegistered(s)) << platform::ToUtf8(s);
    EXPECT_FALSE(KeyExists(kProduct));
    EXPECT_FALSE(KeyExists(kVirusScan));
    // Nothing left to remove.
    EXPECT_EQ(Run("remove"), 5);
}

// Plants the state of an earlier installation by hand, in the registry and on disk, then upgrades
// over it and looks for the old settings in the new configuration.
TEST_F(InstallerHost, UpgradesTheEarlierEditionWithItsSettings) {
    // The earlier edition: registered with its server component in the install
    // folder, its configuration switching anti-spam filtering on, store scanning on
    // with four threads, and bases of its own that the upgrade clears away.
    SetString(kOldProduct, u"DisplayName", u"ZTR 5.5");
    SetString(kOldProduct, u"DisplayVersion", u"5.5.1354.0");
    SetString(kOldProduct, u"InstallLocation", u"C:\\Program Files\\TVG4Exchange\\");
    // The component's key has one value per product: the name is the old product's code and the
    // data its folder.
    SetString(
        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\Components\\"
        u"{E299966E-A131-4E7F-8D34-A0E8C3BCFBC4}",
        u"{9D0F9827-104C-4D83-A0FF-B9856B7B86BC}", u"C:\\Program Files\\TVG4Exchange\\");
    SetDword(kVirusScan, u"Enabled", 1);
    // The number to follow: 4 here must come back as dwVsapiThreads in the upgraded configuration.
    SetDword(kVirusScan, u"ScanningThreads", 4);
    SetString(kVirusScan, u"Library", u"C:\\Program Files\\TVG4Exchange\\tvg4evs25.dll");
    fs::create_directories(prog + "/bases");
    std::ofstream(prog + "/bases/old.set") << "old bases";
    std::ofstream(prog + "/tvg4evs25.dll") << "the earlier plug-in";
    // The switch is reached in steps. The alias "local" names the namespace "old-local"; its data
    // entry joins the subset A9F40030, which is "ASBr", to the id ABCDEF00; the item with that
    // guid holds Enabled = 1. The item writes its guid in lower case and without braces, so a
    // plain text comparison of the two would not match.
    std::ofstream(prog + "/zimtvgesrv.conf")
        << "<?xml version='1.0' encoding='Windows-1251'?>\n<root>"
           "<item guid=\"9c5b1e59-89d0-4117-97ce-1668a33754c7\"><cfgMgrSettings>"
           "<namespace name=\"old-local\" parent=\"\" "
           "id=\"{11111111-1111-1111-1111-111111111111}\">"
           "<data subsetId=\"{A9F40030-4154-4BDB-8E40-A869B4459353}\" "
           "bindToNSId=\"{ABCDEF00-2222-2222-2222-222222222222}\" Persistent=\"yes\"/></namespace>"
           "<alias name=\"local\" namespace=\"old-local\" uniqueSystemId=\"\"/>"
           "<subset id=\"{A9F40030-4154-4BDB-8E40-A869B4459353}\" coclassid=\"{016A0A55-9BBD-46D5-"
           "987D-920682E7E787}\" name=\"ASBr\"/></cfgMgrSettings></item>"
           "<item guid=\"abcdef00-2222-2222-2222-222222222222\"><subset><Enabled>1</Enabled>"
           "</subset></item></root>\n";

    ASSERT_EQ(Run("upgrade"), 0) << Slurp(log);
    EXPECT_FALSE(KeyExists(kOldProduct));
    EXPECT_TRUE(KeyExists(kProduct));
    // The old file must go while the new bases arrive in the same folder, so the folder's
    // existence alone would prove nothing.
    EXPECT_FALSE(fs::exists(prog + "/bases/old.set"));
    EXPECT_TRUE(fs::exists(prog + "/bases/master.xml"));
    std::string conf = Slurp(prog + "/zimtvgesrv.conf");
    // The carried-over switches in the new configuration's "local" sections.
    EXPECT_NE(conf.find("<dwVsapiThreads>4</dwVsapiThreads>"), std::string::npos) << conf;
    EXPECT_NE(conf.find("<Enabled>1</Enabled>"), std::string::npos);
    std::string text = Slurp(log);
    // Looks for the action's own result in the log, as the exit code speaks only for the run as a
    // whole.
    EXPECT_NE(text.find("UpgradePostUpgrade. Return value 0"), std::string::npos) << text;
    EXPECT_NE(text.find("RemoveExistingProducts: {9D0F9827"), std::string::npos) << text;
}

TEST_F(InstallerHost, AFailingActionRollsTheInstallationBack) {
    // The configuration manager cannot write its file: the default configuration's
    // action fails.
    fs::create_directories(root + "/c/Windows/system32/tvginstall.conf/blocked");
    // tvginstall.conf is now a folder with something in it, so it can neither be opened for
    // writing nor be replaced by renaming a file over it. 3 is the exit code for results without a
    // code of their own.
    EXPECT_EQ(Run("install"), 3);
    std::string text = Slurp(log);
    EXPECT_NE(text.find("Action SetDefaultProductConfig failed with 1603"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Error 2001."), std::string::npos) << text;
    EXPECT_NE(text.find("Rollback"), std::string::npos);
    // The folder did not exist before the run, so the rollback has to remove the folder itself and
    // not just the files in it.
    EXPECT_FALSE(fs::exists(prog));
    EXPECT_FALSE(KeyExists(kProduct));
    EXPECT_FALSE(KeyExists(kVirusScan));
    EXPECT_FALSE(ServiceRegistered(u"QTVG4E"));
    EXPECT_FALSE(fs::exists(root + "/c/ProgramData/Quorvanta Lab"));
}

// A plain TEST: SetUp does not run, and the files go straight into the test root under names of
// their own.
TEST(InstallerFeatures, ListsNameFeaturesByWholeNames) {
    // The feature-action rule of the custom actions, through a session over a package
    // with two features.
    std::string pkg = platform::testing::TestRoot() + "/features.msi";
    // "AVS" in REMOVE begins with the feature name AV but is no feature here, so a search for part
    // of a name would wrongly find AV in it.
    std::string sql =
        "CREATE TABLE Property (Property TEXT, Value TEXT);"
        "CREATE TABLE Feature (Feature TEXT);"
        "INSERT INTO Feature VALUES ('AV'), ('Core');"
        "INSERT INTO Property VALUES ('ADDLOCAL', ''), ('REMOVE', 'AVS'), ('REINSTALL', '');";
    std::string sqlFile = platform::testing::TestRoot() + "/features.sql";
    std::ofstream(sqlFile) << sql;
    DWORD pid = 0;
    // No --binary is given, so the build inserts no Binary rows and the SQL can do without that
    // table.
    HANDLE p = platform::SpawnProcess(platform::testing::BinDir() + "/tvginstall",
                                      {"build", sqlFile, pkg}, &pid);
    ASSERT_NE(p, nullptr);
    WaitForSingleObject(p, 60000);
    CloseHandle(p);
    std::string error;
    MSIHANDLE s = platform::msi::OpenSession(pkg, nullptr, &error);
    ASSERT_NE(s, 0u) << error;
    MSIHANDLE db = MsiGetActiveDatabase(s);
    MSIHANDLE view = 0;
    ASSERT_EQ(MsiDatabaseOpenViewW(db, u"SELECT `Feature` FROM `Feature`", &view), 0u);
    // Opening the view already refuses a statement that would change the table, with no execute
    // call needed.
    EXPECT_EQ(MsiDatabaseOpenViewW(db, u"DELETE FROM Feature", &view), ERROR_BAD_QUERY_SYNTAX);
    MsiCloseHandle(view);
    MsiCloseHandle(db);
    WCHAR v[16];
    // Counts characters, not bytes, and goes in as the room in v including the terminator; "AVS"
    // needs 4 of the 16.
    DWORD n = 16;
    ASSERT_EQ(MsiGetPropertyW(s, u"REMOVE", v, &n), 0u);
    EXPECT_EQ(std::u16string(v), u"AVS");
    MsiCloseHandle(s);
}

}  // namespace

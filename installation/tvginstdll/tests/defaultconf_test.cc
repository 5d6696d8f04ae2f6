// The default configuration as the installation writes it: from the install
// configuration document embedded in this program (as in TVGInstDll), into a private
// configuration manager, copied nowhere. Compared with the golden files for one and
// for eight processors (identities, times and the computer's name taken out), and read
// back through the section objects as the components read it.
#include "defaultconf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include "outsidecfg/outsidecfg.h"
#include "platform/computer.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/smtpbindings.h"
#include "platform/text.h"
#include "sections/spamcfg.h"
#include "sections/storescancfg.h"
#include "sections/tracecfg.h"
#include "sections/updstatcfg.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using platform::Bstr;
using platform::ComPtr;

// Each name is expanded to BinDir()/lib<name>.so when the suite is set up, so "Config" stands for
// libConfig.so. A section that a test asks for through Section needs the library with its class in
// this list, since registration here is what lets CoCreateInstance find it.
const char* const kLibraries[] = {"Config",       "OutsideSections", "TraceCfg",  "UpdStatCfg",
                                  "StoreScanCfg", "ASRulesCfg",      "NoticeCfg", "SpamLogCfg",
                                  "SpamNetCfg",   "SpamBaseCfg"};

// Binary mode keeps \r\n as it stands in the file. A file that can't be opened gives an empty
// string, so a missing golden file shows up as a failed comparison and not as an error of its own.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file with what differs from one write to the next replaced: the random data and
// namespace identities by what they stand for (namespace and section), times, the
// computer's name; one item a line, the lines sorted.
std::string Normalised(std::string text) {
    text = std::regex_replace(text, std::regex(R"(timestamp="[^"]*")"), "timestamp=\"T\"");
    text = std::regex_replace(text, std::regex(R"(<InstallTime>[0-9]+</InstallTime>)"),
                              "<InstallTime>NOW</InstallTime>");
    // Base time and record count follow from the bases copied into the test root, so another base
    // set would otherwise change the golden files.
    text = std::regex_replace(text, std::regex(R"(<ftDatabaseTime>[^<]*</ftDatabaseTime>)"),
                              "<ftDatabaseTime>BASES</ftDatabaseTime>");
    text = std::regex_replace(text, std::regex(R"(<dwVirusCount>[0-9]+</dwVirusCount>)"),
                              "<dwVirusCount>RECORDS</dwVirusCount>");
    {
        // 16 is the longest computer name of 15 characters plus the terminator. On return size
        // holds the length without the terminator, which is what the view below needs.
        WCHAR name[16] = {};
        DWORD size = 16;
        GetComputerNameW(name, &size);
        std::string host = platform::ToUtf8(std::u16string_view(name, size));
        // The name is replaced just where "-local" follows it; a short name such as "srv" could
        // also occur inside other text of the file.
        text = std::regex_replace(text, std::regex(host + "-local"), "HOST-local");
    }
    // Data elements carry a subset's id but not its name, so the names have to be gathered before
    // the pass that labels the identities.
    std::map<std::string, std::string> subsetNames;
    const std::regex subset(R"re(<subset id="\{([^}]*)\}" coclassid="[^"]*" name="([^"]*)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), subset);
         it != std::sregex_iterator(); ++it)
        subsetNames[(*it)[1].str()] = (*it)[2].str();
    // Replacements are collected first and applied later: the regex iterators point into text, and
    // changing it during the loop would invalidate them.
    std::vector<std::pair<std::string, std::string>> ids;
    std::string ns;
    // Both kinds of element share one pattern so that matches come in document order. Groups 1 and
    // 2 are a namespace's name and id, groups 3 and 4 a data element's subset id and own identity;
    // ns then holds the namespace that came last before the data element.
    std::regex token(
        R"re(<namespace name="([^"]*)" parent="[^"]*" id="\{([^}]*)\}"|<data subsetId="\{([^}]*)\}" bindToNSId="\{([^}]*)\}")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), token);
         it != std::sregex_iterator(); ++it) {
        if ((*it)[1].matched) {
            ns = (*it)[1].str();
            ids.push_back({(*it)[2].str(), "NS(" + ns + ")"});
        } else {
            // In namespace "local", a data element whose subset is named "ScanMgr" becomes
            // DATA(local/ScanMgr). An id missing from the map yields an empty name, as in
            // DATA(local/).
            ids.push_back({(*it)[4].str(), "DATA(" + ns + "/" + subsetNames[(*it)[3].str()] + ")"});
        }
    }
    for (auto& [id, what] : ids) {
        std::string lower = id;
        for (auto& c : lower) c = char(std::tolower(c));
        // The same identity may be spelled as captured or in lower case elsewhere in the text, so
        // both forms are replaced. The captured part excludes the braces, which stay: {NS(local)}.
        for (const std::string& form : {id, lower}) {
            for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form))
                text.replace(at, form.size(), what);
        }
    }
    // One entry per item (a value may hold line breaks), the lines around them apart.
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find("\n\t<item ", at);
        // npos is the largest value, so the comparison below also picks the root's end when no
        // further item follows. The step past end skips the line break, which keeps the next
        // search from finding the same item again: "A\n\t<item 1\n\t<item 2\n</root>" is cut into
        // "A", "\t<item 1", "\t<item 2" and "</root>".
        std::size_t root = text.find("\n</root>", at);
        if (root < end) end = root;
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // Sorting has to follow the replacements, or the random identities would influence the order.
    // The comparison thus tells which entries exist, not where in the file they stand.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

// Fixture for tests that write a configuration and read it back. Write has to run before Section,
// because it sets the path that the manager is opened on; the manager is then kept for the rest of
// the test.
class DefaultConfiguration : public ::testing::Test {
protected:
    // Runs once, before the first test of the fixture. The modules are not freed, so the
    // registered libraries stay loaded for the tests.
    static void SetUpTestSuite() {
        for (const char* lib : kLibraries) {
            std::string path = platform::testing::BinDir() + "/lib" + lib + ".so";
            HMODULE m = LoadLibraryW(platform::ToUtf16(path).c_str());
            ASSERT_NE(m, nullptr) << path;
            auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
            ASSERT_NE(reg, nullptr);
            ASSERT_EQ(reg(), S_OK) << lib;
        }
    }
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        prog = platform::testing::TestRoot() + "/c/Program Files/TVG4Exchange";
        fs::create_directories(prog + "/bases");
        // The writer takes the virus count from these bases, and a test below expects it to be
        // above zero. Overwriting lets the copy succeed when an earlier test has already filled
        // the folder.
        for (auto& e : fs::directory_iterator(platform::testing::BinDir() + "/bases"))
            fs::copy_file(e.path(), prog + "/bases/" + e.path().filename().string(),
                          fs::copy_options::overwrite_existing);
        fs::copy_file(platform::testing::BinDir() + "/liblog.so", prog + "/liblog.so",
                      fs::copy_options::overwrite_existing);
        // The SMTP sink is bound before the configuration is written, as the package
        // orders it: the anti-spam switch is set through that binding.
        // And the keys the package's registry table writes first: the information
        // store's VirusScan key and the SMTP virtual server.
        for (const char16_t* k : {u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan",
                                  u"Software\\Microsoft\\SMTPSVC\\VirtualServers\\1"}) {
            // RegCreateKeyExW opens a key that already exists, so repeating this for each test
            // does no harm to the check for 0.
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, k, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      &key, nullptr),
                      0);
            RegCloseKey(key);
        }
        platform::smtpbind::Binding b;
        b.source = u"1";
        b.eventType = platform::smtpbind::kInboundCommandEvent;
        b.id = u"{9C4FEDF6-BD12-4958-A90E-AD5F84C5095E}";
        b.sinkClass = u"Tvg4esmtp.SmtpEvtFilter";
        b.rule = u"_EOD";
        ASSERT_EQ(platform::smtpbind::AddBinding(b), 0);
    }
    void TearDown() override {
        // The variable belongs to the whole process; left set, it would pass this test's processor
        // count on to the next one.
        unsetenv("TVG_PROCESSORS");
        CoUninitialize();
    }

    // Writes the configuration for the given processor count, remembers its path for Section and
    // returns the file's bytes. A manager opened by an earlier Section call is not reopened, so a
    // test should write before it reads.
    std::string Write(int processors, bool noAntiSpam = false) {
        setenv("TVG_PROCESSORS", std::to_string(processors).c_str(), 1);
        std::u16string conf = tvgdefconf::Configurator::GetConfigFilePath();
        // Makes the second write within one test start without the first one's file. The result is
        // ignored because there may be nothing to delete.
        DeleteFileW(conf.c_str());
        // Stays E_FAIL when the writer throws, so the check after the handlers fails too.
        // ADD_FAILURE doesn't leave the method; the caller still gets whatever the file holds.
        HRESULT hr = E_FAIL;
        try {
            hr = tvgdefconf::WriteDefaultConfiguration(
                0, GetModuleHandleW(nullptr), u"C:\\Program Files\\TVG4Exchange\\", 1, noAntiSpam);
        } catch (const tvgdefconf::ConfiguratorException& e) {
            ADD_FAILURE() << "configurator " << std::hex << e.hr() << " line " << std::dec
                          << e.line() << " " << platform::ToUtf8(e.text());
        } catch (const TVG4ESetup::TVGException& e) {
            ADD_FAILURE() << "writer " << std::hex << e.hr() << " line " << std::dec << e.line();
        } catch (const FW::Exception& e) {
            // Has to remain the last handler: TVGException derives from FW::Exception and would
            // end up here without its line being reported.
            ADD_FAILURE() << "framework " << std::hex << e.hr();
        }
        EXPECT_EQ(hr, S_OK);
        m_conf = conf;
        return Slurp(platform::ToHostPath(conf));
    }

    // A manager on the written file, as the service opens it.
    template <class I>
    ComPtr<I> Section(const IID& id) {
        // The first call opens the manager on m_conf, later calls share it. The checks are
        // non-fatal because a method that returns a value can't use ASSERT.
        if (!mgr) {
            EXPECT_EQ(CoCreateInstance(CLSID_CfgMgr2, nullptr, CLSCTX_INPROC_SERVER, IID_ICfgMgr,
                                       mgr.put_void()),
                      S_OK);
            ComPtr<ICfgMgrControl> control;
            EXPECT_EQ(mgr.As(&control), S_OK);
            Bstr path(m_conf);
            VARIANT v;
            VariantInit(&v);
            // The variant borrows the string that path owns. Clearing it with VariantClear would
            // free the string a second time when path goes out of scope.
            v.vt = VT_BSTR;
            v.bstrVal = path.get();
            EXPECT_EQ(control->Initialize(&v), S_OK);
        }
        Bstr ns(u"local");
        ComPtr<IUnknown> obj;
        EXPECT_EQ(mgr->RequestObject(ns.get(), id, FALSE, obj.put(), nullptr), S_OK);
        ComPtr<I> typed;
        // A refused request leaves obj empty; the method then returns an empty pointer, which the
        // tests catch with ASSERT_TRUE before using it.
        if (obj) {
            EXPECT_EQ(obj->QueryInterface(id, typed.put_void()), S_OK);
        }
        return typed;
    }

    std::string prog;
    std::u16string m_conf;
    ComPtr<ICfgMgr> mgr;
};

TEST_F(DefaultConfiguration, MatchesTheGoldenFilesForOneAndEightProcessors) {
    for (int cpus : {1, 8}) {
        std::string golden =
            std::string(TVG_GOLDEN_DIR) + "/zimtvgesrv-" + std::to_string(cpus) + "cpu.conf";
        std::string got = Normalised(Write(cpus));
        // With the variable set, the golden file is replaced by the current result before the
        // comparison reads it. The stream is a temporary and closes at the end of this statement,
        // so Slurp sees the complete file.
        if (std::getenv("TVG_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << got;
        EXPECT_EQ(got, Slurp(golden)) << "processors: " << cpus;
    }
}

TEST_F(DefaultConfiguration, IsReadBackAsTheComponentsReadIt) {
    Write(8);
    auto scan = Section<IScanMgrCfg>(IID_IScanMgrCfg);
    ASSERT_TRUE(scan);
    DWORD count = 0, value = 0;
    ClientEngineT* engines = nullptr;
    ASSERT_EQ(scan->getClientEngines(&count, &engines), S_OK);
    // Fatal, because the checks below index entries 0 and 1.
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::u16string(engines[0].Name), u"ExchangeInformationStore");
    EXPECT_EQ(engines[0].InProcCount, 0u);
    // Eight processors are expected to give 17 in four places: here, the SMTP engine's
    // InProcCount, the store's thread number and the anti-spam engine number. The store's engine
    // has its instances out of process, the SMTP one in process.
    EXPECT_EQ(engines[0].OutProcCount, 17u);
    EXPECT_EQ(std::u16string(engines[0].EngineDll),
              u"C:\\Program Files\\TVG4Exchange\\ZimssAdapter.dll");
    EXPECT_EQ(std::u16string(engines[0].TempFolder), u"C:\\Program Files\\TVG4Exchange\\tmp");
    EXPECT_EQ(std::u16string(engines[0].ReserveFolder), u"C:\\Program Files\\TVG4Exchange\\backup");
    EXPECT_EQ(std::u16string(engines[1].Name), u"ExchangeSmtpEvents");
    EXPECT_EQ(engines[1].InProcCount, 17u);
    EXPECT_EQ(engines[1].OutProcCount, 0u);
    FreeClientEngines(engines, count);
    EXPECT_EQ(scan->getTaskQueue(&value), S_OK);
    EXPECT_EQ(value, 5u);

    auto store = Section<IStoreScanCfg>(IID_IStoreScanCfg);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->getVsapiThreads(&value), S_OK);
    EXPECT_EQ(value, 17u);
    auto as = Section<IASScannerCfg>(IID_IASScannerCfg);
    ASSERT_TRUE(as);
    EXPECT_EQ(as->getEngineNumber(&value), S_OK);
    EXPECT_EQ(value, 17u);

    auto stat = Section<IUpdStatCfg>(IID_IUpdStatCfg);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->getVirusCount(&value), S_OK);
    EXPECT_GT(value, 0u);  // the installed bases' record count
    // FILETIME counts steps of 100 ns from the start of 1601. 1970 lies 11,644,473,600 seconds
    // later, times 10,000,000 steps a second.
    FILETIME as1970{};
    EXPECT_EQ(stat->getAsDatabaseTime(&as1970), S_OK);
    // No anti-spam base set installed: its date is the start of 1970.
    EXPECT_EQ((ULONGLONG(as1970.dwHighDateTime) << 32) | as1970.dwLowDateTime,
              116444736000000000ULL);

    auto trace = Section<ITraceCfg>(IID_ITraceCfg);
    ASSERT_TRUE(trace);
    Bstr path;
    EXPECT_EQ(trace->getLogPath(path.put()), S_OK);
    EXPECT_EQ(path.str(), u"C:\\Program Files\\TVG4Exchange\\logs");

    auto notice = Section<INoticeCfg>(IID_INoticeCfg);
    ASSERT_TRUE(notice);
    auto rules = Section<IBr4vsapiCfg>(IID_IBr4vsapiCfg);
    ASSERT_TRUE(rules);
    Bstr text;
    ASSERT_EQ(rules->getActionOnInfectedText(text.put()), S_OK);
    // Cyrillic text has to survive the way through the file, and the %...% placeholders are
    // expected back unexpanded.
    EXPECT_EQ(text.str(),
              u"Обнаружен вредоносный объект %VIRUS_NAME%. Файл (%OBJECT_NAME%) "
              u"удален приложением %PRODUCT_NAME%");
    auto report = Section<IReportCfg>(IID_IReportCfg);
    ASSERT_TRUE(report);
    ULONG tasks = 0;
    ReportDescr* list = nullptr;
    ASSERT_EQ(report->GetReports(&tasks, &list), S_OK);
    // The second report exists just with anti-spam (the next test expects one), and its time is
    // read below: 43,200 + 900 = 44,100 seconds.
    ASSERT_EQ(tasks, 2u);
    // 12:15 as the time since midnight.
    EXPECT_EQ((ULONGLONG(list[1].runTime.dwHighDateTime) << 32) | list[1].runTime.dwLowDateTime,
              ULONGLONG(12 * 3600 + 15 * 60) * 10'000'000ULL);
    FreeReportDescrs(list, tasks);
}

TEST_F(DefaultConfiguration, WithoutAntiSpamLeavesOutItsSectionsAndReport) {
    std::string text = Write(1, true);
    EXPECT_EQ(text.find("name=\"ASBr\""), std::string::npos);
    EXPECT_EQ(text.find("name=\"ASUpdate\""), std::string::npos);
    // Guards the two checks above, which an empty or unwritten file would pass as well.
    EXPECT_NE(text.find("name=\"ScanMgr\""), std::string::npos);
    auto report = Section<IReportCfg>(IID_IReportCfg);
    ASSERT_TRUE(report);
    ULONG tasks = 0;
    ReportDescr* list = nullptr;
    ASSERT_EQ(report->GetReports(&tasks, &list), S_OK);
    EXPECT_EQ(tasks, 1u);
    // The count check above is non-fatal, so an empty list must not be indexed.
    if (tasks) {
        EXPECT_EQ(list[0].Type, 1u);
    }
    FreeReportDescrs(list, tasks);
}

TEST(DefaultConfigurationText, PathsAndLineBreaks) {
    using tvgdefconf::AppendNameToFolder;
    using tvgdefconf::JoinPath;
    using tvgdefconf::NormalizeLineBreaks;
    EXPECT_EQ(JoinPath(u"C:\\Prog", u"logs"), u"C:\\Prog\\logs");
    // A folder that already ends in a separator gets no second one.
    EXPECT_EQ(JoinPath(u"C:\\Prog\\", u"logs"), u"C:\\Prog\\logs");
    EXPECT_EQ(JoinPath(u"", u"logs"), u"logs");
    EXPECT_EQ(NormalizeLineBreaks(u"a\nb"), u"a\r\nb");
    // A \r is put before the \n whatever precedes it, so text that already has \r\n comes out with
    // a doubled \r.
    EXPECT_EQ(NormalizeLineBreaks(u"a\r\nb"), u"a\r\r\nb");
    EXPECT_EQ(NormalizeLineBreaks(u""), u"");
    // A trailing forward slash counts as a separator too and is kept as it is.
    EXPECT_EQ(AppendNameToFolder(u"C:\\b/", u"m.xml"), u"C:\\b/m.xml");
    EXPECT_EQ(AppendNameToFolder(u"C:\\b", u"m.xml"), u"C:\\b\\m.xml");
    EXPECT_EQ(AppendNameToFolder(u"", u"m.xml"), u"m.xml");
}

}  // namespace

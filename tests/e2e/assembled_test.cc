// The assembled system, with nothing of it faked: a machine root laid out the way
// scripts/run.sh lays it out (the programs, libraries and bases under
// "C:\Program Files\TVG4Exchange", blank included, the components registered, the
// repository's default configuration), the real service started by the supervisor,
// and tvgscan as the client process: it creates the scanner manager, registers as
// "ExchangeInformationStore" and scans object-store objects through the engines the
// configuration gives that client, local-server engine hosts or an in-process one.
// The bases information the manager publishes is read back from the service.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installed_root.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/rpc.h"
#include "platform/svc.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "road_checks.h"
#include "sections/updstatcfg.h"
#include "service/svcrpc.h"
#include "testing/temp_root.h"
#include "tests/testsamples.h"

namespace {

using e2e::Output;
using platform::Bstr;
namespace fs = std::filesystem;
using platform::ComPtr;

class Assembled : public e2e::InstalledRoot {
protected:
    // tvgscan as a user runs it: its own process, the root named by TVG_ROOT.
    e2e::Output Scan(const std::vector<std::string>& args) { return Capture("tvgscan", args); }
    std::string Sample(const std::string& name, const std::string& bytes) {
        return platform::testing::WriteFile(std::string(name_prefix) + name, bytes);
    }
    // The store client's engine counts in the service's configuration.
    void SetStoreEngines(DWORD inProc, DWORD outProc) {
        auto cfg = Config();
        ASSERT_TRUE(cfg);
        auto counts = [&](IScanMgrCfg* section) {
            e2e::EditClientEngine(section, u"ExchangeInformationStore", [&](ClientEngineT& engine) {
                engine.InProcCount = inProc;
                engine.OutProcCount = outProc;
            });
        };
        EXPECT_EQ(e2e::EditSection<IScanMgrCfg>(cfg.get(), IID_IScanMgrCfg, counts), S_OK);
    }

    const char* name_prefix = "samples/";
};

std::string Eicar() {
    return zimss_test::Eicar();
}

// A message large enough for the object store to keep it in a file: the client
// writes the file, the engine host process opens it by the object's id.
std::string LargeMessage() {
    std::string padding;
    for (int i = 0; padding.size() < 1200000; ++i)
        padding += "Line " + std::to_string(i) + " of the quarterly figures.\r\n";
    return "From: sender@example.org\r\nTo: rcpt@example.org\r\nSubject: figures\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
           "--B\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
           padding +
           "--B\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n" +
           zimss_test::Base64(Eicar()) + "\r\n--B--\r\n";
}

TEST_F(Assembled, TheStoreClientScansThroughItsLocalServerEngineHosts) {
    std::string infected = Sample("infected.eml", zimss_test::MimeMessage("eicar.com", Eicar()));
    std::string clean =
        Sample("clean.eml", zimss_test::MimeMessage("notes.txt", "Meeting at ten."));
    std::string large = Sample("large.eml", LargeMessage());
    ASSERT_GE(fs::file_size(large), 873810u);

    Output out = Scan({"--bases", infected, clean, large});
    EXPECT_EQ(out.code, 1) << out.text;
    EXPECT_NE(out.text.find(infected + ": infected EICAR-Test-File\n"), std::string::npos)
        << out.text;
    EXPECT_NE(out.text.find(clean + ": clean\n"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find(large + ": infected EICAR-Test-File\n"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find(", 2 records\n"), std::string::npos) << out.text;

    // What the manager published, as the service's configuration holds it.
    auto cfg = Config();
    ASSERT_TRUE(cfg);
    Bstr ns(u"local");
    ComPtr<IUnknown> obj;
    ASSERT_EQ(cfg->RequestObject(ns.get(), IID_IUpdStatCfg, FALSE, obj.put(), nullptr), S_OK);
    ComPtr<IUpdStatCfg> stat;
    ASSERT_EQ(obj.As(&stat), S_OK);
    DWORD records = 0;
    FILETIME date{};
    ASSERT_EQ(stat->getVirusCount(&records), S_OK);
    ASSERT_EQ(stat->getDatabaseTime(&date), S_OK);
    EXPECT_EQ(records, 2u);
    EXPECT_NE(date.dwHighDateTime | date.dwLowDateTime, 0u);
}

TEST_F(Assembled, TheDefaultConfigurationCarriesTheScannerStoreAndRulesSections) {
    auto cfg = Config();
    ASSERT_TRUE(cfg);
    Bstr ns(u"local");
    ComPtr<IUnknown> obj;
    ASSERT_EQ(cfg->RequestObject(ns.get(), IID_IScanMgrCfg, FALSE, obj.put(), nullptr), S_OK);
    ComPtr<IScanMgrCfg> scan;
    ASSERT_EQ(obj.As(&scan), S_OK);
    DWORD queue = 0, count = 0;
    EXPECT_EQ(scan->getTaskQueue(&queue), S_OK);
    EXPECT_EQ(queue, 5u);
    ClientEngineT* engines = nullptr;
    ASSERT_EQ(scan->getClientEngines(&count, &engines), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::u16string(engines[0].Name), u"ExchangeInformationStore");
    // Twice the processors plus one: the tests' default configuration counts one.
    EXPECT_EQ(engines[0].InProcCount, 0u);
    EXPECT_EQ(engines[0].OutProcCount, 3u);
    EXPECT_EQ(engines[0].Options, 14091264u);
    EXPECT_EQ(std::u16string(engines[0].EngineDll),
              u"C:\\Program Files\\TVG4Exchange\\ZimssAdapter.dll");
    EXPECT_EQ(std::u16string(engines[0].BaseFolder), u"C:\\Program Files\\TVG4Exchange\\bases");
    EXPECT_EQ(std::u16string(engines[0].BaseDate), u"30042004 1512");
    EXPECT_EQ(std::u16string(engines[1].Name), u"ExchangeSmtpEvents");
    EXPECT_EQ(engines[1].InProcCount, 3u);
    EXPECT_EQ(engines[1].OutProcCount, 0u);
    FreeClientEngines(engines, count);

    obj.reset();
    ASSERT_EQ(cfg->RequestObject(ns.get(), IID_IBlobStoreCfg, FALSE, obj.put(), nullptr), S_OK);
    ComPtr<IBlobStoreCfg> store;
    ASSERT_EQ(obj.As(&store), S_OK);
    BSTR dir = nullptr;
    ASSERT_EQ(store->getStoreDir(&dir), S_OK);
    EXPECT_EQ(std::u16string(dir ? dir : u""), u"C:\\Program Files\\TVG4Exchange\\store");
    SysFreeString(dir);
    DWORD size = 0;
    EXPECT_EQ(store->getMemoryTresholdSize(&size), S_OK);
    EXPECT_EQ(size, 1024u);

    // The store scan's processing rules: without them the plug-in reads none of the
    // sections after them, the object store's memory threshold among them.
    obj.reset();
    ASSERT_EQ(cfg->RequestObject(ns.get(), IID_IBr4vsapiCfg, FALSE, obj.put(), nullptr), S_OK);
    ComPtr<IBr4vsapiCfg> rules;
    ASSERT_EQ(obj.As(&rules), S_OK);
    DWORD value = 0;
    EXPECT_EQ(rules->getScanTimeout(&value), S_OK);
    EXPECT_EQ(value, 180u);
    EXPECT_EQ(rules->getNoScanTypeListEnabled(&value), S_OK);
    EXPECT_EQ(value, 0u);
    ActionMatrixItem* matrix = nullptr;
    DWORD items = 0;
    ASSERT_EQ(rules->getActionMatrix(&items, &matrix), S_OK);
    ASSERT_EQ(items, 7u);
    EXPECT_EQ(matrix[3].ObjType, 3u);
    EXPECT_EQ(matrix[3].Do, 5u);  // an infected attachment is replaced by the notice
    CoTaskMemFree(matrix);
    BSTR text = nullptr;
    ASSERT_EQ(rules->getActionOnInfectedText(&text), S_OK);
    EXPECT_EQ(std::u16string(text ? text : u""),
              u"Обнаружен вредоносный объект %VIRUS_NAME%. Файл (%OBJECT_NAME%) удален "
              u"приложением %PRODUCT_NAME%");
    SysFreeString(text);

    obj.reset();
    EXPECT_EQ(cfg->RequestObject(ns.get(), IID_IUpdStatCfg, FALSE, obj.put(), nullptr), S_OK);
}

TEST_F(Assembled, AnInProcessEngineScansTheSame) {
    SetStoreEngines(1, 0);
    std::string infected = Sample("infected.eml", zimss_test::MimeMessage("eicar.com", Eicar()));
    std::string clean =
        Sample("clean.eml", zimss_test::MimeMessage("notes.txt", "Meeting at ten."));
    Output out = Scan({infected, clean});
    EXPECT_EQ(out.code, 1) << out.text;
    EXPECT_NE(out.text.find(infected + ": infected EICAR-Test-File\n"), std::string::npos)
        << out.text;
    EXPECT_NE(out.text.find(clean + ": clean\n"), std::string::npos) << out.text;
}

TEST_F(Assembled, AllCleanExitsWithZeroAndAClientWithoutEnginesCannotStart) {
    std::string clean =
        Sample("clean.eml", zimss_test::MimeMessage("notes.txt", "Meeting at ten."));
    Output out = Scan({clean});
    EXPECT_EQ(out.code, 0) << out.text;
    // A client the configuration does not know gets no engines.
    out = Scan({"--client", "NoSuchClient", clean});
    EXPECT_EQ(out.code, 2) << out.text;
}

}  // namespace

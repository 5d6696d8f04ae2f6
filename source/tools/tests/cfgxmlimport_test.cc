// CfgXmlImport against the real service of an installed machine root: an earlier
// version's configuration document that touches every importer is imported, the
// sections and the configuration file then hold its values, and the report manager
// and the outbreak preventer work from them; documents that are malformed or lack a
// section fail with the tool's message and leave what was not committed as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "installed_root.h"
#include "outsidecfg/blobstorecfg.h"
#include "outsidecfg/br4vsapicfg.h"
#include "outsidecfg/outbreakcfg.h"
#include "outsidecfg/reportcfg.h"
#include "outsidecfg/scanmgrcfg.h"
#include "outsidecfg/statmgrcfg.h"
#include "outsidecfg/updatercfg.h"
#include "outsidecfg/vaultcfg.h"
#include "platform/eventlog.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/xml.h"
#include "reports/reportmgr.h"
#include "sections/noticecfg.h"
#include "sections/storescancfg.h"

namespace {

namespace fs = std::filesystem;
using platform::Bstr;
using platform::ComPtr;

// The three ids are written into OldConfiguration and looked up again through Id, so each must
// stay a well-formed braced GUID and distinct from the other two.
constexpr char kReportId[] = "{5D0C0E2A-1B7F-4C61-9E0A-77D1C3B2A001}";
constexpr char kNoticeId[] = "{5D0C0E2A-1B7F-4C61-9E0A-77D1C3B2A002}";
constexpr char kTriggerId[] = "{5D0C0E2A-1B7F-4C61-9E0A-77D1C3B2A003}";
// Has to equal the Subj text of the trigger in OldConfiguration. The event log search in the first
// test looks for this string, so changing one side alone makes that search run out its full wait
// and fail. It is UTF-16 because the strings of an event record are.
constexpr char16_t kTriggerSubject[] = u"Imported outbreak trigger fired";

// The earlier version's export of every section the tool imports.
std::string OldConfiguration() {
    // The XML declaration stands directly after the opening quote because XML allows nothing
    // before it, not even a line break. Wrapping the first piece in std::string makes the
    // following + signs join strings instead of adding pointers. The line breaks inside the mask
    // list, the infected text and the notice body are deliberate data: they arrive as a bare line
    // feed and are expected back as a carriage return and line feed.
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<Configuration>
 <Scanner>
  <NotScanNonInfectableFiles>0</NotScanNonInfectableFiles><NotScanArchives>1</NotScanArchives>
  <ScanDepthEnable>1</ScanDepthEnable><ScanDepth>17</ScanDepth>
  <NoScanMaskListEnabled>1</NoScanMaskListEnabled><NoScanMaskList>*.iso
*.img</NoScanMaskList>
  <ClientEngines><ClientEngine><OutProcCount>3</OutProcCount><Options>14091265</Options></ClientEngine></ClientEngines>
  <AvProtectionLevel>2</AvProtectionLevel>
 </Scanner>
 <Br4vsapi>
  <ScanTimeoutEnable>1</ScanTimeoutEnable><ScanTimeout>240</ScanTimeout>
  <NoScanTypeListEnabled>1</NoScanTypeListEnabled>
  <NoScanTypeList><NoScanType>3</NoScanType><NoScanType>5</NoScanType></NoScanTypeList>
  <ActionOnInfectedText>Infected
removed</ActionOnInfectedText>
  <ActionOnSuspiciosText>Suspicious</ActionOnSuspiciosText><ActionOnDamagedText>Damaged</ActionOnDamagedText>
  <BackupBeforeAction>0</BackupBeforeAction>
  <ActionMatrix><Action><ObjType>0</ObjType><Do>2</Do></Action><Action><ObjType>1</ObjType><Do>3</Do></Action></ActionMatrix>
  <TryToCure>0</TryToCure>
 </Br4vsapi>
 <InfoStore>
  <Enabled>1</Enabled><ProtectThisServerOnly>1</ProtectThisServerOnly><VsapiThreads>3</VsapiThreads>
  <ScanStorageList><ScanStorage><On>1</On></ScanStorage></ScanStorageList>
  <PublicFolderList/>
 </InfoStore>
 <BlobStore><MemoryTresholdEnabled>1</MemoryTresholdEnabled><MemoryTresholdSize>2048</MemoryTresholdSize></BlobStore>
 <Vault><LimitType>2</LimitType><LimitSize>777</LimitSize><LimitTime>45</LimitTime><VaultFolder>oldvault</VaultFolder></Vault>
 <Notifier><NotifyItems><NotifyItem>
  <Id>)") + kNoticeId +
           R"(</Id><NotifyType>1</NotifyType><Name>Imported notice</Name><Desc>From the old version</Desc>
  <Subj>Old subject</Subj><Body>Line one
Line two</Body><EmailNotifyTo>admin@example.test</EmailNotifyTo><EmailNotifyCc></EmailNotifyCc>
  <NetsendNotifyTo></NetsendNotifyTo><Enabled>1</Enabled><EmailNotifyEnabled>0</EmailNotifyEnabled>
  <EmailNotifyRecvers>0</EmailNotifyRecvers><EmailNotifySenders>0</EmailNotifySenders>
  <NetsendNotifyEnabled>0</NetsendNotifyEnabled><EvtlogNotifyEnabled>1</EvtlogNotifyEnabled>
 </NotifyItem></NotifyItems></Notifier>
 <StatMgr><StorageRestrictionsEnabled>1</StorageRestrictionsEnabled><StoragePeriod>3</StoragePeriod><StoragePeriodCount>9</StoragePeriodCount></StatMgr>
 <Updater>
  <UpdateSource>1</UpdateSource><UpdatesDisplayPeriod>0</UpdatesDisplayPeriod><LANPath>\\server\bases</LANPath>
  <AutomaticUpdates>1</AutomaticUpdates><AutoUpdatesFreq>60</AutoUpdatesFreq><UseProxy>1</UseProxy>
  <UseIESettings>0</UseIESettings><ProxyAddress>proxy.example.test</ProxyAddress><ProxyPort>3128</ProxyPort>
  <ProxyNeedAuth>0</ProxyNeedAuth><ProxyLogin></ProxyLogin><ProxyPwd></ProxyPwd><Timeout>30</Timeout>
  <UsePassiveFTP>1</UsePassiveFTP>
  <BgScanInfo><Enabled>1</Enabled><Type>2</Type><Freq>1</Freq><SpecifiedDayMask>0</SpecifiedDayMask>
   <MonthlyDay>1</MonthlyDay><runTime>07:05</runTime><EnabledScanStop>1</EnabledScanStop><StopAfterHours>4</StopAfterHours></BgScanInfo>
 </Updater>
 <Reporter><ReportTasks><ReportTask>
  <Id>)" + kReportId +
           R"(</Id><Name>Imported weekly report</Name><Desc>old</Desc><Enabled>1</Enabled>
  <TaskType>1</TaskType><ReportPeriod>2</ReportPeriod><RecentCount>1</RecentCount><ReportRecentType>2</ReportRecentType>
  <ReportFreq>2</ReportFreq><SpecifiedDayMask>2</SpecifiedDayMask><MonthlyDay>1</MonthlyDay><RunTime>12:15</RunTime>
  <Publish>1</Publish><PublishDir>C:\old\reports</PublishDir><SendByEmail>0</SendByEmail><bsTo></bsTo><bsCC></bsCC>
 </ReportTask></ReportTasks></Reporter>
 <Outbreaks><TriggerItems><Trigger>
  <Id>)" + kTriggerId +
           R"(</Id><TriggerType>1</TriggerType><Name>Imported trigger</Name><Desc>old</Desc>
  <Enabled>1</Enabled><Occurences>1</Occurences><Period>60</Period><PeriodType>1</PeriodType>
  <Subj>Imported outbreak trigger fired</Subj><Body>outbreak</Body><EmailNotifyEnabled>0</EmailNotifyEnabled>
  <EmailNotifyTo></EmailNotifyTo><EmailNotifyCc></EmailNotifyCc><NetsendNotifyEnabled>0</NetsendNotifyEnabled>
  <NetsendNotifyTo></NetsendNotifyTo><EvtlogNotifyEnabled>1</EvtlogNotifyEnabled>
 </Trigger></TriggerItems></Outbreaks>
</Configuration>
)";
}

// Changes the first occurrence only, so the searched text should be unique in the document. A
// missing text is recorded as a failure and the input comes back unchanged. EXPECT is used since
// gtest's ASSERT macros cannot return from a function that yields a value.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string rather than an error, so a test that expects some text to be absent should also expect
// another to be present.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The order is the order in which the tool imports the sections, because OkLines takes its lines
// from the front. The vault is the fifth and the updater the eighth, followed by the report tasks
// and the outbreak triggers.
const char* const kOkLines[] = {
    "Importing Scanner subset: OK\n",      "Importing Business rules for vsapi subset: OK\n",
    "Importing Info store subset: OK\n",   "Importing Object store subset: OK\n",
    "Importing BackupVault subset: OK\n",  "Importing Notifier subset: OK\n",
    "Importing Stat manager subset: OK\n", "Importing Updater subset: OK\n",
    "Importing Reporter subset: OK\n",     "Importing Outbreaks subset: OK\n",
};

// Gives the output of a run whose first count sections succeeded. The count must lie between 0 and
// 10, the length of the table. OkLines(8), for example, ends with the updater's line, which is
// where a run that fails at the report tasks has got to.
std::string OkLines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += kOkLines[i];
    return out;
}

// Runs the tool as its own process against the root's service. Import hands it a document,
// ReadSection and its two shortcuts ask the service for the outcome, and ConfigurationFile shows
// what has reached the disk.
class CfgXmlImport : public e2e::InstalledRoot {
protected:
    // The repository's default configuration defines neither the store scan's section
    // nor the updater's; the installer's writes both, and so does this root's.
    void EditConfiguration(std::string& conf) override {
        // The configuration the installation writes has them already.
        if (conf.find(R"(name="InfoStore")") != std::string::npos &&
            conf.find(R"(name="Updater")") != std::string::npos)
            return;
        // The closing bracket belongs to the search text, so that the position after the match is
        // already inside the element and the new children can be inserted there.
        const std::string ns = R"(id="{68489A2B-176D-425C-A1AC-C9795A78DD59}">)";
        const std::size_t at = conf.find(ns);
        ASSERT_NE(at, std::string::npos);
        // Each data element refers by subsetId to a subset element with the same id, which the
        // second insertion adds. Both halves must therefore carry the same two GUIDs.
        conf.insert(at + ns.size(),
                    R"(<data subsetId="{472D33CB-97B1-46E6-AD20-A8B42E6B19F2}" )"
                    R"(bindToNSId="{0B7A4E12-3C55-4D1E-9F20-6A7B8C9D0E11}" Persistent="yes"/>)"
                    R"(<data subsetId="{28119CFF-D60F-4A62-8068-3D434F1A47E9}" )"
                    R"(bindToNSId="{0B7A4E12-3C55-4D1E-9F20-6A7B8C9D0E12}" Persistent="yes"/>)");
        // Searched only after the first insertion, which lengthens the text; a position taken
        // earlier would now point too far forward in the file.
        const std::size_t end = conf.find("</cfgMgrSettings>");
        ASSERT_NE(end, std::string::npos);
        conf.insert(end, R"(<subset id="{472D33CB-97B1-46E6-AD20-A8B42E6B19F2}" )"
                         R"(coclassid="{533E2966-B66D-435A-BB09-3F9CD622CDF1}" name="InfoStore"/>)"
                         R"(<subset id="{28119CFF-D60F-4A62-8068-3D434F1A47E9}" )"
                         R"(coclassid="{3B048D7B-0442-4F65-88C7-934488260DA2}" name="Updater"/>)");
    }
    void SetUp() override {
        InstalledRoot::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function. Without this check the
        // plug-in registration and the copy of the tool would go on in a root that was not set up.
        if (HasFatalFailure()) return;
        RegisterStorePlugin();  // the store's scanning key, as the installation writes it
        Install(bin + "/CfgXmlImport", prog + "/CfgXmlImport");
    }
    // Expects the complete document text and returns the tool's output and exit code.
    e2e::Output Import(const std::string& document) {
        const std::string path = root + "/old.xml";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool is started to read it.
        std::ofstream(path, std::ios::binary) << document;
        // The blanks around the old folder and the trailing backslashes on both are intended. The
        // tool has to trim them, or the report folder would not be recognised as lying below the
        // old one, nor come out with a single separator.
        return Capture("CfgXmlImport", {"  C:\\Old\\ ", "C:\\Program Files\\TVG4Exchange\\", path});
    }
    // Requests the section from the configuration manager under iid, converts it to Section and
    // passes it to read. The two are given separately because some callers request by the id of
    // the first interface and then use its successor, as with IID_IScanMgrCfg and IScanMgrCfg2.
    // The function returns nothing so that ASSERT can be used; a failed ASSERT ends this function
    // or the callback, not the calling test, and read is then possibly not called at all.
    template <class Section, class Read>
    void ReadSection(REFIID iid, Read read) {
        ComPtr<ICfgMgr> cfg = Config();
        ASSERT_TRUE(cfg);
        Bstr ns(u"local");
        ComPtr<IUnknown> obj;
        ASSERT_EQ(cfg->RequestObject(ns.get(), iid, FALSE, obj.put(), nullptr), S_OK);
        ComPtr<Section> section;
        ASSERT_EQ(obj.As(&section), S_OK);
        // The pointer is borrowed. It is valid during the callback only, since section releases it
        // when this function ends.
        read(section.get());
    }
    // Stays 0 when the section cannot be read. That matches neither 500, the value before an
    // import, nor 777, the value in the document, so the comparison in the test fails as well.
    DWORD VaultLimitSize() {
        DWORD size = 0;
        ReadSection<IVaultCfg>(IID_IVaultCfg,
                               [&](IVaultCfg* v) { EXPECT_EQ(v->getLimitSize(&size), S_OK); });
        return size;
    }
    // The names are copied into strings of their own before the list is freed. They keep the
    // service's order, so comparing two results also notices tasks that changed places.
    std::vector<std::u16string> ReportNames() {
        std::vector<std::u16string> names;
        ReadSection<IReportCfg>(IID_IReportCfg, [&](IReportCfg* r) {
            ULONG n = 0;
            ReportDescr* list = nullptr;
            ASSERT_EQ(r->GetReports(&n, &list), S_OK);
            for (ULONG i = 0; i < n; ++i) names.emplace_back(platform::BstrView(list[i].Name));
            FreeReportDescrs(list, n);
        });
        return names;
    }
    std::string ConfigurationFile() { return Slurp(prog + "/zimtvgesrv.conf"); }
};

// The parse result is dereferenced without a check, so the text must be a valid GUID in braces, as
// the constants above are.
GUID Id(const char* text) {
    return *platform::ParseBracedGuid(platform::ToUtf16(text));
}

TEST_F(CfgXmlImport, AnEarlierConfigurationIsImportedIntoTheRunningService) {
    e2e::Output out = Import(OldConfiguration());
    EXPECT_EQ(out.code, 0) << out.text;
    // Compared as a whole, so an additional, missing or reordered line fails the test too.
    EXPECT_EQ(out.text, OkLines(10) + "Configuration has been imported successfully\n");

    ReadSection<IScanMgrCfg2>(IID_IScanMgrCfg, [](IScanMgrCfg2* s) {
        DWORD depth = 0, level = 0, archives = 0;
        EXPECT_EQ(s->getScanDepth(&depth), S_OK);
        EXPECT_EQ(s->getAvProtectionLevel(&level), S_OK);
        EXPECT_EQ(s->getNotScanArchives(&archives), S_OK);
        EXPECT_EQ(depth, 17u);
        EXPECT_EQ(level, 2u);
        EXPECT_EQ(archives, 1u);
        BSTR masks = nullptr;
        EXPECT_EQ(s->getNoScanMaskList(&masks), S_OK);
        // The document separates the two masks with a bare line feed; the stored list has the
        // Windows line break.
        EXPECT_EQ(platform::BstrView(masks), u"*.iso\r\n*.img");
        SysFreeString(masks);
        DWORD count = 0;
        ClientEngineT* engines = nullptr;
        ASSERT_EQ(s->getClientEngines(&count, &engines), S_OK);
        bool store = false;
        for (DWORD i = 0; i < count; ++i)
            if (platform::BstrView(engines[i].Name) == u"ExchangeInformationStore") {
                store = true;
                EXPECT_EQ(engines[i].OutProcCount, 3u);
                EXPECT_EQ(engines[i].Options, 14091265u);
            } else {
                EXPECT_NE(engines[i].Options, 14091265u) << "another client's engine changed";
            }
        EXPECT_TRUE(store);
        FreeClientEngines(engines, count);
    });
    ReadSection<IBr4vsapiCfg>(IID_IBr4vsapiCfg, [](IBr4vsapiCfg* s) {
        DWORD timeout = 0, n = 0;
        EXPECT_EQ(s->getScanTimeout(&timeout), S_OK);
        EXPECT_EQ(timeout, 240u);
        DWORD* types = nullptr;
        ASSERT_EQ(s->getNoScanTypeList(&n, &types), S_OK);
        // Must stop here on a different count, because the next lines index the array without
        // looking at n again. The same holds for the matrix, whose call reuses n.
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(types[0], 3u);
        EXPECT_EQ(types[1], 5u);
        CoTaskMemFree(types);
        ActionMatrixItem* matrix = nullptr;
        ASSERT_EQ(s->getActionMatrix(&n, &matrix), S_OK);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(matrix[1].ObjType, 1u);
        EXPECT_EQ(matrix[1].Do, 3u);
        CoTaskMemFree(matrix);
        BSTR text = nullptr;
        EXPECT_EQ(s->getActionOnInfectedText(&text), S_OK);
        EXPECT_EQ(platform::BstrView(text), u"Infected\r\nremoved");
        SysFreeString(text);
    });
    ReadSection<IStoreScanCfg2>(IID_IStoreScanCfg, [](IStoreScanCfg2* s) {
        DWORD threads = 0, only = 0;
        EXPECT_EQ(s->getVsapiThreads(&threads), S_OK);
        EXPECT_EQ(s->getProtectThisServerOnly(&only), S_OK);
        EXPECT_EQ(threads, 3u);
        EXPECT_EQ(only, 1u);
    });
    ReadSection<IBlobStoreCfg>(IID_IBlobStoreCfg, [](IBlobStoreCfg* s) {
        DWORD size = 0;
        EXPECT_EQ(s->getMemoryTresholdSize(&size), S_OK);
        EXPECT_EQ(size, 2048u);
    });
    EXPECT_EQ(VaultLimitSize(), 777u);
    ReadSection<INoticeCfg>(IID_INoticeCfg, [](INoticeCfg* s) {
        UINT n = 0;
        NotifyItemT* items = nullptr;
        ASSERT_EQ(s->getNotifications(&n, &items), S_OK);
        int found = 0;
        // Runs through to the end without leaving at the match, because each item has to be
        // cleared before the array itself is freed. Counting the matches also shows an import that
        // adds the notice twice.
        for (UINT i = 0; i < n; ++i) {
            if (items[i].id == Id(kNoticeId)) {
                ++found;
                EXPECT_EQ(platform::BstrView(items[i].bsName), u"Imported notice");
                EXPECT_EQ(platform::BstrView(items[i].bsBody), u"Line one\r\nLine two");
            }
            NotifyItemClear(items[i]);
        }
        CoTaskMemFree(items);
        EXPECT_EQ(found, 1);
    });
    ReadSection<IStatMgrCfg>(IID_IStatMgrCfg, [](IStatMgrCfg* s) {
        LONG count = 0;
        EXPECT_EQ(s->getStoragePeriodCount(&count), S_OK);
        EXPECT_EQ(count, 9);
    });
    ReadSection<IUpdaterCfg>(IID_IUpdaterCfg, [](IUpdaterCfg* s) {
        DWORD period = 0, freq = 0;
        EXPECT_EQ(s->getUpdatesDisplayPeriod(&period), S_OK);
        EXPECT_EQ(s->getAutoUpdatesFreq(&freq), S_OK);
        // The document has 0 here, and the import is expected to raise it to 1.
        EXPECT_EQ(period, 1u);
        // The document's 60 becomes 3600, a factor of 60.
        EXPECT_EQ(freq, 3600u);
        BgScanInfo bg{};
        EXPECT_EQ(s->getBgScanInfo(&bg), S_OK);
        // The time is held as two 32-bit halves, joined here into a count of 100-nanosecond units.
        // 07:05 is 425 minutes or 25500 seconds, times 10000000 gives 255000000000.
        EXPECT_EQ((std::uint64_t(bg.runTime.dwHighDateTime) << 32) | bg.runTime.dwLowDateTime,
                  255000000000ull);
        EXPECT_EQ(bg.StopAfterHours, 4u);
    });
    ReadSection<IReportCfg>(IID_IReportCfg, [](IReportCfg* s) {
        ULONG n = 0;
        ReportDescr* list = nullptr;
        ASSERT_EQ(s->GetReports(&n, &list), S_OK);
        bool found = false;
        for (ULONG i = 0; i < n; ++i)
            if (list[i].id == Id(kReportId)) {
                found = true;
                // The document says C:\old\reports while the tool was given C:\Old, so the folder
                // is moved to the new installation only if letter case is ignored in the
                // comparison.
                EXPECT_EQ(platform::BstrView(list[i].PublishDir),
                          u"C:\\Program Files\\TVG4Exchange\\reports");
            }
        FreeReportDescrs(list, n);
        EXPECT_TRUE(found);
    });

    // The report manager lists the imported task: it reloaded its settings.
    ComPtr<IWatchdog> watchdog = Watchdog();
    ASSERT_TRUE(watchdog);
    {
        ComPtr<IUnknown> unk;
        ComPtr<IReportFacade> reports;
        ASSERT_EQ(watchdog->GetReportFacade(unk.put()), S_OK);
        ASSERT_EQ(unk.As(&reports), S_OK);
        DWORD n = 0;
        ReportStatusEntry* entries = nullptr;
        ASSERT_EQ(reports->EnumReports(&n, &entries), S_OK);
        bool listed = false;
        std::string ids;
        for (DWORD i = 0; i < n; ++i) {
            listed = listed || entries[i].id == Id(kReportId);
            // Collected for the failure message alone, to show which tasks were listed instead.
            ids += platform::ToUtf8(platform::GuidToBracedUpper(entries[i].id)) + " ";
        }
        CoTaskMemFree(entries);
        EXPECT_TRUE(listed) << ids;
    }
    // The outbreak preventer counts with the imported trigger: one infected object
    // reported to it, and the trigger's notice is in the event log within its tick.
    {
        ComPtr<IUnknown> unk;
        ComPtr<ILogEventSink> outbreaks;
        ASSERT_EQ(watchdog->GetOutbreakPreventer(unk.put()), S_OK);
        ASSERT_EQ(unk.As(&outbreaks), S_OK);
        Bstr virus(u"EICAR-Test-File");
        // One report is enough because the document sets the trigger's Occurences to 1.
        ASSERT_EQ(outbreaks->OnLogEvent(2, virus.get()), S_OK);
        bool noticed = false;
        // Polls up to 300 times with 100 milliseconds between, thus about 30 seconds at the
        // longest, and ends as soon as the subject is seen.
        for (int i = 0; i < 300 && !noticed; ++i) {
            for (const auto& r : platform::eventlog::Read())
                for (const auto& s : r.strings)
                    noticed = noticed || s.find(kTriggerSubject) != std::u16string::npos;
            if (!noticed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(noticed) << "the imported trigger did not fire";
    }

    // The service writes what was committed into its configuration file.
    ASSERT_EQ(Run(prog + "/tvgsc", {"stop", "QTVG4E"}), 0);
    const std::string conf = ConfigurationFile();
    for (const char* text : {"<LimitSize>777</LimitSize>", "<VaultFolder>oldvault</VaultFolder>",
                             "Imported weekly report", "Imported trigger", "Imported notice",
                             "<StoragePeriodCount>9</StoragePeriodCount>", "proxy.example.test"})
        EXPECT_NE(conf.find(text), std::string::npos) << text;
}

TEST_F(CfgXmlImport, AMalformedDocumentChangesNothing) {
    // Scanner is never closed, so this is not well-formed XML. The output has no section line,
    // which shows that the run ends before the first importer starts.
    e2e::Output out = Import("<Configuration><Scanner><ScanDepth>3</ScanDepth></Configuration>");
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.text, "Failed to import configuration\n");
    EXPECT_EQ(VaultLimitSize(), 500u);
    ASSERT_EQ(Run(prog + "/tvgsc", {"stop", "QTVG4E"}), 0);
    const std::string after = ConfigurationFile();
    EXPECT_EQ(after.find("<LimitSize>777</LimitSize>"), std::string::npos);
    // Besides showing that the document's depth of 3 was not taken over, this proves that the file
    // was really read; the check before it would also hold for an empty string.
    EXPECT_NE(after.find("<ScanDepth>32</ScanDepth>"), std::string::npos);
}

// Each section is committed when its importer ends: a document whose Scanner element is
// missing commits nothing, one whose report task has no valid time commits the eight
// sections before it and leaves the report tasks as they were.
TEST_F(CfgXmlImport, AFailingSectionEndsTheRunWhereItStands) {
    std::string noScanner = OldConfiguration();
    // Both tags are renamed, since changing one alone would make the document malformed and test
    // the other failure.
    noScanner = Replace(noScanner, "<Scanner>", "<OldScanner>");
    noScanner = Replace(noScanner, "</Scanner>", "</OldScanner>");
    e2e::Output out = Import(noScanner);
    EXPECT_EQ(out.code, 1);
    // The section's line is begun before its element is found missing, so the failure message
    // follows on the same line.
    EXPECT_EQ(out.text, "Importing Scanner subset: Failed to import configuration\n");
    EXPECT_EQ(VaultLimitSize(), 500u);

    // Taken between the two runs, so that it is the state the second run starts from.
    const std::vector<std::u16string> reportsBefore = ReportNames();
    // Only the report task is hit: the updater's element is spelled runTime and holds another
    // time. A lone 7 has no minutes and is no time of day.
    out = Import(Replace(OldConfiguration(), "<RunTime>12:15</RunTime>", "<RunTime>7</RunTime>"));
    EXPECT_EQ(out.code, 1);
    EXPECT_EQ(out.text, OkLines(8) + "Importing Reporter subset: Failed to import configuration\n");
    // The vault comes before the report tasks, so its new value stays although the run failed.
    EXPECT_EQ(VaultLimitSize(), 777u);
    EXPECT_EQ(ReportNames(), reportsBefore);
}

TEST_F(CfgXmlImport, WrongArgumentsOrAnEmptyInstallFolder) {
    // Two, four and no arguments, where exactly three are needed. The exit code 2 tells wrong
    // usage from the 1 of a failed import.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b", "c", "d"},
          std::vector<std::string>{}}) {
        e2e::Output out = Capture("CfgXmlImport", args);
        EXPECT_EQ(out.code, 2);
        EXPECT_EQ(out.text, "CfgXmlImport.exe <old_inst_path> <new_inst_path> <xml_file>\n");
    }
    // The report folders cannot be moved without both folders: the eight sections
    // before the report tasks are in, the run fails there.
    const std::string path = root + "/old.xml";
    std::ofstream(path, std::ios::binary) << OldConfiguration();
    // Capture is called directly because Import always passes two usable folders. The blanks are
    // trimmed to nothing, which leaves the old folder empty.
    e2e::Output out = Capture("CfgXmlImport", {"   ", "C:\\New", path});
    EXPECT_EQ(out.code, 1);
    // Unlike a bad report task, this failure comes before the line for the report tasks is begun,
    // so their heading is absent.
    EXPECT_EQ(out.text, OkLines(8) + "Failed to import configuration\n");
}

}  // namespace

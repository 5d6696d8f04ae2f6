// The section objects on their own: the list operations the console, the installer
// and the import tool rely on, the engine subsets the scanner manager hands to its
// engine hosts, and the method slots that callers compiled elsewhere use.
#include "enginehost/engineapi.h"
#include "platform/rpc.h"
#include "testutil.h"

namespace ostest {
namespace {

using platform::ComPtr;

class OutsideSections : public Libraries {};

// Calls slot `slot` of an interface pointer the way a caller that only knows the
// slot number does.
template <class... A>
HRESULT CallSlot(void* itf, int slot, A... args) {
    void** vtable = *static_cast<void***>(itf);
    return reinterpret_cast<HRESULT (*)(void*, A...)>(vtable[slot])(itf, args...);
}

OutbreakTriggerT Trigger(const GUID& id, BSTR name, DWORD occurences) {
    OutbreakTriggerT t{};
    t.id = id;
    t.type = 1;
    t.Name = name;
    t.Occurences = occurences;
    t.PeriodType = 2;
    t.EvtlogNotifyEnabled = 1;
    return t;
}

std::vector<std::pair<std::u16string, DWORD>> Listed(IOutbreakCfg* cfg) {
    DWORD n = 0;
    OutbreakTriggerT* t = nullptr;
    EXPECT_EQ(cfg->GetTriggers(&n, &t), S_OK);
    std::vector<std::pair<std::u16string, DWORD>> out;
    for (DWORD i = 0; i < n; ++i) out.emplace_back(t[i].Name ? t[i].Name : u"", t[i].Occurences);
    FreeOutbreakTriggers(t, n);
    return out;
}

TEST_F(OutsideSections, OutbreakTriggersAreAddedUpdatedRemovedAndListedInOrder) {
    auto cfg = Make<IOutbreakCfg>(CLSID_OutbreakCfg);
    ASSERT_TRUE(cfg);
    const GUID a = platform::NewGuid(), b = platform::NewGuid(), c = platform::NewGuid();
    {
        // The section keeps its own copies: the caller frees its strings at once.
        Bstr na(u"A"), nb(u"B"), nc(u"C");
        ASSERT_EQ(cfg->AddTrigger(Trigger(a, na.get(), 1)), S_OK);
        ASSERT_EQ(cfg->AddTrigger(Trigger(b, nb.get(), 2)), S_OK);
        ASSERT_EQ(cfg->AddTrigger(Trigger(c, nc.get(), 3)), S_OK);
    }
    using L = std::vector<std::pair<std::u16string, DWORD>>;
    EXPECT_EQ(Listed(cfg.get()), (L{{u"A", 1}, {u"B", 2}, {u"C", 3}}));

    Bstr renamed(u"B renamed");
    EXPECT_EQ(cfg->UpdateTrigger(b, Trigger(b, renamed.get(), 7)), S_OK);
    EXPECT_EQ(Listed(cfg.get()), (L{{u"A", 1}, {u"B renamed", 7}, {u"C", 3}}));

    EXPECT_EQ(cfg->RemoveTrigger(a), S_OK);
    EXPECT_EQ(Listed(cfg.get()), (L{{u"B renamed", 7}, {u"C", 3}}));

    // An update of a trigger that is gone must not pass for a saved edit.
    EXPECT_EQ(cfg->UpdateTrigger(a, Trigger(a, renamed.get(), 1)), E_INVALIDARG);
    EXPECT_EQ(cfg->RemoveTrigger(a), S_FALSE);
    EXPECT_EQ(Listed(cfg.get()), (L{{u"B renamed", 7}, {u"C", 3}}));

    // The outbreak preventer reads the list through slot 10.
    DWORD n = 0;
    OutbreakTriggerT* t = nullptr;
    ASSERT_EQ(CallSlot(cfg.get(), 10, &n, &t), S_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(t[1].id, c);
    FreeOutbreakTriggers(t, n);
}

ReportDescr Task(const GUID& id, BSTR name) {
    ReportDescr r{};
    r.id = id;
    r.Name = name;
    r.Enabled = 1;
    r.Type = 1;
    return r;
}

TEST_F(OutsideSections, ReportTasksRefuseConflictsAndBadNames) {
    auto cfg = Make<IReportCfg>(CLSID_ReportCfg);
    ASSERT_TRUE(cfg);
    const GUID a = platform::NewGuid(), b = platform::NewGuid();
    Bstr weekly(u"Еженедельный"), other(u"Другой"), blank(u"  "), empty(u"");
    ReportDescr first = Task(a, weekly.get());
    ASSERT_EQ(cfg->AddReport(&first), S_OK);

    struct Case {
        const char* what;
        ReportDescr record;
        HRESULT expected;
    } cases[] = {
        {"same name, new id", Task(b, weekly.get()), REPORTCFG_E_NAME_EXISTS},
        {"same id, new name", Task(a, other.get()), REPORTCFG_E_NAME_EXISTS},
        {"blank name", Task(b, blank.get()), REPORTCFG_E_BAD_NAME},
        {"empty name", Task(b, empty.get()), REPORTCFG_E_BAD_NAME},
        {"null name", Task(b, nullptr), REPORTCFG_E_BAD_NAME},
    };
    for (auto& c : cases) EXPECT_EQ(cfg->AddReport(&c.record), c.expected) << c.what;
    EXPECT_EQ(cfg->AddReport(nullptr), E_POINTER);

    // The console's rename: remove by id, then add the edited copy under the same id.
    ASSERT_EQ(cfg->RemoveReport(a), S_OK);
    EXPECT_EQ(cfg->RemoveReport(a), E_INVALIDARG);
    ReportDescr renamed = Task(a, other.get());
    ASSERT_EQ(cfg->AddReport(&renamed), S_OK);
    ReportDescr second = Task(b, weekly.get());
    ASSERT_EQ(cfg->AddReport(&second), S_OK);

    ULONG n = 0;
    ReportDescr* r = nullptr;
    ASSERT_EQ(CallSlot(cfg.get(), 7, &n, &r), S_OK);  // the report manager's list slot
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(std::u16string(r[0].Name), u"Другой");
    EXPECT_EQ(r[1].id, b);
    // Missing texts come back as empty strings, not null ones.
    ASSERT_NE(r[1].Desc, nullptr);
    EXPECT_EQ(SysStringLen(r[1].Desc), 0u);
    FreeReportDescrs(r, n);
}

TEST_F(OutsideSections, ScanMgrHandsOutTheClientEnginesAndTheirSubsets) {
    auto cfg = Make<IScanMgrCfg>(CLSID_ScanMgrCfg);
    ASSERT_TRUE(cfg);
    Bstr is(u"ExchangeInformationStore"), smtp(u"ExchangeSmtpEvents"), avDll(u"ZimssAdapter.dll"),
        asDll(u"SpamEngineBridge.dll"), avBases(u"C:\\TVG\\bases"), asBases(u"C:\\TVG\\asbases"),
        late(u"C:\\TVG\\later");
    ClientEngineT e[3] = {{GUID_NULL, is.get(), GUID_NULL, 0, 4, 0, avDll.get(), avBases.get()},
                          {GUID_NULL, smtp.get(), GUID_NULL, 1, 0, 0, asDll.get(), asBases.get()},
                          {GUID_NULL, is.get(), GUID_NULL, 0, 2, 0, avDll.get(), late.get()}};
    ASSERT_EQ(cfg->setClientEngines(3, e), S_OK);
    DWORD count = 0;
    EXPECT_EQ(cfg->getClientEngineCount(&count), S_OK);
    EXPECT_EQ(count, 3u);

    // Both ids answer on one object.
    ComPtr<IScanMgrCfg2> two;
    ASSERT_EQ(cfg.As(&two), S_OK);
    ComPtr<IScanMgrCfg> back;
    ASSERT_EQ(two.As(&back), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(back.get()), static_cast<IUnknown*>(cfg.get()));

    // The anti-virus subset of a client: its last record decides.
    ComPtr<IUnknown> subset;
    ASSERT_EQ(CallSlot(cfg.get(), 12, DWORD(kAvEngineSubset), is.get(), subset.put()), S_OK);
    ComPtr<IAvEngineSubset> av;
    ASSERT_EQ(subset.As(&av), S_OK);
    Bstr folder;
    ASSERT_EQ(av->getBasesFolder(folder.put()), S_OK);
    EXPECT_EQ(folder.str(), u"C:\\TVG\\later");
    // The same subset carries the protection level the section holds when it is made.
    ASSERT_EQ(two->setAvProtectionLevel(2), S_OK);
    ASSERT_EQ(cfg->getEngineSubset(kAvEngineSubset, is.get(), subset.put()), S_OK);
    ASSERT_EQ(two->setAvProtectionLevel(3), S_OK);
    ComPtr<IAvEngineSubset2> leveled;
    ASSERT_EQ(subset.As(&leveled), S_OK);
    DWORD level = 0;
    ASSERT_EQ(CallSlot(leveled.get(), 5, &level), S_OK);
    EXPECT_EQ(level, 2u);

    // The anti-spam bridge asks its subset for the second method of its interface: the
    // section's filter setting, the same for every client.
    Bstr setting(u"rspamd=127.0.0.1:11333; reject=15");
    ASSERT_EQ(two->setSpamFilterSetting(setting.get()), S_OK);
    ASSERT_EQ(cfg->getEngineSubset(kSpamEngineSubset, smtp.get(), subset.put()), S_OK);
    ComPtr<ISpamEngineSubset> spam;
    ASSERT_EQ(subset.As(&spam), S_OK);
    ASSERT_EQ(CallSlot(spam.get(), 4, folder.put()), S_OK);
    EXPECT_EQ(folder.str(), u"rspamd=127.0.0.1:11333; reject=15");
    ASSERT_EQ(CallSlot(two.get(), 31, folder.put()), S_OK);
    EXPECT_EQ(folder.str(), u"rspamd=127.0.0.1:11333; reject=15");

    Bstr lower(u"exchangesmtpevents");
    EXPECT_EQ(cfg->getEngineSubset(kAvEngineSubset, lower.get(), subset.put()), E_INVALIDARG);
    EXPECT_EQ(cfg->getEngineSubset(1003, smtp.get(), subset.put()), E_INVALIDARG);
    EXPECT_FALSE(subset);
}

// Getters that callers reach by slot number, each against a value set through the
// typed interface.
TEST_F(OutsideSections, GettersSitInTheSlotsTheirCallersUse) {
    auto scan = Make<IScanMgrCfg2>(CLSID_ScanMgrCfg);
    auto vault = Make<IVaultCfg>(CLSID_VaultCfg);
    auto builder = Make<IReportBuilderCfg>(CLSID_ReportBuilderCfg);
    auto stat = Make<IStatMgrCfg>(CLSID_StatMgrCfg);
    auto rules = Make<IBr4vsapiCfg>(CLSID_Br4vsapiCfg);
    auto blob = Make<IBlobStoreCfg>(CLSID_BlobStoreCfg);
    auto status = Make<IUpdaterStatusCfg>(CLSID_UpdaterStatusCfg);
    auto updater = Make<IUpdaterCfg>(CLSID_UpdaterCfg);
    auto version = Make<IVersionInfoCfg>(CLSID_VersionInfoCfg);
    auto asScanner = Make<IASScannerCfg>(CLSID_ASScannerCfg);
    ASSERT_TRUE(scan && vault && builder && stat && rules && blob && status && updater && version &&
                asScanner);
    updater->setProxyPort(3128);
    updater->setASAutoUpdatesFreq(45);
    version->setInstallTime(1234567);
    asScanner->setJunkBoundary(11);
    scan->setTaskQueue(77);
    scan->setAvProtectionLevel(3);
    scan->setNoScanMaskListEnabled(1);
    vault->setMaxBufferSize(4242);
    vault->setLimitTime(9);
    builder->setMaxLines(555);
    builder->setMaxLinesEnabled(0);
    stat->setStoragePeriodCount(-4);
    rules->setScanTimeoutEnable(0);
    rules->setBackupBeforeAction(2);
    blob->setMemoryTresholdSize(512);
    status->setASUpdaterStatus(6);

    struct Case {
        const char* what;
        void* itf;
        int slot;
        DWORD expected;
    } cases[] = {
        {"ScanMgr getTaskQueue", scan.get(), 8, 77},
        {"ScanMgr getNoScanMaskListEnabled", scan.get(), 21, 1},
        {"ScanMgr getAvProtectionLevel", scan.get(), 29, 3},
        {"Vault getMaxBufferSize", vault.get(), 12, 4242},
        {"Vault getLimitTime", vault.get(), 16, 9},
        {"ReportBuilder getMaxLinesEnabled", builder.get(), 7, 0},
        {"ReportBuilder getMaxLines", builder.get(), 9, 555},
        {"StatMgr getStoragePeriodCount", stat.get(), 13, DWORD(-4)},
        {"Br4vsapi getScanTimeoutEnable", rules.get(), 23, 0},
        {"Br4vsapi getBackupBeforeAction", rules.get(), 25, 2},
        {"BlobStore getMemoryTresholdSize", blob.get(), 12, 512},
        {"UpdaterStatus getASUpdaterStatus", status.get(), 9, 6},
        {"Updater getProxyPort", updater.get(), 23, 3128},
        {"Updater getASAutoUpdatesFreq", updater.get(), 49, 45},
        {"VersionInfo getInstallTime", version.get(), 9, 1234567},
        {"ASScanner getJunkBoundary", asScanner.get(), 13, 11},
    };
    for (const auto& c : cases) {
        DWORD v = 0xDEADBEEF;
        EXPECT_EQ(CallSlot(c.itf, c.slot, &v), S_OK) << c.what;
        EXPECT_EQ(v, c.expected) << c.what;
    }
}

TEST_F(OutsideSections, AntiSpamListsAreKeptPerKindAndOtherKindsRefused) {
    auto cfg = Make<IASListsCfg>(CLSID_ASListsCfg);
    ASSERT_TRUE(cfg);
    Bstr a(u"a@example.org"), b(u"b@example.org");
    BSTR two[] = {a.get(), b.get()};
    ASSERT_EQ(cfg->setList(8, 2, two), S_OK);
    ASSERT_EQ(cfg->setList(0, 1, two + 1), S_OK);
    EXPECT_EQ(cfg->setList(kASListKinds, 1, two), E_INVALIDARG);
    DWORD n = 0;
    BSTR* items = nullptr;
    EXPECT_EQ(cfg->getList(kASListKinds, &n, &items), E_INVALIDARG);
    ASSERT_EQ(cfg->getList(8, &n, &items), S_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(std::u16string(items[0]), u"a@example.org");
    FreeStringArray(items, n);
    ASSERT_EQ(cfg->getList(0, &n, &items), S_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(std::u16string(items[0]), u"b@example.org");
    FreeStringArray(items, n);
    // A count of 0 empties a list.
    ASSERT_EQ(cfg->setList(8, 0, nullptr), S_OK);
    ASSERT_EQ(cfg->getList(8, &n, &items), S_OK);
    EXPECT_EQ(n, 0u);
    FreeStringArray(items, n);
}

// Section XML that another tool or an earlier version wrote: whitespace between
// items, comments, and elements this version does not know.
TEST_F(OutsideSections, ListsLoadFromSectionXmlWithWhitespaceAndComments) {
    auto cfg = Make<IBr4vsapiCfg>(CLSID_Br4vsapiCfg);
    ASSERT_TRUE(cfg);
    ComPtr<ICfgSubset> subset;
    ASSERT_EQ(cfg.As(&subset), S_OK);
    Bstr xml(
        u"<subset>\n  <NoScanTypeList>\n    <!-- 1 == GIF -->\n    <NoScanType>3</NoScanType>\n"
        u"  </NoScanTypeList>\n  <ActionMatrix>\n    "
        u"<Action><ObjType>3</ObjType><Do>1</Do></Action>\n"
        u"  </ActionMatrix><Unknown>1</Unknown>\n</subset>");
    ASSERT_EQ(subset->LoadXml(xml.get()), S_OK);
    DWORD n = 0;
    DWORD* types = nullptr;
    ASSERT_EQ(cfg->getNoScanTypeList(&n, &types), S_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(types[0], 3u);
    CoTaskMemFree(types);
    ActionMatrixItem* m = nullptr;
    ASSERT_EQ(cfg->getActionMatrix(&n, &m), S_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(m[0].ObjType, 3u);
    EXPECT_EQ(m[0].Do, 1u);
    CoTaskMemFree(m);
    // A value that is not a number fails the load instead of reading as something else.
    Bstr bad(u"<subset><NoScanTypeList><NoScanType>GIF</NoScanType></NoScanTypeList></subset>");
    EXPECT_TRUE(FAILED(subset->LoadXml(bad.get())));
}

// A section requested for writing crosses by reference: the records, arrays and
// refusal codes the console and the import tool use arrive whole on the other side.
TEST_F(OutsideSections, ListsAndRecordsCrossToAnotherProcess) {
    auto triggers = Make<IOutbreakCfg>(CLSID_OutbreakCfg);
    auto reports = Make<IReportCfg>(CLSID_ReportCfg);
    auto scan = Make<IScanMgrCfg>(CLSID_ScanMgrCfg);
    ASSERT_TRUE(triggers && reports && scan);
    ComPtr<IOutbreakCfg> rt;
    ComPtr<IReportCfg> rr;
    ComPtr<IScanMgrCfg> rs;
    ASSERT_EQ(platform::rpc::MakeLoopbackProxy(triggers.get(), IID_IOutbreakCfg, rt.put_void()),
              S_OK);
    ASSERT_EQ(platform::rpc::MakeLoopbackProxy(reports.get(), IID_IReportCfg, rr.put_void()), S_OK);
    ASSERT_EQ(platform::rpc::MakeLoopbackProxy(scan.get(), IID_IScanMgrCfg, rs.put_void()), S_OK);

    const GUID id = platform::NewGuid();
    Bstr name(u"Счетчик"), body(u"line 1\r\nline 2");
    OutbreakTriggerT t = Trigger(id, name.get(), 5);
    t.Body = body.get();
    ASSERT_EQ(rt->AddTrigger(t), S_OK);
    DWORD n = 0;
    OutbreakTriggerT* got = nullptr;
    ASSERT_EQ(rt->GetTriggers(&n, &got), S_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(got[0].id, id);
    EXPECT_EQ(std::u16string(got[0].Body), u"line 1\r\nline 2");
    EXPECT_EQ(got[0].Occurences, 5u);
    FreeOutbreakTriggers(got, n);
    EXPECT_EQ(rt->UpdateTrigger(platform::NewGuid(), t), E_INVALIDARG);

    ReportDescr r = Task(id, name.get());
    r.runTime = FILETIME{441000000u, 102u};
    ASSERT_EQ(rr->AddReport(&r), S_OK);
    EXPECT_EQ(rr->AddReport(&r), REPORTCFG_E_NAME_EXISTS);
    ULONG rn = 0;
    ReportDescr* rs2 = nullptr;
    ASSERT_EQ(rr->GetReports(&rn, &rs2), S_OK);
    ASSERT_EQ(rn, 1u);
    EXPECT_EQ(rs2[0].runTime.dwHighDateTime, 102u);
    EXPECT_EQ(std::u16string(rs2[0].Name), u"Счетчик");
    FreeReportDescrs(rs2, rn);

    Bstr client(u"ExchangeSmtpEvents"), dll(u"SpamEngineBridge.dll"), bases(u"C:\\asbases");
    ClientEngineT e{GUID_NULL, client.get(), GUID_NULL, 1, 0, 7, dll.get(), bases.get()};
    ASSERT_EQ(rs->setClientEngines(1, &e), S_OK);
    ClientEngineT* ge = nullptr;
    ASSERT_EQ(rs->getClientEngines(&n, &ge), S_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(std::u16string(ge[0].EngineDll), u"SpamEngineBridge.dll");
    EXPECT_EQ(ge[0].Options, 7u);
    ASSERT_NE(ge[0].TempFolder, nullptr);  // a text never given reads as empty
    EXPECT_EQ(SysStringLen(ge[0].TempFolder), 0u);
    FreeClientEngines(ge, n);
    ComPtr<IScanMgrCfg2> rs2i;
    ASSERT_EQ(rs.As(&rs2i), S_OK);
    ASSERT_EQ(rs2i->setAvProtectionLevel(2), S_OK);
    DWORD level = 0;
    ASSERT_EQ(rs2i->getAvProtectionLevel(&level), S_OK);
    EXPECT_EQ(level, 2u);
}

}  // namespace
}  // namespace ostest

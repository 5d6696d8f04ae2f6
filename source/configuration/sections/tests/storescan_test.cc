// The store protection section: store discovery against a private directory with a
// stand-alone server and a clustered virtual server, the store host's own stores
// where there is no directory, the mail store's registry values, and the section's
// round trip through the configuration manager.
#include <memory>

#include "platform/localstores.h"
#include "platform/registry.h"
#include "section_fixture.h"
#include "sections/storescancfg.h"
#include "slapd_fixture.h"

namespace sectiontest {
namespace {

using platform::reg::GetDword;
using platform::reg::SetDword;
using platform::reg::SetString;

// The same GUIDs serve as objectGUID in the directory fixture and as part of the registry key
// names, and that match is what ties a store's flag to its entry. A leading 1 marks stores of
// SRV1, a leading 2 stores of EVS1.
constexpr GUID kSrv1Mailbox = platform::MakeGuid("10000000-0000-4000-8000-000000000001");
constexpr GUID kSrv1Restored = platform::MakeGuid("10000000-0000-4000-8000-000000000002");
constexpr GUID kSrv1Public = platform::MakeGuid("10000000-0000-4000-8000-000000000003");
constexpr GUID kEvs1MailboxA = platform::MakeGuid("20000000-0000-4000-8000-000000000001");
constexpr GUID kEvs1MailboxB = platform::MakeGuid("20000000-0000-4000-8000-000000000002");

const std::u16string kIS = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS";
const std::u16string kScanKey = kIS + u"\\VirusScan";

// A bare LDIF entry used for containers. It has no objectCategory, so a query by category finds
// servers and stores but not these. The trailing empty line ends the record, so results can simply
// be joined.
std::string Node(const std::string& dn, const std::string& cn) {
    return "dn: " + dn + "\nobjectClass: applicationProcess\ncn: " + cn + "\n\n";
}
// slapd does not derive distinguishedName from an entry's DN, so it is written out as an ordinary
// attribute and must repeat the dn line exactly.
std::string Server(const std::string& cn) {
    std::string dn = "cn=" + cn + ",cn=Servers,dc=tvg,dc=test";
    return "dn: " + dn +
           "\nobjectClass: applicationProcess\nobjectClass: tvgDirectoryObject\ncn: " + cn +
           "\nobjectCategory: msExchExchangeServer\ndistinguishedName: " + dn + "\n\n";
}
// The double colon after objectGUID is LDIF's mark for base64, needed because the value is raw
// bytes. For a store that is not restored, msExchRestore is absent rather than FALSE.
std::string Store(const std::string& cn, const std::string& parent, const char* category,
                  const GUID& guid, bool restored = false) {
    std::string dn = "cn=" + cn + "," + parent;
    return "dn: " + dn +
           "\nobjectClass: applicationProcess\nobjectClass: tvgDirectoryObject\ncn: " + cn +
           "\nobjectCategory: " + category + "\ndistinguishedName: " + dn +
           "\nobjectGUID:: " + directorytest::GuidBase64(guid) + "\n" +
           (restored ? "msExchRestore: TRUE\n" : "") + "\n";
}

// Parents come before their children, the order an LDAP add needs. SRV1 gets a mailbox store, a
// restored store and a public store; EVS1 gets two mailbox stores and no public one. The counts in
// the tests rest on this: one listed mailbox store for SRV1, two for EVS1.
std::string Fixture() {
    const std::string srv1 = "cn=SRV1,cn=Servers,dc=tvg,dc=test";
    const std::string evs1 = "cn=EVS1,cn=Servers,dc=tvg,dc=test";
    const std::string sg1 = "cn=First Storage Group,cn=InformationStore," + srv1;
    const std::string rsg = "cn=Recovery Storage Group,cn=InformationStore," + srv1;
    const std::string evsSg = "cn=SG1,cn=InformationStore," + evs1;
    return Node("cn=Servers,dc=tvg,dc=test", "Servers") + Server("SRV1") + Server("EVS1") +
           Node("cn=InformationStore," + srv1, "InformationStore") +
           Node(sg1, "First Storage Group") + Node(rsg, "Recovery Storage Group") +
           Store("Mailbox Store (SRV1)", sg1, "msExchPrivateMdb", kSrv1Mailbox) +
           Store("Restored Store", rsg, "msExchPrivateMdb", kSrv1Restored, true) +
           Store("Public Folder Store (SRV1)", sg1, "msExchPublicMdb", kSrv1Public) +
           Node("cn=InformationStore," + evs1, "InformationStore") + Node(evsSg, "SG1") +
           Store("Mailbox Store (EVS1)", evsSg, "msExchPrivateMdb", kEvs1MailboxA) +
           Store("Second Store (EVS1)", evsSg, "msExchPrivateMdb", kEvs1MailboxB);
}

// The prefix carries its own hyphen, "Private-" or "Public-", and the server is a key level of its
// own, as in MSExchangeIS\SRV1\Private- followed by the GUID text.
std::u16string StoreKey(const std::u16string& server, const char16_t* prefix, const GUID& g) {
    return kIS + u"\\" + server + u"\\" + prefix + platform::GuidToPlainLower(g);
}

// Holds its own copies of the strings, so it stays valid after the COM array is freed. Take fills
// it by position, and the order differs from StorageProtectionT, where the check flag stands
// third; reordering these fields means changing Take as well.
struct Store16 {
    GUID mdb;
    std::u16string name, dn, server, group;
    DWORD check;
};

// Takes over ownership of the array and releases it, so callers must not touch arr afterwards.
// With a count of -1 and a null array, as the getters' callers preset them, the loop does not run,
// CoTaskMemFree accepts the null, and the result is empty.
std::vector<Store16> Take(INT n, StorageProtectionT* arr) {
    std::vector<Store16> out;
    // SysStringLen gives 0 for a null BSTR, so a field that was not filled becomes an empty string
    // instead of a read through null.
    auto s = [](BSTR b) { return std::u16string(b, SysStringLen(b)); };
    for (INT i = 0; i < n; ++i) {
        out.push_back({arr[i].mdb, s(arr[i].name), s(arr[i].mdbDN), s(arr[i].server),
                       s(arr[i].storageGroup), arr[i].check});
        // The strings inside the element go first, while the array that holds their pointers still
        // exists; the array itself is freed after the loop.
        StorageProtectionClear(arr[i]);
    }
    CoTaskMemFree(arr);
    return out;
}

class StoreScanTest : public SectionTest {
protected:
    void SetUp() override {
        SectionTest::SetUp();
        RegisterAll({"Config", "StoreScanCfg"});
        // The computer name equals the cn of a server in the fixture. Without a cluster key,
        // discovery asks for this name, so SRV1's stores are the ones expected.
        ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE,
                            u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                            u"ComputerName", u"SRV1"),
                  0);
        section = Create<IStoreScanCfg2>(CLSID_StoreScanCfg);
        ASSERT_TRUE(section);
    }

    // The directory of the fixture as this computer's forest.
    void StartDirectory() {
        // GTEST_SKIP, like a failed ASSERT, returns only from this helper and not from the test
        // that called it. Each caller therefore has to check IsSkipped and HasFatalFailure itself
        // before going on.
        if (!directorytest::SlapdInstalled()) GTEST_SKIP() << "slapd is not installed";
        slapd = std::make_unique<directorytest::Slapd>(Fixture());
        // A constructor cannot return an error, so a fatal failure raised while the server starts
        // is picked up here, before the registry points at it.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\DsRole",
                            u"DomainForestName", u"corp.example"),
                  0);
        // The host mapped here must be the forest name just written to the registry. Port 3268 is
        // the LDAP port of a global catalog.
        slapd->MapHost(u"corp.example", 3268);
    }

    // An empty result alone does not hide a failed call: the S_OK check inside records it, so a
    // test that expects an empty list also proves that the call succeeded.
    std::vector<Store16> Private() {
        INT n = -1;
        StorageProtectionT* arr = nullptr;
        EXPECT_EQ(section->getScanStorageList(&n, &arr), S_OK);
        return Take(n, arr);
    }
    std::vector<Store16> Public() {
        INT n = -1;
        StorageProtectionT* arr = nullptr;
        EXPECT_EQ(section->getScanPfList(&n, &arr), S_OK);
        return Take(n, arr);
    }

    // Stays null in tests that run without a directory. Members are destroyed in reverse order, so
    // the section below is released before the server it may have queried goes away.
    std::unique_ptr<directorytest::Slapd> slapd;
    ComPtr<IStoreScanCfg2> section;
};

TEST_F(StoreScanTest, StandAloneServerListsItsStoresWithRegistryFlags) {
    StartDirectory();
    if (IsSkipped() || HasFatalFailure()) return;
    // A flag of 2 counts as protected; a key that is no store GUID is passed over.
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, StoreKey(u"SRV1", u"Private-", kSrv1Mailbox),
                       u"VirusScanEnabled", 2),
              0);
    ASSERT_EQ(
        SetDword(HKEY_LOCAL_MACHINE, kIS + u"\\SRV1\\Private-not-a-guid", u"VirusScanEnabled", 0),
        0);
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, StoreKey(u"SRV1", u"Public-", kSrv1Public),
                       u"VirusScanEnabled", 0),
              0);

    auto stores = Private();
    ASSERT_EQ(stores.size(), 1u);  // the restored store is never listed
    EXPECT_EQ(stores[0].mdb, kSrv1Mailbox);
    EXPECT_EQ(stores[0].name, u"Mailbox Store (SRV1)");
    EXPECT_EQ(stores[0].server, u"SRV1");
    EXPECT_EQ(stores[0].group, u"First Storage Group");
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // DN is left unchecked.
    EXPECT_EQ(stores[0].dn.rfind(u"cn=Mailbox Store (SRV1),cn=First Storage Group,", 0), 0u);
    // The registry holds 2, and the list reports it as plain 1.
    EXPECT_EQ(stores[0].check, 1u);

    auto pub = Public();
    ASSERT_EQ(pub.size(), 1u);
    EXPECT_EQ(pub[0].mdb, kSrv1Public);
    EXPECT_EQ(pub[0].check, 0u);
}

// On a cluster node the servers asked for come from the system attendant resources, not from the
// computer name. The type is written in lower case here and in mixed case in the escaping test, so
// the comparison must ignore case.
TEST_F(StoreScanTest, ClusterNodeListsTheStoresOfItsVirtualServers) {
    StartDirectory();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Cluster\\Resources\\EVS1 System Attendant", u"Type",
                        u"microsoft exchange system attendant"),
              0);
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Cluster\\Resources\\EVS1 System Attendant",
                        u"NetworkName", u"EVS1"),
              0);
    ASSERT_EQ(
        SetString(HKEY_LOCAL_MACHINE, u"Cluster\\Resources\\EVS1 Name", u"Type", u"Network Name"),
        0);
    // This resource has a NetworkName but is no system attendant. If it counted, SRV1's mailbox
    // store would join the list and the size would be 3 instead of 2.
    ASSERT_EQ(
        SetString(HKEY_LOCAL_MACHINE, u"Cluster\\Resources\\EVS1 Name", u"NetworkName", u"SRV1"),
        0);
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, StoreKey(u"EVS1", u"Private-", kEvs1MailboxB),
                       u"VirusScanEnabled", 0),
              0);

    auto stores = Private();
    ASSERT_EQ(stores.size(), 2u);
    for (const auto& s : stores) {
        EXPECT_EQ(s.server, u"EVS1");
        EXPECT_EQ(s.group, u"SG1");
        // Only the second store has a key, with flag 0. The first has none and must be reported as
        // 1, since a missing flag means protected.
        EXPECT_EQ(s.check, s.mdb == kEvs1MailboxB ? 0u : 1u);
    }
    // EVS1 has no public store, while SRV1 does, so an empty list also shows that the node's own
    // name was not queried.
    EXPECT_TRUE(Public().empty());
}

TEST_F(StoreScanTest, ServerNamesAreEscapedInTheServersQuery) {
    StartDirectory();
    if (IsSkipped() || HasFatalFailure()) return;
    // A virtual server named "*" must not match every server of the directory.
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Cluster\\Resources\\SA", u"Type",
                        u"Microsoft Exchange System Attendant"),
              0);
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Cluster\\Resources\\SA", u"NetworkName", u"*"), 0);
    // Unescaped, the filter would become a presence test on cn and match both SRV1 and EVS1,
    // giving three stores instead of none.
    EXPECT_TRUE(Private().empty());
}

TEST_F(StoreScanTest, DiscoveryFailuresAndEmptyDirectories) {
    INT n = 7;
    StorageProtectionT* arr = nullptr;
    // Not in a domain.
    EXPECT_EQ(section->getScanStorageList(&n, &arr), STORESCANCFG_E_DISCOVERY);
    EXPECT_EQ(section->getScanPfList(&n, &arr), STORESCANCFG_E_DISCOVERY);
    // Discovery would fail at this point too, so E_INVALIDARG shows that the pointers are checked
    // before it starts.
    EXPECT_EQ(section->getScanStorageList(nullptr, &arr), E_INVALIDARG);
    EXPECT_EQ(section->getScanStorageList(&n, nullptr), E_INVALIDARG);
    // A cluster without mail servers has no server to ask for.
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Cluster\\Resources\\Disk", u"Type", u"Physical Disk"),
              0);
    EXPECT_EQ(section->getScanStorageList(&n, &arr), STORESCANCFG_E_DISCOVERY);
    // While the Cluster key exists, the computer name is not used for the query, so it has to go
    // before the LONELY case below can be reached.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Cluster");

    StartDirectory();
    if (IsSkipped() || HasFatalFailure()) return;
    // A server the directory does not know has no stores.
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE,
                        u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                        u"ComputerName", u"LONELY"),
              0);
    EXPECT_TRUE(Private().empty());
}

TEST_F(StoreScanTest, SwitchAndThreadCountLiveInTheScanningKey) {
    DWORD v = 9;
    EXPECT_EQ(section->setEnabled(1), E_FAIL);  // the key is never created
    EXPECT_EQ(section->getEnabled(&v), E_FAIL);
    EXPECT_EQ(section->setVsapiThreads(4), E_FAIL);
    EXPECT_FALSE(GetDword(HKEY_LOCAL_MACHINE, kScanKey, u"Enabled"));

    // The value itself does not matter; writing it creates the key. With the key present but no
    // Enabled value, the getter succeeds and reports 0.
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, kScanKey, u"Other", 0), 0);
    ASSERT_EQ(section->getEnabled(&v), S_OK);
    EXPECT_EQ(v, 0u);
    // The switch acts at the save (the commit), not before: the running store keeps
    // scanning as it did while a sheet's Apply may still stop.
    ASSERT_EQ(section->setEnabled(7), S_OK);
    EXPECT_FALSE(GetDword(HKEY_LOCAL_MACHINE, kScanKey, u"Enabled"));
    // Between set and save the getter answers with the pending value, already reduced from 7 to 1,
    // although the registry has no Enabled value yet.
    ASSERT_EQ(section->getEnabled(&v), S_OK);
    EXPECT_EQ(v, 1u);
    SaveXml(section);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kScanKey, u"Enabled"), 1u);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kScanKey, u"ReloadNow"), 1u);
    // After the save nothing is pending, so the getter reads the registry again and sees a change
    // made from outside.
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, kScanKey, u"Enabled", 0), 0);
    ASSERT_EQ(section->getEnabled(&v), S_OK);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(section->getEnabled(nullptr), E_INVALIDARG);

    // The accepted range is 1 to 35, tried at both ends and one step beyond each. Order matters: 1
    // comes last, so it replaces the pending 35 and is the value the save writes.
    struct {
        DWORD threads;
        HRESULT hr;
    } cases[] = {{0, E_INVALIDARG}, {36, E_INVALIDARG}, {35, S_OK}, {1, S_OK}};
    for (const auto& c : cases) EXPECT_EQ(section->setVsapiThreads(c.threads), c.hr) << c.threads;
    EXPECT_FALSE(GetDword(HKEY_LOCAL_MACHINE, kScanKey, u"ScanningThreads"));
    SaveXml(section);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kScanKey, u"ScanningThreads"), 1u);
    ASSERT_EQ(section->getVsapiThreads(&v), S_OK);
    EXPECT_EQ(v, 1u);
}

TEST_F(StoreScanTest, ListSettersAndSavesWriteTheStoreFlags) {
    const std::u16string key1 = StoreKey(u"SRV1", u"Private-", kSrv1Mailbox);
    const std::u16string keyPub = StoreKey(u"SRV1", u"Public-", kSrv1Public);
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, key1, u"VirusScanEnabled", 0), 0);
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, keyPub, u"VirusScanEnabled", 1), 0);
    // The transport switch is the inverse of "protect this server only". That setting is 0 here,
    // so a save replaces the 7 with 1, even though no list was set.
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Exchange\\TransportAVAPI",
                       u"Enabled", 7),
              0);

    std::string before = SaveXml(section);
    EXPECT_EQ(
        GetDword(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Exchange\\TransportAVAPI", u"Enabled"),
        1u);
    // Saving does not advance the change mark, so two saves without a setter between them give the
    // same text.
    EXPECT_EQ(SaveXml(section), before);

    Bstr name(u"Mailbox Store (SRV1)"), dn(u"cn=x"), srv(u"SRV1"), sg(u"SG"), bad(u"SRV1\\..");
    // One row that can be written and two that cannot: the check of 5 must come out as 1, the
    // restored store has no registry key, and the last row's server name contains a parent step.
    StorageProtectionT list[] = {{kSrv1Mailbox, name.get(), 5, dn.get(), srv.get(), sg.get()},
                                 {kSrv1Restored, name.get(), 1, dn.get(), srv.get(), sg.get()},
                                 {kSrv1Mailbox, name.get(), 1, dn.get(), bad.get(), sg.get()}};
    EXPECT_EQ(section->setScanStorageList(1, nullptr), E_INVALIDARG);
    EXPECT_EQ(section->setScanStorageList(-1, list), E_INVALIDARG);
    // The setter accepts all three rows; those that have no usable key are dropped quietly at the
    // save.
    ASSERT_EQ(section->setScanStorageList(3, list), S_OK);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, key1, u"VirusScanEnabled"), 0u);  // not before the save
    SaveXml(section);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, key1, u"VirusScanEnabled"), 1u);
    // A store without a key gets none, and a server name that climbs does not reach
    // another key.
    EXPECT_TRUE(platform::reg::SubKeys(HKEY_LOCAL_MACHINE, kIS + u"\\SRV1").size() == 2);

    StorageProtectionT pub[] = {{kSrv1Public, name.get(), 0, dn.get(), srv.get(), sg.get()}};
    ASSERT_EQ(section->setScanPfList(1, pub), S_OK);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, keyPub, u"VirusScanEnabled"), 1u);
    std::string after = SaveXml(section);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, keyPub, u"VirusScanEnabled"), 0u);
    // Each accepted list setter adds one to the mark: the mailbox list and the public list make 2.
    // The two rejected calls above did not count.
    EXPECT_NE(after.find("<dwChangeMark>2</dwChangeMark>"), std::string::npos) << after;
    EXPECT_EQ(after.find("Mailbox Store"), std::string::npos);  // lists stay out of the XML

    // A save writes every store's flag again, after the transport switch.
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, key1, u"VirusScanEnabled", 0), 0);
    // This setter does not touch the lists. The flag returns to 1 because the section still holds
    // the mailbox list from before, and the save writes it over the 0 set from outside.
    ASSERT_EQ(section->setProtectThisServerOnly(1), S_OK);
    SaveXml(section);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, key1, u"VirusScanEnabled"), 1u);
    EXPECT_EQ(
        GetDword(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Exchange\\TransportAVAPI", u"Enabled"),
        0u);
}

// The mark is a signed 32-bit number in the XML. One list setter takes 2147483647 to -2147483648,
// so a mark can only be compared for being different, not for being larger.
TEST_F(StoreScanTest, TheChangeMarkWrapsAtItsLargestValue) {
    ASSERT_EQ(LoadXml(section,
                      u"<subset><dwChangeMark>2147483647</dwChangeMark>"
                      u"<dwVsapiThreads>3</dwVsapiThreads></subset>"),
              S_OK);
    Bstr name(u"Public Store (SRV1)"), dn(u"cn=x"), srv(u"SRV1"), sg(u"SG");
    StorageProtectionT pub[] = {{kSrv1Public, name.get(), 0, dn.get(), srv.get(), sg.get()}};
    ASSERT_EQ(section->setScanPfList(1, pub), S_OK);
    EXPECT_NE(SaveXml(section).find("<dwChangeMark>-2147483648</dwChangeMark>"), std::string::npos)
        << SaveXml(section);
}

TEST_F(StoreScanTest, LoadingChecksTheThreadCountAndSkipsStoreElements) {
    EXPECT_TRUE(ChildrenInOrder(SaveXml(section), {"dwChangeMark", "dwVsapiThreads",
                                                   "dwProtectThisServerOnly", "Enabled"}));
    // With nothing loaded or set, the thread count is 3.
    EXPECT_NE(SaveXml(section).find("<dwVsapiThreads>3</dwVsapiThreads>"), std::string::npos);
    EXPECT_EQ(LoadXml(section, u"<subset><dwVsapiThreads>36</dwVsapiThreads></subset>"),
              E_UNEXPECTED);
    DWORD v = 0;
    section->getVsapiThreads(&v);
    // Unlike the setter, which refuses 36, loading stores the value and then reports the error, so
    // a caller that ignores the result is left with a count out of range.
    EXPECT_EQ(v, 36u);
    EXPECT_EQ(LoadXml(section,
                      u"<subset><dwVsapiThreads>35</dwVsapiThreads>"
                      u"<PrivateStores><item><name>x</name></item></PrivateStores></subset>"),
              S_OK);
    section->getVsapiThreads(&v);
    EXPECT_EQ(v, 35u);
}

TEST_F(StoreScanTest, DefaultsRoundTripThroughTheManager) {
    // The scanning key must exist beforehand, or setEnabled below would fail with E_FAIL. Both
    // switches start at 1 so that the commit visibly turns them to 0.
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, kScanKey, u"Enabled", 1), 0);
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Exchange\\TransportAVAPI",
                       u"Enabled", 1),
              0);
    std::vector<Def> defs = {{u"InfoStore", IID_IStoreScanCfg, CLSID_StoreScanCfg}};
    StartManager(defs);
    auto s = Request<IStoreScanCfg>(IID_IStoreScanCfg, true);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->setEnabled(0), S_OK);
    ASSERT_EQ(s->setProtectThisServerOnly(1), S_OK);
    ASSERT_EQ(s->setVsapiThreads(3), S_OK);
    ASSERT_EQ(Commit(s), S_OK);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, kScanKey, u"Enabled"), 0u);
    EXPECT_EQ(
        GetDword(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Exchange\\TransportAVAPI", u"Enabled"),
        0u);
    // Restarting the manager drops the live object, so the values read afterwards must come from
    // what the commit stored.
    StopManager();
    StartManager(defs);
    auto back = Request<IStoreScanCfg>(IID_IStoreScanCfg, false);
    ASSERT_TRUE(back);
    DWORD v = 9;
    ASSERT_EQ(back->getProtectThisServerOnly(&v), S_OK);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(back->getVsapiThreads(&v), S_OK);
    EXPECT_EQ(v, 3u);
    ComPtr<IStoreScanCfg2> second;
    EXPECT_EQ(back.As(&second), S_OK);
}

// Each value under this key is one store: the value's name is the store's name, its data the mail
// directory.
const std::u16string kHostStores = u"Software\\TVG4Exchange\\StoreHost\\Stores";

TEST_F(StoreScanTest, WithoutADirectoryTheStoreHostsStoresAreTheList) {
    namespace st = platform::stores;
    // Registered but empty: a list of none, not a failure.
    HKEY key = nullptr;
    // Creates the key without values. The key's presence is what counts here: with no domain and
    // no such key, the same call gives STORESCANCFG_E_DISCOVERY.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHostStores.c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              0);
    RegCloseKey(key);
    EXPECT_TRUE(Private().empty());

    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, kHostStores, u"First Storage Group",
                        u"C:\\ProgramData\\TVG4Exchange\\Mail"),
              0);
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, kHostStores, u"Archive", u"/srv/archive"), 0);
    // The GUID is computed from the store's name, so the test can work out the expected ones
    // itself and a renamed store would get a different key.
    const GUID first = st::StoreGuid(u"First Storage Group"), archive = st::StoreGuid(u"Archive");
    // The store host made both keys when it took the stores up; the archive is unchecked.
    ASSERT_TRUE(st::MountStoreKey(u"SRV1", first));
    ASSERT_TRUE(st::MountStoreKey(u"SRV1", archive));
    ASSERT_EQ(
        SetDword(HKEY_LOCAL_MACHINE, st::StoreKeyPath(u"SRV1", archive), u"VirusScanEnabled", 0),
        0);

    auto stores = Private();
    ASSERT_EQ(stores.size(), 2u);
    for (const auto& s : stores) {
        SCOPED_TRACE(platform::ToUtf8(s.name));
        EXPECT_EQ(s.mdb, st::StoreGuid(s.name));
        EXPECT_EQ(s.server, u"SRV1");
        EXPECT_EQ(s.group, u"Maildir");
        // For the archive this is cn=Archive,cn=Maildir,cn=InformationStore,cn=SRV1, a DN built
        // from the name since no directory supplies one.
        EXPECT_EQ(s.dn, u"cn=" + s.name + u",cn=Maildir,cn=InformationStore,cn=SRV1");
        EXPECT_EQ(s.check, s.mdb == archive ? 0u : 1u);
    }
    EXPECT_TRUE(Public().empty());  // the store host serves no public folders

    // The console's list, committed, is what the store host reads.
    std::vector<Def> defs = {{u"InfoStore", IID_IStoreScanCfg, CLSID_StoreScanCfg}};
    StartManager(defs);
    auto s = Request<IStoreScanCfg>(IID_IStoreScanCfg, true);
    ASSERT_TRUE(s);
    INT n = 0;
    StorageProtectionT* arr = nullptr;
    ASSERT_EQ(s->getScanStorageList(&n, &arr), S_OK);
    ASSERT_EQ(n, 2);
    // Swaps both flags, the first store from 1 to 0 and the archive from 0 to 1, so a write that
    // is lost or lands on the wrong store shows up.
    for (INT i = 0; i < n; ++i) arr[i].check = arr[i].mdb == archive ? 1 : 0;
    ASSERT_EQ(s->setScanStorageList(n, arr), S_OK);
    // The setter does not take over the array; it still belongs to the caller, who frees the
    // strings and then the block.
    for (INT i = 0; i < n; ++i) StorageProtectionClear(arr[i]);
    CoTaskMemFree(arr);
    EXPECT_TRUE(st::StoreProtected(u"SRV1", first));  // not before the commit
    ASSERT_EQ(Commit(s), S_OK);
    EXPECT_FALSE(st::StoreProtected(u"SRV1", first));
    EXPECT_TRUE(st::StoreProtected(u"SRV1", archive));
    StopManager();
    // Private uses the fixture's own section object, not the one from the manager, so the new
    // flags can reach it only through the registry.
    for (const auto& r : Private()) EXPECT_EQ(r.check, r.mdb == archive ? 1u : 0u);
}

// Both sources are merged into one mailbox list, and here the positions are checked, not just the
// contents. The public list gains nothing from the store host and keeps the directory's single
// store.
TEST_F(StoreScanTest, TheDirectorysStoresComeFirstAndTheStoreHostsAfterThem) {
    StartDirectory();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, kHostStores, u"Mail", u"/srv/mail"), 0);
    auto stores = Private();
    ASSERT_EQ(stores.size(), 2u);
    EXPECT_EQ(stores[0].mdb, kSrv1Mailbox);
    EXPECT_EQ(stores[1].mdb, platform::stores::StoreGuid(u"Mail"));
    EXPECT_EQ(stores[1].check, 1u);  // no key yet: protected
    auto pub = Public();
    ASSERT_EQ(pub.size(), 1u);
    EXPECT_EQ(pub[0].mdb, kSrv1Public);
}

}  // namespace
}  // namespace sectiontest

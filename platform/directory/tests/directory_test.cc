// The directory area: LDAP searches against a private slapd, filter escaping, DN
// splitting, the directory role and the cluster API over the registry, and the stores
// of this computer's own mail store.
#include <memory>

#include "platform/cluster.h"
#include "platform/dsrole.h"
#include "platform/hresult.h"
#include "platform/localstores.h"
#include "platform/registry.h"
#include "slapd_fixture.h"

namespace {

using directorytest::Slapd;
using platform::ldap::Entry;
using platform::ldap::Scope;
using platform::ldap::Session;

constexpr GUID kGuid = platform::MakeGuid("11223344-5566-7788-99aa-bbccddeeff00");

// Both server names contain filter characters, so a search finds exactly one of them only if its
// value is escaped. The parent entry comes before its children, and the suffix entry is left out
// because Slapd adds it. The double colon after objectGUID marks a base64 value in LDIF.
std::string Fixture() {
    return "dn: cn=Servers,dc=tvg,dc=test\nobjectClass: applicationProcess\ncn: Servers\n\n"
           "dn: cn=SRV(1),cn=Servers,dc=tvg,dc=test\nobjectClass: applicationProcess\n"
           "objectClass: tvgDirectoryObject\ncn: SRV(1)\nobjectCategory: msExchExchangeServer\n"
           "distinguishedName: cn=SRV(1),cn=Servers,dc=tvg,dc=test\n\n"
           "dn: cn=SRV*,cn=Servers,dc=tvg,dc=test\nobjectClass: applicationProcess\n"
           "objectClass: tvgDirectoryObject\ncn: SRV*\nobjectCategory: msExchExchangeServer\n"
           "objectGUID:: " +
           directorytest::GuidBase64(kGuid) + "\n\n";
}

// Each test gets its own server, started in SetUp and stopped when the fixture object is
// destroyed.
class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns from SetUp and keeps the test body from running, so the bodies can use
        // slapd without a null check.
        if (!directorytest::SlapdInstalled()) GTEST_SKIP() << "slapd is not installed";
        slapd = std::make_unique<Slapd>(Fixture());
        // A failed ASSERT inside the Slapd constructor's helper only leaves that helper. This
        // check turns it into a stop before the test body uses a server that never started.
        ASSERT_FALSE(HasFatalFailure());
    }
    std::unique_ptr<Slapd> slapd;
};

TEST_F(DirectoryTest, SearchFindsEntriesByEscapedNameWithTheirAttributes) {
    // The mapping must exist before the session connects, since the forest name has no server of
    // its own and is led to the loopback port by this registry entry.
    slapd->MapHost(u"forest.example", platform::ldap::kGlobalCatalogPort);
    Session s;
    ASSERT_EQ(s.Init(u"forest.example", platform::ldap::kGlobalCatalogPort), 0);
    ASSERT_EQ(s.Connect(), 0);
    ASSERT_EQ(s.BindAsService(), 0);
    std::vector<Entry> found;
    // The asterisk becomes \2a and is matched literally. The fixture sets only cn, yet name
    // matches it because cn is a subtype of name in the standard schema.
    std::u16string filter = u"(&(objectCategory=msExchExchangeServer)(name=" +
                            platform::ldap::EscapeFilterValue(u"SRV*") + u"))";
    // The empty base works because the fixture's slapd is configured with its suffix as the
    // default search base.
    ASSERT_EQ(s.Search(u"", Scope::Subtree, filter, {"cn", "objectGUID"}, &found), 0);
    // Had the asterisk not been escaped, both servers would match.
    ASSERT_EQ(found.size(), 1u);
    // The attribute was requested as "cn" and is read as "CN", and objectGUID is read in lower
    // case below: lookups ignore case.
    EXPECT_EQ(found[0].Text("CN"), u"SRV*");
    const auto* guid = found[0].Values("objectguid");
    ASSERT_NE(guid, nullptr);
    // The length is checked first so that the memcmp below cannot read past a shorter value. The
    // bytes are compared raw, in the same in-memory layout GuidBase64 encoded.
    ASSERT_EQ(guid->front().size(), 16u);
    EXPECT_EQ(std::memcmp(guid->front().data(), &kGuid, 16), 0);

    // Without escaping, the parentheses in the name would be read as filter syntax; they become
    // \28 and \29.
    filter = u"(name=" + platform::ldap::EscapeFilterValue(u"SRV(1)") + u")";
    ASSERT_EQ(s.Search(u"cn=Servers,dc=tvg,dc=test", Scope::Subtree, filter, {"distinguishedName"},
                       &found),
              0);
    // The vector still held the entry of the first search, so a size of one also shows that Search
    // replaces old results instead of appending.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Text("distinguishedName"), u"cn=SRV(1),cn=Servers,dc=tvg,dc=test");
    // The entry does have a cn, but only distinguishedName was requested, and an attribute that
    // was not requested reads as null.
    EXPECT_EQ(found[0].Values("cn"), nullptr);
}

TEST_F(DirectoryTest, UnreachableDirectoryAndBadFilterFail) {
    Session s;
    // Init succeeds although nobody listens on the port; the failure shows up only at Connect.
    ASSERT_EQ(s.Init(u"127.0.0.1", ULONG(directorytest::FreeLoopbackPort())), 0);
    EXPECT_NE(s.Connect(), 0);
    Session t;
    // This session points at the running slapd, so unlike the one above it has a server to talk
    // to.
    ASSERT_EQ(t.Init(u"127.0.0.1", ULONG(slapd->port())), 0);
    std::vector<Entry> found;
    EXPECT_NE(t.Search(u"", Scope::Subtree, u"(cn=unclosed", {"cn"}, &found), 0);
    Session u;
    // A host text with path characters is refused by Init itself, before any connection is tried.
    EXPECT_NE(u.Init(u"host/../x", 389), 0);
}

TEST(DirectoryText, FilterEscapingAndDnSplitting) {
    // Each special character turns into a backslash and two hex digits. The backslash needs this
    // too, or the text after it could be read as an escape.
    EXPECT_EQ(platform::ldap::EscapeFilterValue(u"a*b(c)d\\e"), u"a\\2ab\\28c\\29d\\5ce");
    // The explicit length of 3 keeps the zero unit in the string; built from the pointer alone it
    // would end after "x".
    EXPECT_EQ(platform::ldap::EscapeFilterValue(std::u16string(u"x\0y", 3)), u"x\\00y");
    // With true as the second argument the parts come back as bare values, without "CN=", as the
    // check on parts[1] shows.
    auto parts = platform::ldap::ExplodeDn(
        u"CN=Mailbox Store (SRV1),CN=First Storage Group,CN=InformationStore", true);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1], u"First Storage Group");
    // Text that is no DN yields an empty list, not one part holding the whole text.
    EXPECT_TRUE(platform::ldap::ExplodeDn(u"not a dn", true).empty());
}

TEST(DirectoryRole, ForestNameComesFromTheRegistry) {
    BYTE* buf = nullptr;
    // With no forest name in the registry the call still succeeds and reports the name as null, so
    // callers must test the pointer and not just the result code.
    ASSERT_EQ(DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buf), 0u);
    auto* info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(buf);
    EXPECT_EQ(info->DomainForestName, nullptr);
    // Each call hands out a buffer of its own, which has to be freed before buf is overwritten by
    // the next call.
    DsRoleFreeMemory(buf);

    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\DsRole",
                                 u"DomainForestName", u"corp.example"),
        0);
    // The second call sees the value just written, so the answer is not kept from the first one.
    ASSERT_EQ(DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buf), 0u);
    info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(buf);
    ASSERT_NE(info->DomainForestName, nullptr);
    EXPECT_EQ(std::u16string(info->DomainForestName), u"corp.example");
    DsRoleFreeMemory(buf);
}

TEST(Cluster, ResourcesTypesAndNetworkNamesFromTheClusterKey) {
    // No cluster key has been written yet, so opening fails with its own error code. The same call
    // succeeds below once resources exist.
    EXPECT_EQ(OpenCluster(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CLUSTER_NODE_NOT_FOUND);

    using platform::reg::SetString;
    ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Cluster\\Resources\\EVS1 SA", u"Type",
                        u"Microsoft Exchange System Attendant"),
              0);
    ASSERT_EQ(
        SetString(HKEY_LOCAL_MACHINE, u"Cluster\\Resources\\EVS1 SA", u"NetworkName", u"EVS1"), 0);
    // This resource gets a type but no NetworkName, which makes it the negative case for the
    // network name lookup.
    ASSERT_EQ(
        SetString(HKEY_LOCAL_MACHINE, u"Cluster\\Resources\\Disk Q", u"Type", u"Physical Disk"), 0);

    HCLUSTER c = OpenCluster(nullptr);
    ASSERT_NE(c, nullptr);
    HCLUSENUM e = ClusterOpenEnum(c, CLUSTER_ENUM_RESOURCE);
    ASSERT_NE(e, nullptr);
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[260];
        // The length is capacity on the way in and name length on the way out, so it is reset for
        // each index. The loop ends at the first result that is not success.
        DWORD cch = 260, type = 0;
        if (ClusterEnum(e, i, &type, name, &cch) != ERROR_SUCCESS) break;
        names.emplace_back(name, cch);
    }
    ClusterCloseEnum(e);
    ASSERT_EQ(names.size(), 2u);

    HRESOURCE r = OpenClusterResource(c, u"EVS1 SA");
    ASSERT_NE(r, nullptr);
    WCHAR type[260];
    DWORD bytes = 0;
    // The output size is given in bytes, unlike the network name call below, which counts
    // characters.
    ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0,
                                     type, sizeof type, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(type), u"Microsoft Exchange System Attendant");
    WCHAR net[260];
    DWORD cch = 260;
    ASSERT_TRUE(GetClusterResourceNetworkName(r, net, &cch));
    EXPECT_EQ(std::u16string(net), u"EVS1");
    // "EVS1" needs five units with its terminator, so a room of two must fail and report that more
    // data exists.
    cch = 2;
    EXPECT_FALSE(GetClusterResourceNetworkName(r, net, &cch));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    CloseClusterResource(r);

    HRESOURCE disk = OpenClusterResource(c, u"Disk Q");
    ASSERT_NE(disk, nullptr);
    EXPECT_FALSE(GetClusterResourceNetworkName(disk, net, &cch));
    CloseClusterResource(disk);
    // The backslash would lead out of the Resources key, so the name is refused instead of being
    // followed as a path.
    EXPECT_EQ(OpenClusterResource(c, u"..\\Disk Q"), nullptr);
    CloseCluster(c);
}

TEST(LocalStores, IdentityFollowsTheNameAlone) {
    namespace st = platform::stores;
    const GUID first = st::StoreGuid(u"First Storage Group");
    // The registry does not tell value names apart by ASCII case: neither does the GUID.
    EXPECT_EQ(st::StoreGuid(u"FIRST storage group"), first);
    EXPECT_NE(st::StoreGuid(u"First Storage Group2"), first);
    EXPECT_NE(st::StoreGuid(u"Second Storage Group"), first);
    EXPECT_NE(first, GUID_NULL);
    // The top four bits of Data3 hold the version, so shifting by 12 leaves just that digit.
    EXPECT_EQ(first.Data3 >> 12, 8u);          // version
    EXPECT_EQ(first.Data4[0] & 0xC0u, 0x80u);  // variant
    // The key name's GUID text reads back as the same GUID.
    EXPECT_EQ(platform::ParsePlainGuid(platform::GuidToPlainLower(first)), first);

    // A name with the DN's own characters stays one value of the DN.
    const std::u16string dn = st::StoreDn(u"SRV1", u"Maildir", u"Sales, \"North\"+2");
    // Left unescaped, the comma in the store name would split it and give five parts instead of
    // four.
    const auto parts = platform::ldap::ExplodeDn(dn, true);
    ASSERT_EQ(parts.size(), 4u) << platform::ToUtf8(dn);
    // Only a piece of the name is looked for, so the test does not depend on how ExplodeDn gives
    // back the escapes.
    EXPECT_NE(parts[0].find(u"North"), std::u16string::npos);
    EXPECT_EQ(parts[1], u"Maildir");
    EXPECT_EQ(parts[3], u"SRV1");
}

TEST(LocalStores, RegisteredStoresAndTheirProtectionFlags) {
    namespace st = platform::stores;
    using platform::reg::GetDword;
    EXPECT_FALSE(st::RegisteredStores());  // nothing registered: no list at all
    // The computer name must be set before the stores are listed, because each store's server and
    // DN are taken from it at that moment.
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE,
                                       u"System\\CurrentControlSet\\Control\\ComputerName\\"
                                       u"ComputerName",
                                       u"ComputerName", u"SRV1"),
              0);
    // The value's name is the store's name and its text is the store's root.
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, st::kRegisteredStoresKey, u"Mail",
                                       u"C:\\ProgramData\\TVG4Exchange\\Mail"),
              0);
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, st::kRegisteredStoresKey, u"Other",
                                       u"/srv/mail"),
              0);
    // A number where a root text is expected must end up in refused while the two good stores are
    // still listed.
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, st::kRegisteredStoresKey, u"Bad", 1), 0);
    auto list = st::RegisteredStores();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->stores.size(), 2u);
    EXPECT_EQ(list->refused.size(), 1u);
    // The checks go by each store's own name, so they hold in whatever order the registry lists
    // the values. The DN can be compared as plain text because neither name needs escaping.
    for (const auto& s : list->stores) {
        EXPECT_EQ(s.guid, st::StoreGuid(s.name));
        EXPECT_EQ(s.server, u"SRV1");
        EXPECT_EQ(s.storageGroup, u"Maildir");
        EXPECT_EQ(s.dn, u"cn=" + s.name + u",cn=Maildir,cn=InformationStore,cn=SRV1");
        EXPECT_EQ(s.root,
                  s.name == u"Mail" ? u"C:\\ProgramData\\TVG4Exchange\\Mail" : u"/srv/mail");
    }

    // Mounting makes the key protected and keeps a flag already there.
    const GUID mail = st::StoreGuid(u"Mail"), other = st::StoreGuid(u"Other");
    EXPECT_TRUE(st::StoreProtected(u"SRV1", mail));  // no key yet
    ASSERT_TRUE(st::MountStoreKey(u"SRV1", mail));
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, st::StoreKeyPath(u"SRV1", mail), u"VirusScanEnabled"),
              1u);
    // The flag is set to 0 before the first mount, so the checks below tell whether mounting
    // overwrites it.
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, st::StoreKeyPath(u"SRV1", other),
                                      u"VirusScanEnabled", 0),
              0);
    ASSERT_TRUE(st::MountStoreKey(u"SRV1", other));
    EXPECT_FALSE(st::StoreProtected(u"SRV1", other));
    // Values other than 0 count as protected, not just the 1 that mounting writes.
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, st::StoreKeyPath(u"SRV1", other),
                                      u"VirusScanEnabled", 2),
              0);
    EXPECT_TRUE(st::StoreProtected(u"SRV1", other));
    // A server name that climbs the path makes no key and reads as protected.
    EXPECT_FALSE(st::MountStoreKey(u"..\\VirusScan", mail));
    // An empty server would leave an empty level in the path, so it is refused like a name with a
    // backslash.
    EXPECT_FALSE(st::MountStoreKey(u"", mail));
    EXPECT_TRUE(st::StoreProtected(u"..\\VirusScan", mail));
}

}  // namespace

// Store discovery and scanning registration (see storediscovery.h).
#include "storediscovery.h"

#include <algorithm>
#include <cstring>

#include "platform/cluster.h"
#include "platform/computer.h"
#include "platform/dsrole.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace storescan {
namespace {

namespace ldap = platform::ldap;

// Builds the list of mail stores of this computer or cluster and carries each store's virus scan
// flag between that list and the registry. RefreshStores is the main path: it gets the server
// names, asks the global catalog for those servers and for the stores below each, lays the
// registry flags over the result and, for private stores, adds those registered with the local
// store host. The Write functions go the other way, from settings to registry values. No state is
// kept here between calls; the StoreList passed in carries the results.
constexpr DWORD kNameChars = 260;
constexpr DWORD kStoreKeyNameChars = 128;

// Used both to build a key path and to recognise a key while enumerating, so the two agree. The
// hyphen belongs to the prefix, which leaves just the GUID after it.
const char16_t* Prefix(StoreKind kind) {
    return kind == StoreKind::Private ? u"Private-" : u"Public-";
}

// A server name goes into a registry path; one that would add a level to it names
// no store of that server.
bool IsPlainKeyName(const std::u16string& name) {
    return !name.empty() && name.find(u'\\') == std::u16string::npos;
}

// Owns one open registry key for a scope. A failed open leaves the handle null, which callers test
// through operator bool. Copying is deleted because two owners would close the same handle twice.
class Key {
public:
    Key(HKEY root, const std::u16string& path, REGSAM sam) {
        if (RegOpenKeyExW(root, path.c_str(), 0, sam, &m_key) != 0) m_key = nullptr;
    }
    ~Key() {
        if (m_key) RegCloseKey(m_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    explicit operator bool() const { return m_key != nullptr; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

LSTATUS SetDword(HKEY key, const char16_t* name, DWORD v) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// For a private store on server MAIL1 the path is the service key, then MAIL1, then Private-
// followed by the GUID in lower case. The server must have passed IsPlainKeyName first, as in
// WriteStoreFlags.
std::u16string StoreKeyPath(StoreKind kind, const std::u16string& server, const GUID& guid) {
    return std::u16string(kStoreServiceKey) + u"\\" + server + u"\\" + Prefix(kind) +
           platform::GuidToPlainLower(guid);
}

// Goes through the resources of the cluster and appends the network name of each System Attendant
// resource. A resource that cannot be opened, or whose type or network name cannot be read, is
// passed over.
void EnumClusterServers(HCLUSTER cluster, std::vector<std::u16string>& names) {
    HCLUSENUM e = ClusterOpenEnum(cluster, CLUSTER_ENUM_RESOURCE);
    if (!e) return;
    for (DWORD i = 0;; ++i) {
        WCHAR name[kNameChars];
        // ClusterEnum replaces cch with the length of the name it returns, so the full capacity
        // has to be set again on each round.
        DWORD cch = kNameChars, type = 0;
        if (ClusterEnum(e, i, &type, name, &cch) != ERROR_SUCCESS) break;
        HRESOURCE r = OpenClusterResource(cluster, name);
        if (!r) continue;
        WCHAR resType[kNameChars];
        DWORD bytes = 0;
        // This call takes the buffer size in bytes, whereas netChars below counts characters.
        if (ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0,
                                   resType, sizeof resType, &bytes) == ERROR_SUCCESS &&
            platform::EqualsNoCase(resType, kSystemAttendantType)) {
            WCHAR net[kNameChars];
            DWORD netChars = kNameChars;
            if (GetClusterResourceNetworkName(r, net, &netChars)) names.emplace_back(net);
        }
        CloseClusterResource(r);
    }
    ClusterCloseEnum(e);
}

}  // namespace

// On a cluster node the virtual servers replace the computer's own name. A cluster without a
// matching resource gives S_OK and adds no name, which DiscoverStores turns into E_UNEXPECTED.
HRESULT EnumExchangeServerNames(std::vector<std::u16string>& names) {
    if (HCLUSTER cluster = OpenCluster(nullptr)) {
        EnumClusterServers(cluster, names);
        CloseCluster(cluster);
        return S_OK;
    }
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return E_FAIL;
    // After success size is the length without the terminating null, so exactly the name is
    // copied.
    names.emplace_back(name, size);
    return S_OK;
}

HRESULT ConnectGlobalCatalog(ldap::Session& session) {
    session.Close();
    BYTE* buf = nullptr;
    if (DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buf) != 0)
        return E_UNEXPECTED;
    auto* info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(buf);
    // The name is copied before the buffer is freed, because info points into it. The pointer is
    // null on a computer that belongs to no domain.
    std::u16string forest = info->DomainForestName ? info->DomainForestName : u"";
    DsRoleFreeMemory(buf);
    if (forest.empty()) return E_UNEXPECTED;
    if (session.Init(forest, ldap::kGlobalCatalogPort) != ldap::kSuccess ||
        session.Connect() != ldap::kSuccess || session.BindAsService() != ldap::kSuccess)
        return E_UNEXPECTED;
    return S_OK;
}

// MAIL1 and MAIL2 give (&(objectCategory=msExchExchangeServer)(|(name=MAIL1)(name=MAIL2))). At
// least one name is needed, or the or-group has no condition; DiscoverStores checks that before
// calling.
std::u16string ServersFilter(const std::vector<std::u16string>& names) {
    std::u16string f = u"(&(objectCategory=msExchExchangeServer)(|";
    for (const auto& n : names) f += u"(name=" + ldap::EscapeFilterValue(n) + u")";
    f += u"))";
    return f;
}

// The negated msExchRestore=* tests for presence, so a store that has the attribute is left out
// whatever its value is.
std::u16string StoresFilter(StoreKind kind) {
    return kind == StoreKind::Private ? u"(&(objectCategory=msExchPrivateMdb)(!(msExchRestore=*)))"
                                      : u"(&(objectCategory=msExchPublicMdb)(!(msExchRestore=*)))";
}

// Appends to the list without clearing it. One incomplete entry ends the call with E_FAIL while
// the stores before it stay in the list, so a caller must discard the list on failure, as
// RefreshStores does.
HRESULT FindStores(StoreKind kind, ldap::Session& session, const std::u16string& serverDn,
                   const std::u16string& serverName, StoreList& list) {
    if (!session.IsOpen()) return E_UNEXPECTED;
    std::vector<ldap::Entry> found;
    if (session.Search(serverDn, ldap::Scope::Subtree, StoresFilter(kind),
                       {"distinguishedName", "cn", "objectGUID"}, &found) != ldap::kSuccess)
        return E_FAIL;
    for (const auto& e : found) {
        const auto* dn = e.Values("distinguishedName");
        const auto* cn = e.Values("cn");
        const auto* guid = e.Values("objectGUID");
        // objectGUID is binary, and the memcpy below reads sizeof(GUID) bytes from it, so another
        // length has to be turned away here.
        if (!dn || dn->empty() || !cn || cn->empty() || !guid || guid->empty() ||
            guid->front().size() != sizeof(GUID))
            return E_FAIL;
        StoreRecord r;
        // Stands until ReadVirusScanFlags finds a key for the store; one without a key therefore
        // stays at 1.
        r.check = 1;
        r.server = serverName;
        r.dn = e.Text("distinguishedName");
        r.name = e.Text("cn");
        std::memcpy(&r.guid, guid->front().data(), sizeof(GUID));
        auto parts = ldap::ExplodeDn(r.dn, true);
        // With CN=Store1,CN=Group1,CN=InformationStore the parts are Store1, Group1 and
        // InformationStore, so index 1 is the group. A DN with a single part leaves the group
        // empty.
        if (parts.size() >= 2) r.storageGroup = parts[1];
        list.push_back(std::move(r));
    }
    return S_OK;
}

// A search that finds no server is still S_OK and adds nothing. A failure under a later server
// leaves the stores of the earlier ones in the list.
HRESULT DiscoverStores(StoreKind kind, StoreList& list) {
    std::vector<std::u16string> names;
    HRESULT hr = EnumExchangeServerNames(names);
    if (FAILED(hr)) return hr;
    if (names.empty()) return E_UNEXPECTED;
    ldap::Session session;
    hr = ConnectGlobalCatalog(session);
    if (FAILED(hr)) return hr;
    std::vector<ldap::Entry> servers;
    if (session.Search(u"", ldap::Scope::Subtree, ServersFilter(names), {"distinguishedName", "cn"},
                       &servers) != ldap::kSuccess)
        return E_FAIL;
    for (const auto& s : servers) {
        const auto* dn = s.Values("distinguishedName");
        const auto* cn = s.Values("cn");
        if (!dn || dn->empty() || !cn || cn->empty()) return E_FAIL;
        hr = FindStores(kind, session, s.Text("distinguishedName"), s.Text("cn"), list);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// A discovery error reaches the caller only when no local store host is registered. With one,
// public stores then give S_OK and an empty list, and private stores give the local ones alone.
HRESULT RefreshStores(StoreKind kind, StoreList& list) {
    list.clear();
    // The stores this computer's own store host serves count whether or not a
    // directory lists them: without one they are the whole list.
    const auto local = platform::stores::RegisteredStores();
    HRESULT hr = DiscoverStores(kind, list);
    if (FAILED(hr)) {
        // Discovery may have added stores of some servers before it failed; a partial list must
        // not pass for a whole one.
        list.clear();
        if (!local) return hr;
    } else if (!list.empty()) {
        std::vector<std::u16string> names;
        hr = EnumExchangeServerNames(names);
        if (FAILED(hr)) {
            list.clear();
            if (!local) return hr;
        } else {
            // Each pass touches just the records whose key it finds below that server, so the
            // passes do not undo each other.
            for (const auto& n : names) ReadVirusScanFlags(kind, n, list);
        }
    }
    // Runs last so that a store the directory also gave keeps its directory record;
    // AppendLocalStores skips GUIDs already listed.
    if (local && kind == StoreKind::Private) AppendLocalStores(local->stores, list);
    return S_OK;
}

// New records gather in own first, and both lists are searched, so a store registered twice is
// still added once.
void AppendLocalStores(const std::vector<platform::stores::LocalStore>& stores, StoreList& list) {
    StoreList own;
    for (const auto& s : stores) {
        auto same = [&](const StoreRecord& r) { return r.guid == s.guid; };
        if (std::any_of(list.begin(), list.end(), same) ||
            std::any_of(own.begin(), own.end(), same))
            continue;
        StoreRecord r;
        r.name = s.name;
        r.dn = s.dn;
        r.storageGroup = s.storageGroup;
        r.guid = s.guid;
        r.server = s.server;
        // Read as the store host reads it, so the list shows what the host does.
        r.check = platform::stores::StoreProtected(s.server, s.guid) ? 1 : 0;
        own.push_back(std::move(r));
    }
    list.insert(list.end(), own.begin(), own.end());
}

// A record has to match in both GUID and server before its key is mounted. The break stops a store
// that is registered twice from being mounted twice.
void MountLocalStoreKeys(const StoreList& list) {
    const auto local = platform::stores::RegisteredStores();
    if (!local) return;
    for (const auto& r : list)
        for (const auto& s : local->stores)
            if (s.guid == r.guid && s.server == r.server) {
                platform::stores::MountStoreKey(r.server, r.guid);
                break;
            }
}

// Walks the registry keys below the server and not the list, so a record without a key keeps the
// check it came with.
void ReadVirusScanFlags(StoreKind kind, const std::u16string& server, StoreList& list) {
    if (!IsPlainKeyName(server)) return;
    std::u16string serverPath = std::u16string(kStoreServiceKey) + u"\\" + server;
    Key serverKey(HKEY_LOCAL_MACHINE, serverPath, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE);
    if (!serverKey) return;
    std::u16string prefix = Prefix(kind);
    for (DWORD i = 0;; ++i) {
        WCHAR name[kStoreKeyNameChars];
        DWORD cch = kStoreKeyNameChars;
        if (RegEnumKeyExW(serverKey.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr) != 0)
            break;
        std::u16string_view sub(name, cch);
        // substr cuts off at the end of the name, so one shorter than the prefix just compares
        // unequal, and the next substr never starts beyond the end.
        if (sub.substr(0, prefix.size()) != prefix) continue;
        auto guid = platform::ParsePlainGuid(sub.substr(prefix.size()));
        if (!guid) continue;
        // A key that exists but has no VirusScanEnabled value, a zero, or another type counts as
        // 0. That differs from a missing key, which leaves the record unchanged.
        DWORD flag = 0;
        Key storeKey(HKEY_LOCAL_MACHINE, serverPath + u"\\" + std::u16string(sub),
                     KEY_QUERY_VALUE | KEY_SET_VALUE);
        if (storeKey) {
            DWORD v = 0, type = 0, size = sizeof v;
            if (RegQueryValueExW(storeKey.get(), u"VirusScanEnabled", nullptr, &type,
                                 reinterpret_cast<BYTE*>(&v), &size) == 0 &&
                type == REG_DWORD && v != 0)
                flag = 1;
        }
        for (auto& r : list) {
            if (r.guid == *guid) {
                r.check = flag;
                break;
            }
        }
    }
}

// Stores without an openable key are skipped and the result is S_OK in every case. A check of 5 is
// written as 1.
HRESULT WriteStoreFlags(StoreKind kind, const StoreList& list) {
    for (const auto& r : list) {
        if (!IsPlainKeyName(r.server)) continue;
        Key key(HKEY_LOCAL_MACHINE, StoreKeyPath(kind, r.server, r.guid),
                KEY_QUERY_VALUE | KEY_SET_VALUE);
        if (key) SetDword(key.get(), u"VirusScanEnabled", r.check ? 1 : 0);
    }
    return S_OK;
}

HRESULT WriteTransportSwitch(DWORD protectThisServerOnly) {
    Key key(HKEY_LOCAL_MACHINE, kTransportKey, KEY_SET_VALUE);
    // The two settings are opposites: protectThisServerOnly 0 writes Enabled 1, and any other
    // value writes 0.
    if (key) SetDword(key.get(), u"Enabled", protectThisServerOnly == 0 ? 1 : 0);
    return S_OK;
}

// Reports a missing key or a failed write, unlike the two writers above, and BeforeSave stops on
// it.
HRESULT WriteScanningThreads(DWORD threads) {
    Key key(HKEY_LOCAL_MACHINE, kScanningKey, KEY_SET_VALUE);
    if (!key) return E_FAIL;
    return SetDword(key.get(), u"ScanningThreads", threads) == 0 ? S_OK : E_FAIL;
}

}  // namespace storescan

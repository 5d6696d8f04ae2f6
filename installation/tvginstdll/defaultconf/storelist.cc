// The stores of this computer's Exchange servers as the global catalog lists them,
// their per-store VirusScanEnabled values in the information store's registry, and
// the Exchange version of the installed information store.
#include <cstring>

#include "common/fileversion.h"
#include "defaultconf.h"
#include "platform/cluster.h"
#include "platform/computer.h"
#include "platform/dsrole.h"
#include "platform/env.h"
#include "platform/ldapclient.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace tvgdefconf {

namespace {

constexpr char16_t kStoreRoot[] = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\";

const char16_t* Prefix(bool isPublic) {
    return isPublic ? u"Public-" : u"Private-";
}

}  // namespace

// On a clustered computer the names are the network names of its System Attendant resources,
// otherwise the computer's own name. S_OK may come with an empty list, for example on a cluster
// without such a resource, so callers must check for that.
HRESULT ListLocalExchangeServers(std::vector<std::u16string>* out) {
    out->clear();
    HCLUSTER cluster = OpenCluster(nullptr);
    if (!cluster) {
        // Fifteen characters plus the terminator is the longest NetBIOS computer name. On success
        // size holds the length without the terminator, which is what emplace_back needs.
        WCHAR name[16] = {};
        DWORD size = 16;
        if (!GetComputerNameW(name, &size)) return E_FAIL;
        out->emplace_back(name, size);
        return S_OK;
    }
    if (HCLUSENUM e = ClusterOpenEnum(cluster, CLUSTER_ENUM_RESOURCE)) {
        for (DWORD i = 0;; ++i) {
            WCHAR name[260];
            DWORD cch = 260, type = 0;
            // The end of the enumeration and a real error both stop the loop here; names gathered
            // so far are kept.
            if (ClusterEnum(e, i, &type, name, &cch) != ERROR_SUCCESS) break;
            HRESOURCE res = OpenClusterResource(cluster, name);
            if (!res) continue;
            WCHAR typeName[260] = {};
            DWORD bytes = 0;
            if (ClusterResourceControl(res, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0,
                                       typeName, sizeof typeName, &bytes) == ERROR_SUCCESS &&
                platform::EqualsNoCase(typeName, u"Microsoft Exchange System Attendant")) {
                WCHAR net[260];
                DWORD n = 260;
                if (GetClusterResourceNetworkName(res, net, &n)) out->emplace_back(net);
            }
            CloseClusterResource(res);
        }
        ClusterCloseEnum(e);
    }
    CloseCluster(cluster);
    return S_OK;
}

// For server EX1 and a mailbox store the key is kStoreRoot, then EX1\Private- and the store's GUID
// in lower case. The caller closes the returned key. Null stands for every failure, including an
// account that may read the key but not set values, since both rights are requested at once.
HKEY OpenStoreRegistryKey(const std::u16string& server, const GUID& store, bool isPublic) {
    std::u16string path =
        kStoreRoot + server + u"\\" + Prefix(isPublic) + platform::GuidToPlainLower(store);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return nullptr;
    return key;
}

// Appends to m_entries without clearing it, so Load empties the list first. The entries are
// complete only when this returns S_OK, because a failure can come after some stores were added.
HRESULT ExchangeStoreList::QueryDirectory() {
    std::vector<std::u16string> servers;
    HRESULT hr = ListLocalExchangeServers(&servers);
    if (FAILED(hr)) return hr;
    // Without a name the OR group of the filter built below would be empty.
    if (servers.empty()) return E_UNEXPECTED;
    BYTE* buffer = nullptr;
    if (DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buffer) != 0)
        return E_UNEXPECTED;
    auto* info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(buffer);
    // Copied before DsRoleFreeMemory releases the buffer that the name points into. The name is
    // null on a computer outside a domain.
    std::u16string forest = info->DomainForestName ? info->DomainForestName : u"";
    DsRoleFreeMemory(buffer);
    if (forest.empty()) return E_UNEXPECTED;  // no domain, no global catalog
    platform::ldap::Session gc;
    if (gc.Init(forest, platform::ldap::kGlobalCatalogPort) != 0 || gc.Connect() != 0 ||
        gc.BindAsService() != 0)
        return E_UNEXPECTED;
    // Server names come from the cluster or the registry: escaped, never filter syntax.
    std::u16string filter = u"( &(objectCategory=msExchExchangeServer)(|";
    // Servers EX1 and EX2 add (name=EX1)(name=EX2) inside the OR group, so a single search finds
    // both.
    for (const auto& s : servers) filter += u"(name=" + platform::ldap::EscapeFilterValue(s) + u")";
    filter += u"))";
    std::vector<platform::ldap::Entry> found;
    if (gc.Search(u"", platform::ldap::Scope::Subtree, filter, {"distinguishedName", "cn"},
                  &found) != 0)
        return E_FAIL;
    // The msExchRestore=* test matches any value, so negating it drops every store that carries
    // the attribute at all.
    const char16_t* storeFilter = m_public
                                      ? u"(&(objectCategory=msExchPublicMdb)(!(msExchRestore=*)))"
                                      : u"(&(objectCategory=msExchPrivateMdb)(!(msExchRestore=*)))";
    for (const auto& server : found) {
        if (!server.Values("distinguishedName") || !server.Values("cn")) return E_FAIL;
        std::vector<platform::ldap::Entry> stores;
        if (gc.Search(server.Text("distinguishedName"), platform::ldap::Scope::Subtree, storeFilter,
                      {"distinguishedName", "cn", "objectGUID"}, &stores) != 0)
            return E_FAIL;
        // One store lacking a name or a GUID of exactly 16 bytes fails the whole query instead of
        // being left out.
        for (const auto& st : stores) {
            const auto* guid = st.Values("objectGUID");
            if (!st.Values("distinguishedName") || !st.Values("cn") || !guid || guid->empty() ||
                (*guid)[0].size() != sizeof(GUID))
                return E_FAIL;
            ExchangeStoreEntry e;
            e.Name = st.Text("cn");
            e.DistinguishedName = st.Text("distinguishedName");
            // The component after the store's own name is its parent container:
            // CN=Mailbox,CN=SG1,... gives SG1.
            auto parts = platform::ldap::ExplodeDn(e.DistinguishedName, true);
            e.StorageGroup = parts.size() > 1 ? parts[1] : std::u16string();
            // The directory returns objectGUID as raw bytes in the memory layout of a GUID, so a
            // copy suffices; the length was checked above.
            std::memcpy(&e.Guid, (*guid)[0].data(), sizeof(GUID));
            e.Server = server.Text("cn");
            m_entries.push_back(std::move(e));
        }
    }
    return S_OK;
}

// Updates entries already in m_entries and adds none. A store without a key under this server
// keeps its default of enabled, while a store whose key exists but has no readable
// VirusScanEnabled value becomes disabled.
void ExchangeStoreList::ReadScanFlags(const std::u16string& server) {
    HKEY key = nullptr;
    std::u16string path = kStoreRoot + server;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return;
    std::u16string prefix = Prefix(m_public);
    for (DWORD i = 0;; ++i) {
        WCHAR name[128];
        DWORD cch = 128;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        std::u16string_view n(name, cch);
        // Skips subkeys of the other store kind; the comparison is case-sensitive.
        if (n.substr(0, prefix.size()) != prefix) continue;
        auto guid = platform::ParsePlainGuid(n.substr(prefix.size()));
        if (!guid) continue;
        bool on = false;
        if (HKEY store = OpenStoreRegistryKey(server, *guid, m_public)) {
            DWORD v = 0, size = sizeof v, type = 0;
            on = RegQueryValueExW(store, u"VirusScanEnabled", nullptr, &type,
                                  reinterpret_cast<BYTE*>(&v), &size) == ERROR_SUCCESS &&
                 v != 0;
            RegCloseKey(store);
        }
        for (auto& e : m_entries)
            if (e.Guid == *guid) {
                e.ScanEnabled = on;
                break;
            }
    }
    RegCloseKey(key);
}

// The directory supplies the list first, then the registry overlays the flags, matched by GUID. An
// empty list is a success and needs no registry pass.
HRESULT ExchangeStoreList::Load() {
    m_entries.clear();
    HRESULT hr = QueryDirectory();
    if (FAILED(hr)) return hr;
    if (m_entries.empty()) return S_OK;
    std::vector<std::u16string> servers;
    hr = ListLocalExchangeServers(&servers);
    if (FAILED(hr)) {
        m_entries.clear();
        return hr;
    }
    for (const auto& s : servers) ReadScanFlags(s);
    return S_OK;
}

// Only existing store keys are updated. A store whose key cannot be opened is passed over, and the
// result is S_OK in any case.
HRESULT ExchangeStoreList::WriteScanFlags() const {
    for (const auto& e : m_entries) {
        HKEY key = OpenStoreRegistryKey(e.Server, e.Guid, m_public);
        if (!key) continue;
        DWORD v = e.ScanEnabled ? 1 : 0;
        RegSetValueExW(key, u"VirusScanEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                       sizeof v);
        RegCloseKey(key);
    }
    return S_OK;
}

HRESULT GetExchangeSetupType(DWORD* type) {
    if (!type) return E_INVALIDARG;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
        *type = 1;  // no information store
        return S_OK;
    }
    WCHAR image[520] = {};
    // One character is held back from the zeroed buffer, so the text stays terminated even if the
    // registry value was stored without a terminator.
    DWORD size = sizeof image - sizeof(WCHAR), kind = 0;
    LSTATUS rc =
        RegQueryValueExW(key, u"ImagePath", nullptr, &kind, reinterpret_cast<BYTE*>(image), &size);
    RegCloseKey(key);
    // The key also holds the store's VirusScan registration, which this system's store
    // host reads without any information store: a key without a program is no service.
    if (rc == LSTATUS(ERROR_FILE_NOT_FOUND)) {
        *type = 1;
        return S_OK;
    }
    if (rc != ERROR_SUCCESS || (kind != REG_SZ && kind != REG_EXPAND_SZ)) return E_FAIL;
    WCHAR expanded[520] = {};
    if (ExpandEnvironmentStringsW(image, expanded, 520) == 0) return E_FAIL;
    std::u16string program(expanded);
    // A quoted command line such as "C:\bin\store.exe" -x is cut to the path between the quotes;
    // an opening quote without a closing one is an error. Unquoted text is used whole.
    if (!program.empty() && program[0] == u'"') {
        auto end = program.find(u'"', 1);
        if (end == std::u16string::npos) return E_FAIL;
        program = program.substr(1, end - 1);
    }
    CFileVersion v;
    // A failed load is fatal only if it also left the major version at zero.
    if (FAILED(v.LoadFromFile(program.c_str(), 0)) && v.fileVersion.major == 0) return E_FAIL;
    DWORD version = (DWORD(v.fileVersion.major) << 16) | v.fileVersion.minor;
    DWORD build = v.fileVersion.build;
    // Major and minor are packed into one number so that a single comparison orders them: 6.5 is
    // 0x60005 and 8.0 is 0x80000, both type 3. Version 6.0 is split by build, 5761 giving 4 and
    // 5762 giving 2. Version 5.5 is below 0x60000 and reports 1, the same as no information store.
    if (version >= ((6u << 16) | 5u))
        *type = 3;
    else if (version >= (6u << 16))
        *type = build < 5762 ? 4 : 2;
    else
        *type = 1;
    return S_OK;
}

}  // namespace tvgdefconf

// Store discovery and scanning registration for the store protection section: the
// mail servers this computer hosts (the computer itself, or the virtual servers of
// a cluster), their mailbox and public-folder stores from the directory's global
// catalog, and the mail store's registry values of virus scanning.
//
// Where no directory lists the stores, the ones this computer's store host is
// registered with stand in for them (platform/localstores.h): the refresh lists them
// (mailbox stores only: the store host serves no public folders) after what the
// directory gives, each once, with the flag of its key below this computer's name.
// Only a computer that has neither fails the refresh.
//
// Failures: discovery gives E_UNEXPECTED when there is no directory (no forest, no
// global catalog, no bind) or no server name, E_FAIL when a search fails or an entry
// lacks an attribute. Registry keys are opened, never created; a missing store key
// is skipped.
//
// Thread-safety: none of its own; the section calls it under its lock. Every
// discovery opens and closes its own directory session.
#pragma once

#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/ldapclient.h"
#include "platform/localstores.h"
#include "platform/types.h"

namespace storescan {

enum class StoreKind { Private, Public };

struct StoreRecord {
    std::u16string name;          // the store's cn
    std::u16string dn;            // its distinguished name
    std::u16string storageGroup;  // the second relative name of the DN, without type
    GUID guid = GUID_NULL;        // objectGUID
    std::u16string server;        // the server it was found under
    DWORD check = 1;              // 1 protected, 0 not
};
using StoreList = std::vector<StoreRecord>;

inline constexpr char16_t kScanningKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";
inline constexpr char16_t kTransportKey[] = u"Software\\Microsoft\\Exchange\\TransportAVAPI";
inline constexpr char16_t kStoreServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS";
inline constexpr char16_t kSystemAttendantType[] = u"Microsoft Exchange System Attendant";

HRESULT EnumExchangeServerNames(std::vector<std::u16string>& names);
HRESULT ConnectGlobalCatalog(platform::ldap::Session& session);
// The servers query: the names escaped for the filter.
std::u16string ServersFilter(const std::vector<std::u16string>& names);
std::u16string StoresFilter(StoreKind kind);

HRESULT FindStores(StoreKind kind, platform::ldap::Session& session, const std::u16string& serverDn,
                   const std::u16string& serverName, StoreList& list);
HRESULT DiscoverStores(StoreKind kind, StoreList& list);
HRESULT RefreshStores(StoreKind kind, StoreList& list);
// Appends the stores not listed yet, with their flags from the registry.
void AppendLocalStores(const std::vector<platform::stores::LocalStore>& stores, StoreList& list);
void ReadVirusScanFlags(StoreKind kind, const std::u16string& server, StoreList& list);
HRESULT WriteStoreFlags(StoreKind kind, const StoreList& list);
HRESULT WriteTransportSwitch(DWORD protectThisServerOnly);
HRESULT WriteScanningThreads(DWORD threads);

// The names the callers know these operations by.
inline HRESULT FindPrivateStores(platform::ldap::Session& s, const std::u16string& dn,
                                 const std::u16string& server, StoreList& l) {
    return FindStores(StoreKind::Private, s, dn, server, l);
}
inline HRESULT FindPublicStores(platform::ldap::Session& s, const std::u16string& dn,
                                const std::u16string& server, StoreList& l) {
    return FindStores(StoreKind::Public, s, dn, server, l);
}
inline HRESULT DiscoverPrivateStores(StoreList& l) {
    return DiscoverStores(StoreKind::Private, l);
}
inline HRESULT DiscoverPublicStores(StoreList& l) {
    return DiscoverStores(StoreKind::Public, l);
}
inline HRESULT RefreshPrivateStores(StoreList& l) {
    return RefreshStores(StoreKind::Private, l);
}
inline HRESULT RefreshPublicStores(StoreList& l) {
    return RefreshStores(StoreKind::Public, l);
}
inline void ReadPrivateVirusScanFlags(const std::u16string& server, StoreList& l) {
    ReadVirusScanFlags(StoreKind::Private, server, l);
}
inline void ReadPublicVirusScanFlags(const std::u16string& server, StoreList& l) {
    ReadVirusScanFlags(StoreKind::Public, server, l);
}
inline HRESULT WriteVirusScanEnabled(const StoreList& l) {
    return WriteStoreFlags(StoreKind::Private, l);
}
inline HRESULT WriteStoreVirusScanValues(const StoreList& l) {
    return WriteStoreFlags(StoreKind::Public, l);
}

}  // namespace storescan

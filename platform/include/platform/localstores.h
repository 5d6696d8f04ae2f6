// The mailbox stores of this computer's own mail store, where no directory lists them:
// the stores the store host is registered with (the key
// HKLM\Software\TVG4Exchange\StoreHost\Stores, one text value a store, named after
// the store and holding its root). Each
// gets what a directory entry of a store carries: a GUID that follows from its name
// alone (so the store host, the store protection section and the installation agree on
// it without keeping it anywhere, and it stays the same across restarts and
// reinstallations), the server (this computer), the storage group kLocalStorageGroup
// and a distinguished name below the server.
//
// A store's protection flag is the value "VirusScanEnabled" (REG_DWORD) of its key
// SYSTEM\CurrentControlSet\Services\MSExchangeIS\<server>\Private-<guid>, the key the
// mail store keeps for every store it serves. The store host makes the key when it
// takes the store up (MountStoreKey); a missing key or value reads as protected.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guid.h"
#include "platform/types.h"

namespace platform::stores {

inline constexpr char16_t kRegisteredStoresKey[] = u"Software\\TVG4Exchange\\StoreHost\\Stores";
inline constexpr char16_t kStoreServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS";
inline constexpr char16_t kLocalStorageGroup[] = u"Maildir";
inline constexpr char16_t kVirusScanEnabled[] = u"VirusScanEnabled";
// More values than this in the key are not read.
inline constexpr DWORD kMaxRegisteredStores = 64;

struct LocalStore {
    std::u16string name;  // the value's name
    std::u16string root;  // its text, as registered (a Windows path of the root, or a host path)
    GUID guid = GUID_NULL;
    std::u16string server;
    std::u16string storageGroup;
    std::u16string dn;
};

struct RegisteredStoreList {
    std::vector<LocalStore> stores;
    // Values that name no store (not text, no name, no root), one line each.
    std::vector<std::string> refused;
};

// The same for every spelling of the name that differs only in ASCII case (the
// registry's value names do not tell them apart).
GUID StoreGuid(std::u16string_view name);
// "cn=<name>,cn=<group>,cn=InformationStore,cn=<server>", each value escaped.
std::u16string StoreDn(std::u16string_view server, std::u16string_view group,
                       std::u16string_view name);
// This computer's name; empty when it cannot be read.
std::u16string ComputerName();
// The registered stores in the key's order; nullopt when the key does not exist (this
// computer registers no stores of its own).
std::optional<RegisteredStoreList> RegisteredStores();
// A store of this computer by its name, as the list gives it (root left empty).
LocalStore LocalStoreNamed(std::u16string_view name);

// The store's key below the mail store's service key.
std::u16string StoreKeyPath(std::u16string_view server, const GUID& guid);
// Makes the store's key when it is missing and gives it the flag 1 when it has none;
// a flag already there is kept. False when the key cannot be made.
bool MountStoreKey(std::u16string_view server, const GUID& guid);
// The flag now: false only for a value of 0; a missing key or value reads as protected.
bool StoreProtected(std::u16string_view server, const GUID& guid);

}  // namespace platform::stores

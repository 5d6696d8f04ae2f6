// The mailbox stores of this computer's own mail store (see localstores.h).
#include "platform/localstores.h"

#include "platform/computer.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace platform::stores {
namespace {

// FNV-1a over the UTF-16 units, little end first.
std::uint64_t Fnv1a(std::uint64_t hash, std::u16string_view text) {
    // Each unit goes in as two bytes, low one first: U+0041 mixes in 0x41 and then 0x00. The byte
    // order is part of every GUID made here, so changing it would give existing stores new
    // identities.
    for (char16_t c : text) {
        for (unsigned byte : {unsigned(c) & 0xFFu, unsigned(c) >> 8}) {
            hash ^= byte;
            hash *= 0x100000001B3ull;
        }
    }
    return hash;
}

// What a distinguished name's value must escape to stay one value.
std::u16string EscapeDnValue(std::u16string_view value) {
    std::u16string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char16_t c = value[i];
        const bool special = c == u',' || c == u'+' || c == u'"' || c == u'\\' || c == u'<' ||
                             c == u'>' || c == u';' || c == u'=' ||
                             (i == 0 && (c == u'#' || c == u' ')) ||
                             (i + 1 == value.size() && c == u' ');
        if (special) out.push_back(u'\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

// The name is the only input, so nothing has to be stored for a store to keep its GUID. Lowering
// the case first makes two spellings of one registry value name give one GUID.
GUID StoreGuid(std::u16string_view name) {
    // Kept apart from any other name-made identity by the prefix.
    const std::u16string text = u"TVG4Exchange mailbox store:" + platform::AsciiLower(name);
    const std::uint64_t high = Fnv1a(0xCBF29CE484222325ull, text);
    // The second pass starts from the first result, changed by a constant, so the same text yields
    // a different second half.
    const std::uint64_t low = Fnv1a(high ^ 0x9E3779B97F4A7C15ull, text);
    GUID g{};
    // The top 32 bits go to Data1 and the next 16 to Data2. Of the last 16 only the low 12
    // survive, so 0x3ABC ends up as 0x8ABC in Data3.
    g.Data1 = std::uint32_t(high >> 32);
    g.Data2 = std::uint16_t(high >> 16);
    // Version 8 (an identity of the maker's own making), the variant of RFC 4122.
    g.Data3 = std::uint16_t((high & 0x0FFFu) | 0x8000u);
    // Shifts run from 56 down to 0, which stores the high byte first whatever the machine's byte
    // order.
    for (int i = 0; i < 8; ++i) g.Data4[i] = std::uint8_t(low >> (56 - 8 * i));
    // This must follow the loop, which writes the whole byte; it replaces only the top two bits,
    // so 0xF5 becomes 0xB5.
    g.Data4[0] = std::uint8_t((g.Data4[0] & 0x3Fu) | 0x80u);
    return g;
}

std::u16string StoreDn(std::u16string_view server, std::u16string_view group,
                       std::u16string_view name) {
    // Only the values are escaped. The commas written here are the real separators, so the result
    // has four parts whatever the names contain.
    return u"cn=" + EscapeDnValue(name) + u",cn=" + EscapeDnValue(group) +
           u",cn=InformationStore,cn=" + EscapeDnValue(server);
}

std::u16string ComputerName() {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // The size goes in as capacity with the terminator and comes back as the length without it. On
    // failure the name is empty, which MountStoreKey refuses as a server.
    if (!GetComputerNameW(name, &size)) return {};
    return std::u16string(name, size);
}

// The root stays unset here; RegisteredStores fills it in. The DN is built last because it reads
// the server, group and name set before it.
LocalStore LocalStoreNamed(std::u16string_view name) {
    LocalStore s;
    s.name = std::u16string(name);
    s.guid = StoreGuid(name);
    s.server = ComputerName();
    s.storageGroup = kLocalStorageGroup;
    s.dn = StoreDn(s.server, s.storageGroup, s.name);
    return s;
}

// No value at all means the key could not be opened, which differs from an opened key with an
// empty list. Values that are not stores are reported in refused and do not stop the listing.
std::optional<RegisteredStoreList> RegisteredStores() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegisteredStoresKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    RegisteredStoreList r;
    for (DWORD i = 0; i < kMaxRegisteredStores; ++i) {
        WCHAR name[256] = {};
        // RegEnumValueW overwrites these lengths with the actual ones, so each pass must start
        // again from the full capacity.
        DWORD nameLength = 256, type = 0;
        WCHAR root[1024] = {};
        // The call can fill at most 1023 of the 1024 zeroed units, so text stored without a
        // terminator still ends inside the buffer.
        DWORD size = sizeof root - sizeof(WCHAR);  // room for a terminator
        const LSTATUS rc = RegEnumValueW(key, i, name, &nameLength, nullptr, &type,
                                         reinterpret_cast<BYTE*>(root), &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        // The end of the list was handled above, so other failures count as a refused value, as do
        // non-text types and the key's unnamed default value.
        if (rc != ERROR_SUCCESS || type != REG_SZ || nameLength == 0) {
            r.refused.push_back("store value " + std::to_string(i) +
                                ": not a store's name and root text");
            continue;
        }
        const std::u16string_view text(root, std::char_traits<char16_t>::length(root));
        LocalStore s = LocalStoreNamed(std::u16string_view(name, nameLength));
        s.root = std::u16string(text);
        r.stores.push_back(std::move(s));
    }
    RegCloseKey(key);
    return r;
}

// The server goes into the path as it is. MountStoreKey and StoreProtected therefore turn away
// empty names and names with a backslash before calling this.
std::u16string StoreKeyPath(std::u16string_view server, const GUID& guid) {
    return std::u16string(kStoreServiceKey) + u"\\" + std::u16string(server) + u"\\Private-" +
           GuidToPlainLower(guid);
}

bool MountStoreKey(std::u16string_view server, const GUID& guid) {
    // A server name that would add a level to the path names no store key.
    if (server.empty() || server.find(u'\\') != std::u16string_view::npos) return false;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, StoreKeyPath(server, guid).c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    bool ok = true;
    // Only the value's presence is asked for, with no data read, so a flag already set to 0 stays
    // 0. A store without the flag gets 1.
    if (RegQueryValueExW(key, kVirusScanEnabled, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        const DWORD on = 1;
        ok = RegSetValueExW(key, kVirusScanEnabled, 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&on), sizeof on) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return ok;
}

bool StoreProtected(std::u16string_view server, const GUID& guid) {
    // Whatever cannot be read counts as protected: a refused server name here, a missing flag
    // below. Only a stored 0 turns protection off.
    if (server.empty() || server.find(u'\\') != std::u16string_view::npos) return true;
    const auto flag =
        reg::GetDword(HKEY_LOCAL_MACHINE, StoreKeyPath(server, guid), kVirusScanEnabled);
    return !flag || *flag != 0;
}

}  // namespace platform::stores

// The directory role of the computer from the registry (see dsrole.h).
#include "platform/dsrole.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/hresult.h"
#include "platform/registry.h"

namespace {

constexpr char16_t kRoleKey[] = u"SYSTEM\\CurrentControlSet\\Control\\DsRole";

// One block holds the record and its strings, so one free releases everything.
struct Block {
    DSROLE_PRIMARY_DOMAIN_INFO_BASIC info;
    // Start of the string area, which runs on past the struct into the extra room that the
    // allocation adds.
    char16_t text[1];
};

}  // namespace

DWORD DsRoleGetPrimaryDomainInformation(LPCWSTR server, DSROLE_PRIMARY_DOMAIN_INFO_LEVEL level,
                                        BYTE** buffer) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    *buffer = nullptr;
    // Only the local computer is answered for, named by null or an empty string.
    if (server && *server) return ERROR_INVALID_PARAMETER;
    if (level != DsRolePrimaryDomainInfoBasic) return ERROR_INVALID_PARAMETER;
    std::optional<std::u16string> names[3] = {
        platform::reg::GetString(HKEY_LOCAL_MACHINE, kRoleKey, u"DomainNameFlat"),
        platform::reg::GetString(HKEY_LOCAL_MACHINE, kRoleKey, u"DomainNameDns"),
        platform::reg::GetString(HKEY_LOCAL_MACHINE, kRoleKey, u"DomainForestName")};
    // Counts a terminator for each name present: names of 4 and 12 characters need 5 + 13 = 18.
    std::size_t chars = 0;
    for (const auto& n : names)
        if (n) chars += n->size() + 1;
    // Zeroed memory leaves the pointer of a missing name null, since the loop below skips it.
    auto* b = static_cast<Block*>(std::calloc(1, sizeof(Block) + chars * sizeof(char16_t)));
    if (!b) return ERROR_NOT_ENOUGH_MEMORY;
    // Must stay in the same order as names, because the loop pairs them by index.
    LPWSTR* slots[3] = {&b->info.DomainNameFlat, &b->info.DomainNameDns, &b->info.DomainForestName};
    char16_t* at = b->text;
    for (int i = 0; i < 3; ++i) {
        if (!names[i]) continue;
        std::memcpy(at, names[i]->c_str(), (names[i]->size() + 1) * sizeof(char16_t));
        *slots[i] = at;
        at += names[i]->size() + 1;
    }
    // The DNS name alone decides the role; a flat name without it still means a standalone server.
    b->info.MachineRole = names[1] ? DsRole_RoleMemberServer : DsRole_RoleStandaloneServer;
    *buffer = reinterpret_cast<BYTE*>(b);
    return ERROR_SUCCESS;
}

// The name pointers lead into the same block, so they must not be freed separately or used after
// this call.
void DsRoleFreeMemory(void* buffer) {
    std::free(buffer);
}

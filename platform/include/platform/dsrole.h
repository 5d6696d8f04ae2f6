// The directory role of the computer: which domain and forest it belongs to.
//
// The role is read from the registry key HKLM\SYSTEM\CurrentControlSet\Control\DsRole
// (values "DomainNameFlat", "DomainNameDns", "DomainForestName", REG_SZ). A computer
// without the key is a stand-alone workstation: the call succeeds and the domain
// names are null.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include "platform/guid.h"
#include "platform/types.h"

enum DSROLE_MACHINE_ROLE {
    DsRole_RoleStandaloneWorkstation,
    DsRole_RoleMemberWorkstation,
    DsRole_RoleStandaloneServer,
    DsRole_RoleMemberServer,
    DsRole_RoleBackupDomainController,
    DsRole_RolePrimaryDomainController
};

enum DSROLE_PRIMARY_DOMAIN_INFO_LEVEL {
    DsRolePrimaryDomainInfoBasic = 1,
};

struct DSROLE_PRIMARY_DOMAIN_INFO_BASIC {
    DSROLE_MACHINE_ROLE MachineRole;
    ULONG Flags;
    LPWSTR DomainNameFlat;
    LPWSTR DomainNameDns;
    LPWSTR DomainForestName;
    GUID DomainGuid;
};

// `server` must be null (this computer). The buffer is freed with DsRoleFreeMemory.
// Returns a system error code (0 on success).
DWORD DsRoleGetPrimaryDomainInformation(LPCWSTR server, DSROLE_PRIMARY_DOMAIN_INFO_LEVEL level,
                                        BYTE** buffer);
void DsRoleFreeMemory(void* buffer);

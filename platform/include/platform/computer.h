// The computer's names. The NetBIOS name is the configured registry value
// HKLM\System\CurrentControlSet\Control\ComputerName\ComputerName "ComputerName"
// (cut to MAX_COMPUTERNAME_LENGTH), else the host name's first label upper-cased and
// cut to 15 characters. DNS names come from the host name, with the domain (when
// the host name has none) from the value "Domain" of
// HKLM\System\CurrentControlSet\Services\Tcpip\Parameters. Thread-safe; read anew
// at every call.
#pragma once

#include "platform/types.h"

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
// Given by GetComputerNameW for a buffer that is too small.
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;

enum COMPUTER_NAME_FORMAT {
    ComputerNameNetBIOS,
    ComputerNameDnsHostname,
    ComputerNameDnsDomain,
    ComputerNameDnsFullyQualified,
    ComputerNamePhysicalNetBIOS,
    ComputerNamePhysicalDnsHostname,
    ComputerNamePhysicalDnsDomain,
    ComputerNamePhysicalDnsFullyQualified,
    ComputerNameMax
};

// size: in, the buffer's size in characters; out, the name's length without the
// terminator. Too small: FALSE, ERROR_BUFFER_OVERFLOW, size = the size needed
// including the terminator.
BOOL GetComputerNameW(LPWSTR buffer, DWORD* size);
// As above, but a too-small (or null) buffer gives ERROR_MORE_DATA.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, DWORD* size);

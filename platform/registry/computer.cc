// Computer names: the configured NetBIOS name, else derived from the host name.
#include "platform/computer.h"

#include <unistd.h>

#include <string>

#include "platform/hresult.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// Answers computer name queries from the registry and gethostname, reading both afresh on each
// call. The exported functions choose or assemble a name, and CopyOut hands it over under the
// usual size-in, size-out contract. They differ in the error for a short buffer: GetComputerNameW
// gives ERROR_BUFFER_OVERFLOW, GetComputerNameExW gives ERROR_MORE_DATA.
constexpr std::u16string_view kComputerNameKey =
    u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr std::u16string_view kTcpipKey = u"System\\CurrentControlSet\\Services\\Tcpip\\Parameters";

std::u16string HostName() {
    char buf[256] = {};
    // The last byte is held back and stays zero, so even a cut-off name is terminated.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::u16string();
    return platform::ToUtf16(buf);
}

// "pc1.corp.example" gives "pc1"; without a dot, find returns npos and substr keeps the whole
// name.
std::u16string FirstLabel(const std::u16string& host) {
    return host.substr(0, host.find(u'.'));
}

// A configured name keeps its case; only the derived one is upper-cased. Both are cut to
// MAX_COMPUTERNAME_LENGTH.
std::u16string NetBiosName() {
    std::u16string name;
    auto configured =
        platform::reg::GetString(HKEY_LOCAL_MACHINE, kComputerNameKey, u"ComputerName");
    if (configured && !configured->empty())
        name = *configured;
    else
        name = platform::AsciiUpper(FirstLabel(HostName()));
    if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
    return name;
}

std::u16string DomainName() {
    std::u16string host = HostName();
    std::size_t dot = host.find(u'.');
    // "pc1.corp.example" gives "corp.example"; the registry is asked only when the host name has
    // no dot.
    if (dot != std::u16string::npos) return host.substr(dot + 1);
    return platform::reg::GetString(HKEY_LOCAL_MACHINE, kTcpipKey, u"Domain").value_or(u"");
}

// On a null or short buffer *size becomes the length with the terminator, on success the length
// without it: "PC1" needs 4 and reports 3.
BOOL CopyOut(const std::u16string& name, LPWSTR buffer, DWORD* size, DWORD tooSmall) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!buffer || *size < name.size() + 1) {
        *size = DWORD(name.size() + 1);
        SetLastError(tooSmall);
        return FALSE;
    }
    name.copy(buffer, name.size());
    buffer[name.size()] = 0;
    *size = DWORD(name.size());
    return TRUE;
}

}  // namespace

BOOL GetComputerNameW(LPWSTR buffer, DWORD* size) {
    std::u16string name = NetBiosName();
    if (name.empty()) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return CopyOut(name, buffer, size, ERROR_BUFFER_OVERFLOW);
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, DWORD* size) {
    std::u16string name;
    switch (format) {
        case ComputerNameNetBIOS:
        case ComputerNamePhysicalNetBIOS:
            name = NetBiosName();
            break;
        case ComputerNameDnsHostname:
        case ComputerNamePhysicalDnsHostname:
            name = FirstLabel(HostName());
            break;
        case ComputerNameDnsDomain:
        case ComputerNamePhysicalDnsDomain:
            // An empty domain is no error here: the caller gets an empty string and size 0.
            name = DomainName();
            break;
        case ComputerNameDnsFullyQualified:
        case ComputerNamePhysicalDnsFullyQualified: {
            name = FirstLabel(HostName());
            std::u16string domain = DomainName();
            // The dot is added only with a domain, so a bare host name gets no trailing dot.
            if (!domain.empty()) name += u"." + domain;
            break;
        }
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    return CopyOut(name, buffer, size, ERROR_MORE_DATA);
}

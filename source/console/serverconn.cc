// The server connection of serverconn.h.
#include "serverconn.h"

#include "componentdata.h"
#include "config/cfgmgr.h"
#include "consolenode.h"
#include "consoleres.h"
#include "errortext.h"
#include "platform/com.h"
#include "platform/computer.h"
#include "platform/format.h"
#include "platform/text.h"
#include "platform/ui/winuser.h"
#include "service/svcifaces.h"
#include "waitcursor.h"

namespace console {

namespace {

// Opens, checks and closes the link to one server's service and names that server for the user.
// Connect gathers the interfaces in locals, tests the service's version and stores the pointers
// only when all steps have passed; any failure ends in one question to the user. The two stored
// pointers are shared with other threads and are therefore touched under the lock when they are
// set, copied or taken away. A name must be set before Connect.
bool EqualsLocalHost(const std::u16string& name) {
    return platform::AsciiLower(name) == u"localhost";
}

}  // namespace

CServerConnection::~CServerConnection() {
    Disconnect();
}

void CServerConnection::SetServerName(const char16_t* name) {
    // The stored name is never empty after this call, which GetHostName relies on for its last
    // fallback.
    m_strName = (name && *name) ? std::u16string(name) : std::u16string(u"localhost");
    m_bNameSet = true;
}

bool CServerConnection::IsLocalHost() const {
    return !m_bNameSet || m_strName.empty() || EqualsLocalHost(m_strName);
}

// The flag behind retryNextTime is written only after the question was shown; on success and on a
// missing name it keeps its old value.
HRESULT CServerConnection::Connect(bool* retryNextTime) {
    if (!m_bNameSet) return E_UNEXPECTED;
    bool unsupported = false;
    HRESULT hr = S_OK;
    std::u16string description;
    try {
        // An attempt on an open link ends as E_ABORT, the code that the test after the handlers
        // uses to leave that link alone.
        if (m_watchdog) throw ComError(E_ABORT);
        platform::ComPtr<IWatchdog> watchdog;
        {
            CWaitCursor wait;
            // The local server is reached through its own endpoint, as every client of
            // the service reaches it; only another computer's name goes to the remote
            // road.
            COSERVERINFO server{};
            MULTI_QI request{&IID_IUnknown, nullptr, S_OK};
            if (IsLocalHost()) {
                ThrowIfFailed(CoCreateInstanceEx(CLSID_Watchdog, nullptr, CLSCTX_LOCAL_SERVER,
                                                 nullptr, 1, &request));
            } else {
                server.pwszName = m_strName.data();
                ThrowIfFailed(CoCreateInstanceEx(CLSID_Watchdog, nullptr, CLSCTX_REMOTE_SERVER,
                                                 &server, 1, &request));
            }
            // Taken over before the result is tested, so that a throw below releases it.
            platform::ComPtr<IUnknown> object(request.pItf, false);
            ThrowIfFailed(request.hr);
            if (!object) throw ComError(E_UNEXPECTED);
            ThrowIfFailed(object->QueryInterface(IID_IWatchdog, watchdog.put_void()));
        }
        // From here on the computer has answered, so a failure is reported as an unsupported
        // service and no longer as an unreachable one.
        unsupported = true;
        platform::ComPtr<IProdVersion> version;
        ThrowIfFailed(watchdog->QueryInterface(IID_IProdVersion, version.put_void()));
        DWORD interfaceVersion = 0;
        ThrowIfFailed(version->GetCompatLevel(&interfaceVersion));
        if (interfaceVersion != kSupportedInterfaceVersion) throw ComError(E_NOINTERFACE);
        DWORD kind = 0;
        ThrowIfFailed(version->GetLevel(&kind));
        m_dwServerKind = kind;
        m_bKindKnown = true;
        platform::ComPtr<IUnknown> config;
        ThrowIfFailed(watchdog->GetConfig(config.put()));
        if (!config) throw ComError(E_FAIL);
        platform::ComPtr<ICfgMgr> cfgMgr;
        ThrowIfFailed(config->QueryInterface(IID_ICfgMgr, cfgMgr.put_void()));
        {
            // Both pointers appear in one step and after all checks, so another thread cannot
            // obtain an interface of a half-made link.
            std::lock_guard<std::mutex> lock(m_lock);
            m_watchdog = std::move(watchdog);
            m_cfgMgr = std::move(cfgMgr);
        }
        m_bConnected = true;
        return S_OK;
    } catch (const ComError& e) {
        // A ComError may carry a success code; S_FALSE, for instance, becomes E_FAIL so that the
        // caller sees a failure.
        hr = FAILED(e.Error()) ? e.Error() : E_FAIL;
        description = e.Description();
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    // A connection that was already open stays open: only the failed attempt is
    // undone.
    if (hr != E_ABORT) Disconnect();
    HWND main = nullptr;
    if (m_pOwner) {
        platform::ComPtr<IConsole2> console(m_pOwner->GetConsole(), false);
        if (console) console->GetMainWindow(&main);
    }
    const std::u16string text = FailureText(unsupported, hr, description);
    const int answer =
        MessageBoxW(main, text.c_str(), MessageCaption(), MB_YESNO | MB_ICONEXCLAMATION);
    if (retryNextTime) *retryNextTime = answer == IDYES;
    return hr;
}

std::u16string CServerConnection::FailureText(bool unsupported, HRESULT hr,
                                              const std::u16string& description) const {
    std::u16string error = StandardMessage(hr);
    if (!description.empty()) error += u"\n" + description;
    const std::u16string format =
        LoadConsoleString(unsupported ? IDS_SERVER_UNSUPPORTED : IDS_SERVER_UNREACHABLE);
    const std::u16string name = GetDisplayName();
    // Large enough as long as the format inserts name and error once each: lengths 40, 10 and 30
    // give 81 units, the last for the terminator.
    std::u16string text(format.size() + name.size() + error.size() + 1, u'\0');
    const int written =
        swprintf(text.data(), text.size(), format.c_str(), name.c_str(), error.c_str());
    // Cuts the unused tail; a failed swprintf gives an empty text.
    text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return text;
}

HRESULT CServerConnection::Disconnect() {
    // The sessions of open sheets let go of the server before its interfaces do.
    m_registry.ReleaseAll();
    // The references move into locals so that they are released at the return, after the lock is
    // dropped; a release that has to reach another computer then holds up no thread waiting for
    // the lock.
    platform::ComPtr<IWatchdog> watchdog;
    platform::ComPtr<ICfgMgr> cfgMgr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        watchdog = std::move(m_watchdog);
        cfgMgr = std::move(m_cfgMgr);
    }
    m_bConnected = false;
    m_bKindKnown = false;
    return S_OK;
}

platform::ComPtr<IWatchdog> CServerConnection::GetWatchdog() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_watchdog) throw ComError(kNoConnection);
    // The copy is made under the lock, so the caller's reference stays valid even if Disconnect
    // empties the member right after.
    return m_watchdog;
}

platform::ComPtr<ICfgMgr> CServerConnection::GetCfgMgr() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_cfgMgr) throw ComError(kNoConnection);
    return m_cfgMgr;
}

// For the local server the full DNS name is tried first, then the NetBIOS name, then the stored
// name.
std::u16string CServerConnection::GetHostName() const {
    if (!IsLocalHost()) return m_strName;
    DWORD size = 0;
    // This call only asks for the size, terminator included; the second call sets the length
    // without it. A name of 7 characters gives 8, then 7.
    GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, nullptr, &size);
    if (size > 0) {
        std::u16string dns(size, u'\0');
        if (GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, dns.data(), &size) &&
            size > 0) {
            dns.resize(size);
            return dns;
        }
    }
    // A NetBIOS computer name has at most 15 characters, plus the terminator.
    char16_t netbios[16] = {};
    DWORD length = 16;
    if (GetComputerNameW(netbios, &length) && length > 0) return std::u16string(netbios, length);
    return m_bNameSet ? m_strName : std::u16string(u"localhost");
}

std::u16string CServerConnection::GetDisplayName() const {
    std::u16string name = GetHostName();
    if (IsLocalHost()) name += u" (" + LoadConsoleString(IDS_LOCALHOST) + u")";
    return name;
}

}  // namespace console

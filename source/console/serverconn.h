// CServerConnection: the console's link to one server's service `Watchdog`. It
// creates the service object on the named computer (the local server through the
// local server's endpoint, as every client of the service does; another computer
// through the platform's remote road), refuses a service whose interface version it
// does not speak, and keeps the service and configuration-manager interfaces for
// the console's threads. When connecting fails it asks the user whether to try again
// at the next start of the console.
//
// Thread-safety: Connect, Disconnect and the names belong to the console's
// user-interface thread; GetWatchdog and GetCfgMgr may be called from any console
// thread (the property sheets' threads) while the connection is open: the
// platform's proxies may be called from any thread, so every call hands out a new
// reference under the connection's lock.
#pragma once

#include <mutex>
#include <string>

#include "config/cfgmgr.h"
#include "objregistry.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "service/svcifaces.h"

namespace console {

class TVGComponentData;

// The only version of the service interface this console speaks.
inline constexpr DWORD kSupportedInterfaceVersion = 1;

class CServerConnection {
public:
    CServerConnection() = default;
    CServerConnection(const CServerConnection&) = delete;
    CServerConnection& operator=(const CServerConnection&) = delete;
    ~CServerConnection();

    void SetOwner(TVGComponentData* owner) { m_pOwner = owner; }
    // Null or empty names the local server ("localhost").
    void SetServerName(const char16_t* name);
    const char16_t* GetServerName() const { return m_bNameSet ? m_strName.c_str() : nullptr; }
    bool IsLocalHost() const;
    bool IsConnected() const { return m_bConnected; }

    // S_OK when connected. On failure (other than no name: E_UNEXPECTED, silently)
    // the connection is closed again and the user is asked whether to try at the next
    // start; Yes gives *retryNextTime = true, No false. The failure is returned.
    HRESULT Connect(bool* retryNextTime);
    HRESULT Disconnect();

    // New references for the calling thread; throw ComError(kNoConnection) when the
    // connection is closed.
    platform::ComPtr<IWatchdog> GetWatchdog();
    platform::ComPtr<ICfgMgr> GetCfgMgr();

    // While connected and once the service reported it, the service's product kind;
    // otherwise the one remembered with the server's entry of the console document.
    DWORD GetProductKind() const { return m_bKindKnown ? m_dwServerKind : m_dwStoredKind; }
    void SetStoredKind(DWORD kind) { m_dwStoredKind = kind; }
    // The real computer name for the local server, else the stored name.
    std::u16string GetHostName() const;
    // The host name; for the local server followed by " (localhost)".
    std::u16string GetDisplayName() const;
    CObjectRegistry& Registry() { return m_registry; }

    // The text the connect-failure question shows: string 40205 (unreachable) or
    // 40246 (unsupported) with the display name and the error's text.
    std::u16string FailureText(bool unsupported, HRESULT hr,
                               const std::u16string& description) const;

private:
    CObjectRegistry m_registry;
    TVGComponentData* m_pOwner = nullptr;
    bool m_bNameSet = false;
    std::u16string m_strName;
    bool m_bConnected = false;
    DWORD m_dwServerKind = 0;
    DWORD m_dwStoredKind = 0;
    bool m_bKindKnown = false;
    std::mutex m_lock;
    platform::ComPtr<IWatchdog> m_watchdog;
    platform::ComPtr<ICfgMgr> m_cfgMgr;
};

}  // namespace console

// The mail relay that notification and report mail is handed to: a setting of the
// machine in the registry, key HKLM\Software\QuorvantaLab\TVG4Exchange\MailRelay:
//   Host      REG_SZ     relay host name or address (default "localhost")
//   Port      REG_DWORD  1-65535 (default 25)
//   StartTls  REG_DWORD  1: STARTTLS is required before anything else is sent
//   CaFile    REG_SZ     certificates to check the relay with (default: the system's)
//   User      REG_SZ     login name; empty: no login
//   Password  REG_SZ     the login password, stored sealed. A password written in
//                        the clear (by hand) is sealed in place on its first read.
//
// A login is only sent over STARTTLS or to a relay on this computer's loopback, so
// that a password never crosses a network in the clear.
//
// Failures: E_INVALIDARG for a host or port that cannot be used, the sealing
// errors for a password that cannot be unsealed.
//
// Thread-safety: Load may be called from any thread.
#pragma once

#include <string>

#include "platform/types.h"

namespace notify {

inline constexpr char16_t kMailRelayKey[] = u"Software\\QuorvantaLab\\TVG4Exchange\\MailRelay";

struct MailRelaySettings {
    std::string host = "localhost";
    DWORD port = 25;
    bool startTls = false;
    std::string caFile;
    std::string user;
    std::string password;

    HRESULT Load();
    // "smtp://host:port" (an IPv6 address in brackets).
    std::string Url() const;
    bool IsLoopback() const;
};

// Seals a password and stores it as the relay's Password value.
HRESULT StoreMailRelayPassword(std::u16string_view password);

}  // namespace notify

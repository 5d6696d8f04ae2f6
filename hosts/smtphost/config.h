// One SMTP virtual server as the machine's registry describes it. Each virtual server
// is a subkey of HKLM\Software\Microsoft\SMTPSVC\VirtualServers; the subkey's name is
// the server's source id in the event binding store (platform/smtpbindings.h), so the
// sinks bound to source "1" are the sinks of virtual server "1". Values (a missing
// value takes its default; a value of the wrong type or out of range stops the host):
//
//   BindAddress     sz     address to listen on                  127.0.0.1
//   Port            dword  TCP port                              25
//   HostName        sz     name in the greeting and trace header the computer's name
//   LocalDomains    sz     domains whose mail is accepted from   (none)
//                          anyone, separated by blanks, ',' or ';'
//   RelayNetworks   sz     client networks whose mail is         (none)
//                          accepted for any domain ("127.0.0.0/8 ::1")
//   TrustedNetworks sz     client networks whose sessions are    (none)
//                          marked trusted for the sinks (exempt from filtering)
//   DeliveryMode    sz     "maildir" or "relay"                  maildir
//   MaildirRoot     sz     root of the Maildirs; a platform path  C:\ProgramData\TVG4Exchange\Mail
//                          (C:\...) or a host path (/...)
//   NextHop         sz     relay target "host:port" or           (none; required for relay)
//                          "[v6-address]:port"
//   MaxMessageSize  dword  bytes of message content              10485760
//   MaxRecipients   dword  recipients of one message             100
//   MaxConnections  dword  sessions at one time                  100
//   MaxConnectionsPerClient dword sessions of one client address 20
//                          at one time (0: no limit of its own)
//   Mailboxes       sz     addresses accepted although their     (none)
//                          Maildir does not exist yet, separated by blanks, ',' or ';'
//   MaxLineLength   dword  bytes of one message line with CR LF  1000
//   CommandTimeout  dword  seconds for one complete command line 300
//                          and since the session last moved on (NOOP, RSET, HELO do not)
//   DataTimeout     dword  seconds for the whole message data    600
//   MinDataRate     dword  bytes per second the data must average 500
//                          after the first CommandTimeout (0: none)
//   SessionTimeout  dword  seconds for a whole session           1800
//   SinkTimeout     dword  seconds for the sinks and delivery    300
//                          of one message before it is answered 451
//   RelayTimeout    dword  seconds for each step with the next hop 300
//   JunkThreshold   dword  for a message whose sinks named no    0
//                          junk level: a spam level at or above it goes to the
//                          recipient's .Junk folder (0: never). The filter sink names
//                          its own (its junk boundary + 1), which then decides.
//   WorkerThreads   dword  threads that run the sinks and delivery twice the
//                          processors plus six: as many checks as the scanner admits
//                          in its default configuration (the anti-spam engines, twice
//                          the processors plus one, and its queue of five), so that a
//                          burst waits in the scanner and the engines are all busy
//
// No open relay: a recipient is accepted when its domain is a local domain or the
// client is in RelayNetworks; with neither list set nothing is accepted. In maildir
// mode a local recipient must also have a mailbox: its Maildir below MaildirRoot
// exists, or it is in Mailboxes; others get 550 5.1.1, so no client can make
// mailboxes by sending to made-up names.
//
// Thread-safety: a loaded VirtualServer is read-only and may be shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "address.h"

namespace smtphost {

inline constexpr char16_t kVirtualServersKey[] = u"Software\\Microsoft\\SMTPSVC\\VirtualServers";

enum class DeliveryMode { Maildir, Relay };

struct VirtualServer {
    std::string id;
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 25;
    std::string hostName;
    std::vector<std::string> localDomains;  // lower case
    NetworkList relayNetworks;
    NetworkList trustedNetworks;
    DeliveryMode delivery = DeliveryMode::Maildir;
    std::string maildirRoot;  // host path
    std::string nextHopHost;
    uint16_t nextHopPort = 0;
    uint32_t maxMessageSize = 10 * 1024 * 1024;
    uint32_t maxRecipients = 100;
    uint32_t maxConnections = 100;
    uint32_t maxConnectionsPerClient = 20;
    std::vector<std::string> mailboxes;  // lower case
    uint32_t maxLineLength = 1000;
    std::chrono::seconds commandTimeout{300};
    std::chrono::seconds dataTimeout{600};
    uint32_t minDataRate = 500;
    std::chrono::seconds sessionTimeout{1800};
    std::chrono::seconds sinkTimeout{300};
    std::chrono::seconds relayTimeout{300};
    uint32_t junkThreshold = 0;
    uint32_t workerThreads = DefaultWorkerThreads();

    // Twice the processors (TVG_PROCESSORS when set, as the installation counts them)
    // plus six, at most 256.
    static uint32_t DefaultWorkerThreads();

    bool IsLocalDomain(const std::string& lowerDomain) const;
    bool IsListedMailbox(const std::string& lowerAddress) const;
};

// Reads virtual server `id` from the registry. False with *error when the server is
// not configured or a value is unusable.
bool LoadVirtualServer(const std::string& id, VirtualServer* out, std::string* error);

// Parses "host:port" or "[v6]:port"; port 0 only when allowZero.
bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port,
                   bool allowZero = false);

}  // namespace smtphost

// Delivery of an accepted message: into each recipient's Maildir, or over SMTP to the
// next hop. Either way the host says 250 only when this succeeded: a Maildir message
// is written into tmp/, flushed and renamed into unscanned/ (the folder flushed too),
// for every recipient before any is renamed, so a failure leaves no recipient with a
// copy; a relayed message counts as delivered when the next hop answered its data
// with 2xx. unscanned/ is a folder of the Maildir that IMAP servers do not show: the
// store host publishes the message into new/ once it is scanned and its action
// applied, so no reader ever sees mail the store has not scanned.
//
// Maildir of local@domain: <root>/<domain>/<local>/ (both lower case; folders made
// 0700 when missing), or its Maildir++ folder .Junk/ for a message whose spam level
// reached the virtual server's junk threshold (with tmp/, new/, cur/ and unscanned/,
// all made 0700 when missing). Files hold LF line ends, as Unix mail
// readers expect, and carry their size in the name (",S=").
//
// The relay speaks to the next hop with the envelope as received; the next hop must
// take every recipient, or the message is answered with its refusal (so the client
// bounces or retries it; no recipient is dropped silently).
//
// Thread-safety: the delivery shares only the flushes of the folders it moved files
// into (FolderFlusher); a RelayConnection belongs to one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol.h"

namespace smtphost {

// The folder of a Maildir where delivered mail waits for its scan.
inline constexpr char kUnscannedFolder[] = "unscanned";

struct TraceInfo {
    std::string helo;
    std::string clientAddress;
    std::string hostName;
    std::string queueId;
    bool esmtp = true;
    std::optional<uint32_t> spamLevel;
    std::chrono::system_clock::time_point when;
};

// The Received field the host puts in front of the message, with CR LF.
std::string ReceivedHeader(const TraceInfo& trace);

struct DeliveryResult {
    bool ok = false;
    std::string reply;  // complete reply text with CR LF
    std::string note;   // for the log
};

// Maildir folder of a recipient (without the trailing '/').
std::string MaildirOf(const std::string& root, const std::string& recipient, bool junk);

// Flushes of folders shared by the threads that moved entries into them: a caller
// returns once a flush of the folder that began after its call has ended, so
// concurrent deliveries into one Maildir pay one flush between them instead of one
// each. The result is that flush's. Thread-safety: any thread.
class FolderFlusher {
public:
    using SyncFn = std::function<bool(const std::string& folder)>;
    explicit FolderFlusher(SyncFn sync);
    FolderFlusher(const FolderFlusher&) = delete;
    FolderFlusher& operator=(const FolderFlusher&) = delete;
    bool Flush(const std::string& folder);

private:
    struct Folder {
        std::mutex lock;
        std::condition_variable done;
        bool running = false;
        std::uint64_t started = 0, finished = 0;
        bool lastOk = false;
        int lastErrno = 0;
        int users = 0;
    };
    SyncFn m_sync;
    std::mutex m_lock;
    std::map<std::string, std::shared_ptr<Folder>> m_folders;
};

// content: CR LF lines; written with LF. Duplicate recipients (any case) get one copy.
DeliveryResult DeliverToMaildirs(const std::string& root,
                                 const std::vector<std::string>& recipients, bool junk,
                                 const std::string& header, const std::string& content,
                                 const std::string& queueId, const std::string& hostName);

// One connection to the next hop, kept between messages while it stays usable.
class RelayConnection {
public:
    RelayConnection(std::string host, uint16_t port, std::string hostName,
                    std::chrono::seconds timeout);
    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    DeliveryResult Send(const Transaction& tx, const std::string& header,
                        const std::string& queueId);

private:
    bool Connect(std::string* why);
    void Close();
    bool Usable();
    bool WriteAll(const std::string& data);
    // Reads one reply; code 0 when the connection failed.
    int ReadReply(std::string* text, std::vector<std::string>* lines = nullptr);
    int Command(const std::string& line, std::string* text);
    DeliveryResult Attempt(const Transaction& tx, const std::string& header,
                           const std::string& queueId, bool* retry);

    std::string m_host;
    uint16_t m_port;
    std::string m_hostName;
    std::chrono::seconds m_timeout;
    int m_fd = -1;
    bool m_8bit = false;
    std::string m_in;
    std::chrono::steady_clock::time_point m_lastUse;
};

}  // namespace smtphost

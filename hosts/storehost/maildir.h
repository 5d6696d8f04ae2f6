// Maildir stores: reading a message file, rewriting it atomically, finding it again
// after a reader moved it from new/ to cur/, and watching a store's tree for arrivals.
//
// A store is a folder tree: one Maildir, or a root holding any number of mailboxes
// (<root>/<domain>/<local>/), each with its Maildir++ folders (".Junk/" and the like).
// Every Maildir folder has, beside tmp/, new/ and cur/, the folder unscanned/ that
// IMAP servers do not show (they list only new/ and cur/, and only dot-named
// subfolders): the SMTP host delivers there, and the store host publishes a message
// into new/ once it is scanned and its action applied.
//
// A rewritten message is written into tmp/, flushed, and renamed into place, so a
// reader sees the old text or the new one, never a mixture. IMAP servers keep the
// message's size in its file name (",S=<bytes>" and ",W=<bytes with CRLF>"); those
// fields are brought up to date with the new text, or a server would serve a cut or
// padded message.
//
// Thread-safety: the functions keep no state. A Watcher belongs to one thread apart
// from Stop, which any thread may call.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/result.h"

namespace storehost {

// The last part of a path: a message file's name.
std::string NameOf(const std::string& path);
// The unique part of a Maildir file name (before the first ',' or ':').
std::string UniqueOf(const std::string& fileName);
// The file name with its S= and W= fields set for a text of the given bytes (fields
// that the name does not carry are not added).
std::string WithSizes(const std::string& fileName, const std::string& text);

// The folder of unscanned arrivals in a Maildir folder.
inline constexpr char kUnscannedFolder[] = "unscanned";

// What a message path says of its place: the Maildir folder it belongs to (the parent
// of new/, cur/ or unscanned/), and whether it waits unpublished in unscanned/.
std::string MaildirFolderOf(const std::string& path);
bool IsUnscanned(const std::string& path);
// The mailbox a Maildir folder belongs to: the folder itself, or for a Maildir++
// folder (".Junk") its parent.
std::string MailboxOf(const std::string& folder);

// Reads a whole message file; false (errno set, EFBIG for a file larger than maxBytes)
// when it is missing, unreadable or too large. Only a regular file is opened, never
// through a symbolic link and without waiting on a FIFO or a device: anything else
// fails with ELOOP (a link), EISDIR (a folder) or ENODEV (a FIFO, socket or device),
// which NotAMessageFile tells from what is worth another try.
bool ReadMessageFile(const std::string& path, size_t maxBytes, std::string* text);
bool NotAMessageFile(int error);
// The same into a buffer of the caller's: `resize` makes it hold n bytes, keeping the
// first ones, and answers where they start. It is called last with the file's size.
// `modified`, when given, gets the file's modification time as the open file had it.
bool ReadMessageFile(const std::string& path, size_t maxBytes,
                     const std::function<char*(size_t n)>& resize, timespec* modified = nullptr);
// Finds the message with this unique name in new/ or cur/; empty when it is gone.
std::string LocateMessage(const std::string& maildir, const std::string& unique);
// The steps that move a message answer its new path, or the errno value of the step
// that failed.
using PathResult = platform::Result<std::string, int>;
// Replaces the message at `path` (in new/ or cur/ of `maildir`) by `text`. When any
// step fails the old file is untouched.
PathResult RewriteMessage(const std::string& maildir, const std::string& path,
                          const std::string& text);
// Moves a message out of the store into `folder` (made 0700 when missing).
PathResult QuarantineMessage(const std::string& path, const std::string& folder);
// Moves a scanned message from unscanned/ into new/ of its folder, under the same name.
PathResult PublishMessage(const std::string& path);
// The path a message of unscanned/ gets in new/.
std::string PublishedPath(const std::string& path);
// Every message file in new/ and cur/ of one Maildir folder, for a background scan.
std::vector<std::string> ListMessages(const std::string& maildir);

// Every Maildir folder of a store's tree (a folder with new/), at most kMaxTreeDepth
// below the root, leaving out `skip` (the quarantine folder) and what lies below
// tmp/, new/, cur/ and unscanned/.
inline constexpr int kMaxTreeDepth = 8;
std::vector<std::string> MaildirFolders(const std::string& root, const std::string& skip = {});
// The messages of a store's tree waiting to be scanned: everything in unscanned/,
// and with `withNew` what new/ holds too.
std::vector<std::string> PendingMessages(const std::string& root, const std::string& skip,
                                         bool withNew);

// Watches the trees of several stores with inotify and calls back with the full path
// of every file that arrives in a new/ or unscanned/ folder (renamed in, or written
// and closed there). Folders made later (a new mailbox, a new Maildir++ folder) are
// watched as they appear, and what they already hold when the watch is set is called
// back too.
class Watcher {
public:
    using Callback = std::function<void(size_t store, const std::string& path)>;
    Watcher();
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // `skip`: a folder of the tree not to watch (the store's quarantine).
    bool Add(size_t store, const std::string& root, const std::string& skip = {});
    // Delivers events until Stop; returns false when inotify fails.
    bool Run(const Callback& onArrival);
    void Stop();

private:
    struct Watch {
        size_t store;
        std::string path;
        int depth;
        bool arrivals;  // a new/ or unscanned/ folder
    };
    // Watches `dir` and the folders below it; with `report`, calls back for the
    // messages already in the arrival folders among them.
    bool AddTree(size_t store, const std::string& dir, int depth, const Callback* report);
    int m_inotify = -1;
    int m_wake = -1;
    std::vector<std::string> m_skip;  // by store
    std::map<int, Watch> m_watches;
};

}  // namespace storehost

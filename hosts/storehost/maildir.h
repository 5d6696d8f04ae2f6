// Maildir stores: reading a message file, rewriting it atomically, finding it again
// after a reader moved it from new/ to cur/, and watching new/ for arrivals.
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

#include <functional>
#include <string>
#include <vector>

namespace storehost {

// The last part of a path: a message file's name.
std::string NameOf(const std::string& path);
// The unique part of a Maildir file name (before the first ',' or ':').
std::string UniqueOf(const std::string& fileName);
// The file name with its S= and W= fields set for a text of the given bytes (fields
// that the name does not carry are not added).
std::string WithSizes(const std::string& fileName, const std::string& text);

// Reads a whole message file; false (errno set, EFBIG for a file larger than maxBytes)
// when it is missing, unreadable or too large.
bool ReadMessageFile(const std::string& path, size_t maxBytes, std::string* text);
// The same into a buffer of the caller's: `resize` makes it hold n bytes, keeping the
// first ones, and answers where they start. It is called last with the file's size.
bool ReadMessageFile(const std::string& path, size_t maxBytes,
                     const std::function<char*(size_t n)>& resize);
// Finds the message with this unique name in new/ or cur/; empty when it is gone.
std::string LocateMessage(const std::string& maildir, const std::string& unique);
// Replaces the message at `path` (in new/ or cur/ of `maildir`) by `text`; the new
// path is returned in newPath. False (errno kept) when any step fails; the old file
// is then untouched.
bool RewriteMessage(const std::string& maildir, const std::string& path, const std::string& text,
                    std::string* newPath);
// Moves a message out of the store into `folder` (made 0700 when missing).
bool QuarantineMessage(const std::string& path, const std::string& folder, std::string* newPath);
// Every message file in new/ and cur/, for a background scan.
std::vector<std::string> ListMessages(const std::string& maildir);

// Watches the new/ folders of several Maildirs with inotify and calls back with the
// full path of every file that arrives (renamed in, or written and closed there).
class Watcher {
public:
    using Callback = std::function<void(size_t store, const std::string& path)>;
    Watcher();
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    bool Add(size_t store, const std::string& maildir);
    // Delivers events until Stop; returns false when inotify fails.
    bool Run(const Callback& onArrival);
    void Stop();

private:
    int m_inotify = -1;
    int m_wake = -1;
    std::vector<std::pair<int, std::pair<size_t, std::string>>> m_watches;
};

}  // namespace storehost

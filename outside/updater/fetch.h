// The download of an update set from its source into a folder, as the program
// tvgupdfetch runs it in the account updates run under. Nothing downloaded is trusted
// here: the service checks signatures and digests afterwards (updateset.h); the
// signature of master.xml is checked here too only so that the files of a refused
// list are never downloaded.
//
// A source is an http://, https:// or ftp:// address (libcurl; HTTPS with the peer and
// its host name verified, redirects only to HTTP or HTTPS) or a folder (read as it
// is). The set of a kind lies in the source's folder "av/" or "as/".
//
// Thread-safety: one download per call, no shared state but libcurl's global set-up.
#pragma once

#include <string>

#include "setnames.h"

namespace updater {

struct FetchOptions {
    std::string source;        // an address or a host folder path
    long timeoutSeconds = 20;  // connection, and the longest stall of a transfer
    bool passiveFtp = true;
    std::string proxy;  // host:port; empty: no proxy (the environment's is ignored too)
    bool proxyAuth = false;
    std::string proxyUser, proxyPassword;
};

// True for a source that is an address rather than a folder.
bool IsNetworkSource(const std::string& source);

// Downloads master.xml (and zimset.xml for the anti-virus set) and every file the
// list names into the folder open as `dest` (existing and empty). False with a reason.
bool FetchSet(SetKind kind, const FetchOptions& options, int dest, std::string* why);

}  // namespace updater

// What of an installed machine root other users may read or write: every file and
// folder the system makes below the root gets the narrowest mode that works (0600 and
// 0700, or a group's bits where the installer gives administrators a group), so a walk
// after a run lists none. Endpoint sockets are open to connect by design (the peer's
// credentials decide) and links have no mode of their own; both are left out.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct OpenItems {
    std::string unexpected;  // "/relative/path 0644" lines, in path order
    std::string known;       // below one of the `known` prefixes: another area's, to fix
};

// Walks `root` (the root itself included) without following links. Items below one of
// the `known` prefixes (relative to the root, "/c/ProgramData/...") are listed apart.
inline OpenItems OpenToOthers(const std::string& root, const std::vector<std::string>& known = {}) {
    namespace fs = std::filesystem;
    std::vector<std::string> unexpected, others;
    auto look = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        if (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) return;
        if ((st.st_mode & (S_IROTH | S_IWOTH)) == 0) return;
        const std::string rel = p.string().substr(root.size());
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        bool isKnown = false;
        for (const auto& k : known) isKnown |= rel.rfind(k, 0) == 0;
        (isKnown ? others : unexpected).push_back(rel + " " + mode);
    };
    look(root);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        look(it->path());
    }
    OpenItems out;
    for (auto [lines, text] :
         {std::pair{&unexpected, &out.unexpected}, std::pair{&others, &out.known}}) {
        std::sort(lines->begin(), lines->end());
        for (const auto& l : *lines) *text += l + "\n";
    }
    return out;
}

}  // namespace e2e

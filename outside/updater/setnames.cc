// Names of update sets.
#include "setnames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace updater {
namespace {

// The strict size comparison keeps the subtraction from wrapping and demands at least one
// character before the tail, so ".map" alone does not end with ".map".
bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The value of attribute `attr` of the element whose text starts at `at` and ends at
// `end`, quoted with ' or ", without entity references (no usable name has any).
bool AttributeOf(std::string_view element, std::string_view attr, std::string* value) {
    std::size_t at = 0;
    while ((at = element.find(attr, at)) != std::string_view::npos) {
        // Whitespace must stand before the match, so asking for "Name" does not take the value of
        // "FileName"; testing at > 0 first keeps the look back inside the text.
        bool boundary = at > 0 && (element[at - 1] == ' ' || element[at - 1] == '\t' ||
                                   element[at - 1] == '\n' || element[at - 1] == '\r');
        std::size_t p = at + attr.size();
        while (p < element.size() && (element[p] == ' ' || element[p] == '\t')) ++p;
        if (boundary && p < element.size() && element[p] == '=') {
            ++p;
            while (p < element.size() && (element[p] == ' ' || element[p] == '\t')) ++p;
            if (p < element.size() && (element[p] == '"' || element[p] == '\'')) {
                std::size_t close = element.find(element[p], p + 1);
                if (close == std::string_view::npos) return false;
                *value = std::string(element.substr(p + 1, close - p - 1));
                return true;
            }
        }
        // p already lies past the rejected match, so each round moves forward and the loop ends.
        at = p;
    }
    return false;
}

}  // namespace

const char* SetFolderName(SetKind kind) {
    return kind == SetKind::AntiVirus ? "av" : "as";
}

bool UsableSetFileName(SetKind kind, std::string_view name) {
    if (name.empty() || name.size() > 255 || name[0] == '.') return false;
    // No slash or backslash passes, so a name cannot lead out of its folder; the explicit ASCII
    // ranges do not depend on the locale.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    if (name == kMasterFile || name == kRecordsFile) return false;
    if (kind == SetKind::ContentFiltering) return EndsWith(name, ".map");
    // What libclamav loads by itself from a file, by its extension.
    static const char* const kKinds[] = {".hdb", ".hsb", ".hdu",  ".hsu", ".mdb", ".msb", ".ndb",
                                         ".ndu", ".ldb", ".ldu",  ".fp",  ".sfp", ".db",  ".idb",
                                         ".cdb", ".ign", ".ign2", ".yar", ".yara"};
    for (const char* k : kKinds)
        if (EndsWith(name, k)) return true;
    return false;
}

std::vector<std::string> ListedNames(SetKind kind, std::string_view payload) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while ((at = payload.find("<File", at)) != std::string_view::npos &&
           names.size() < kMaxListedFiles) {
        std::size_t end = payload.find('>', at);
        if (end == std::string_view::npos) break;
        std::string name;
        // For <File Name="a.hdb"/> at is 0 and end is 19, so 14 characters from offset 5 are
        // searched; they begin with the space that AttributeOf needs before the name. Unusable or
        // repeated names are skipped without failing the list.
        if (AttributeOf(payload.substr(at + 5, end - at - 5), "Name", &name) &&
            UsableSetFileName(kind, name)) {
            bool seen = false;
            for (const auto& n : names) seen = seen || n == name;
            if (!seen) names.push_back(name);
        }
        at = end;
    }
    return names;
}

int OpenInFolder(int dir, const std::string& name) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
    // turns it away.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // The check is made on the open descriptor, so replacing the name in the folder afterwards
    // cannot change what was checked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after close, which may itself change errno.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool ReadAll(int dir, const std::string& name, std::size_t limit, std::string* out) {
    const int fd = OpenInFolder(dir, name);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Only end of file (n == 0) is success. With a limit of 10 and 8 bytes held, 2 more pass
        // but 3 fail, and out keeps the 8.
        if (n <= 0 || out->size() + std::size_t(n) > limit) {
            ok = n == 0;
            break;
        }
        out->append(buf, std::size_t(n));
    }
    ::close(fd);
    return ok;
}

}  // namespace updater

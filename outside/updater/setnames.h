// Names of update sets: the kinds, the information files, which file names a set may
// list, and how a set's file is opened and read by its plain name. Free of the platform layer, as
// the download program (tvgupdfetch), which runs in an account that may read nothing of the product
// but itself, uses them too.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

enum class SetKind { AntiVirus, ContentFiltering };

inline constexpr char kMasterFile[] = "master.xml";
inline constexpr char kRecordsFile[] = "zimset.xml";
inline constexpr std::size_t kMaxInfoFile = 1u << 20;
inline constexpr std::size_t kMaxSetFile = 512u << 20;
inline constexpr std::size_t kMaxListedFiles = 1000;

// The folder of a source that holds the set of this kind ("av" or "as").
const char* SetFolderName(SetKind kind);

// A plain file name the set of this kind may list: letters, digits, '.', '_' and '-',
// no leading '.', at most 255 characters, never one of the information files, and of
// a kind the consumer loads on its own (libclamav's signature formats; rspamd's maps).
bool UsableSetFileName(SetKind kind, std::string_view name);

// The names that the File elements of a master.xml payload carry, as far as they are
// usable (an unchecked read for the download: the service reads the checked list).
std::vector<std::string> ListedNames(SetKind kind, std::string_view payload);

// Opens a regular file of the folder `dir` by its plain name, never through a link;
// -1 with errno set otherwise.
int OpenInFolder(int dir, const std::string& name);

// Reads such a file whole into `out`; false when it cannot be opened or read, or holds
// more than `limit` bytes.
bool ReadAll(int dir, const std::string& name, std::size_t limit, std::string* out);

}  // namespace updater

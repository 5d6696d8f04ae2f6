// Names of update sets: the kinds, the information files and which file names a set
// may list. Free of the platform layer, as the download program (tvgupdfetch), which
// runs in an account that may read nothing of the product but itself, uses them too.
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

}  // namespace updater

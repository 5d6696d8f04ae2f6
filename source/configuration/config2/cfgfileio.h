// Whole-file reads and crash-safe whole-file replacement for the configuration file,
// on the platform's file calls. This file is the one place where the manager touches
// files.
//
// Paths are the system's own (drive letters, `\` or `/`), mapped below the machine
// root by the platform; a relative path is taken against the platform's current
// directory.
//
// Thread-safety: every function may be called from any thread; two writers of one file
// must be serialised by their caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/hresult.h"

namespace Config::fileio {

// The full platform form of a path; nullopt when the path cannot be mapped (empty,
// embedded NUL, a bad UNC name).
std::optional<std::u16string> FullPath(std::u16string_view path);

// The host path behind a platform path (for tools and tests); empty when unmappable.
std::string HostPath(std::u16string_view path);

// S_OK with the bytes; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND)
// when there is no such file; another failure when it cannot be read.
HRESULT ReadWholeFile(std::u16string_view path, std::string& bytes);

// Replaces the file with the bytes so that a crash at any moment leaves either the old
// file or the new one: a temporary file in the same folder is written, flushed to disk
// and renamed over the target, and the folder is flushed too. Missing folders on the
// way are created. The file keeps the mode and owner of the one it replaces; a new
// file is readable by this account only.
HRESULT ReplaceFileAtomically(std::u16string_view path, std::string_view bytes);

// Deletes the temporary files that a writer killed during a replace left beside the
// file; returns how many.
int RemoveLeftovers(std::u16string_view path);

}  // namespace Config::fileio

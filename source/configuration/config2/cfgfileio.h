// Whole-file reads and crash-safe whole-file replacement for the configuration file.
//
// The platform's file layer is the intended home of these two operations; this file is
// the one place where the manager touches files, so that moving onto that layer changes
// nothing else.
//
// Thread-safety: every function may be called from any thread; two writers of one file
// must be serialised by their caller.
#pragma once

#include <string>
#include <string_view>

#include "platform/hresult.h"

namespace Config::fileio {

// Host path of a configuration path as the system names it: "C:\x\y" lies below the
// machine root's drive folder, `\` and `/` both separate, a bare name is relative to the
// process's working directory. Empty when the path cannot be mapped.
std::string HostPath(std::u16string_view path);

// S_OK with the bytes; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND)
// when there is no such file; another failure when it cannot be read.
HRESULT ReadWholeFile(const std::string& hostPath, std::string& bytes);

// Replaces the file with the bytes so that a crash at any moment leaves either the old
// file or the new one: a temporary file in the same folder is written, flushed to disk
// and renamed over the target, and the folder is flushed too.
HRESULT ReplaceFileAtomically(const std::string& hostPath, std::string_view bytes);

}  // namespace Config::fileio

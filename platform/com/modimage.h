// Internal to the com area: the loaded-module table, host paths of the system's
// path texts, and the resource blobs of a module (in memory or read from a file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/types.h"

namespace platform::modimage {

// One ".tvgres" section: a run of blobs. Pointers stay valid while the module
// stays loaded (data modules: while their handle is open).
struct Section {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// The resource section of a module (null: the program). Empty when it has none.
Section ResourcesOf(HMODULE module);

// Reads a file's resource section. nullopt with the last error set when the file
// cannot be read (ERROR_FILE_NOT_FOUND, ...) or is no image of this platform
// (ERROR_BAD_FORMAT); an empty vector when the image has no resources.
std::optional<std::vector<unsigned char>> ReadResourcesFromFile(const std::string& hostPath);

// Host path for a path text the system gives: the platform form, or a host path
// that exists.
std::string HostPathOf(std::u16string_view path);

// Called by FreeLibrary when a module goes away, so cached views are dropped.
void ForgetModule(HMODULE module);

}  // namespace platform::modimage

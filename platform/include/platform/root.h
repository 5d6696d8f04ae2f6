// The machine root: the one folder below which every piece of machine state lives
// (registry database, mapped drives, event log, shared-memory name prefix, sockets).
// Named by the environment variable TVG_ROOT; when unset, /var/lib/tvg4e.
#pragma once

#include <string>

namespace platform {
// Absolute path without a trailing slash. Read from the environment at each call, so
// a test that points TVG_ROOT elsewhere takes effect at once. Creates the folder
// (mode 0755) when missing.
std::string MachineRoot();
// A short stable token derived from the machine root, used to prefix names of
// process-shared objects (POSIX shared memory, abstract sockets) so that two roots
// on one host never see each other's objects.
std::string MachineToken();
}  // namespace platform

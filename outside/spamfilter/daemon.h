// The rspamd daemon of the machine root as the anti-spam libraries find it: its
// folder, its main process (from its pid file, checked to be rspamd) and its workers.
//
// Thread-safety: no shared state.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace spamdaemon {

// <machine root>/rspamd, the work folder TVGRspamd runs the daemon in.
std::string Folder();
// The main process, or 0 when the pid file names no running rspamd.
pid_t MainProcess();
// The main process's children (its workers), in no order.
std::vector<pid_t> Workers(pid_t main);
// Clock ticks since boot, now and at a process's start (0 when unknown), as the kernel
// counts them in /proc/<pid>/stat: a worker still being forked when the daemon was
// signalled is not one the signal made.
unsigned long long BootTicksNow();
unsigned long long StartTicks(pid_t pid);

}  // namespace spamdaemon

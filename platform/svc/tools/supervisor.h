// The supervisor behind `tvgsc run` and `tvgsc run-all`: runs a set of services of
// the machine root in the foreground, as the parent of their processes, until
// SIGINT, SIGTERM or SIGHUP.
//
// - Order: a service starts once every service it depends on runs, and is stopped
//   before any of them (dependents first). Dependencies are started with the
//   services that need them; one outside the database (other than the platform's
//   own RPCSS) or a cycle refuses the whole run.
// - Crashes: a process that ends without a stop request (for a dispatcher service:
//   without reporting a clean STOPPED) is a failure. It is written to the event log
//   (source "Service Control Manager", 7031 when a restart follows, 7034 when not;
//   texts: the service's name, how the process ended, the failure count and the
//   restart delay in ms) and the service's failure actions decide: the n-th failure
//   takes the n-th action, the last one repeating; running for the reset period
//   sets the count back to zero. A service waiting for one that failed for good (or
//   was stopped) is not started: 7001 (its name, the other's name).
// - Parenthood: the supervisor is a child subreaper, so a service started by anyone
//   below it (an activation's `tvgsc start`) and every process a service leaves
//   behind become its children: exit statuses are known and nothing escapes. A
//   service started elsewhere is adopted and watched through its recorded status.
// - Stop: each service gets its stop control (SIGTERM for a plain program) and its
//   stop time-out; then its process group is killed. Last, what is left of the
//   processes below the supervisor is ended (SIGTERM, 5 s, SIGKILL).
// - One per root: a lock in <root>/svc; a second supervisor says so and changes
//   nothing.
//
// Single-threaded: signals are taken with sigtimedwait between polls.
#pragma once

#include <string>
#include <vector>

namespace tvgsc {

// The exit code of a run refused because a supervisor already runs for the root.
inline constexpr int kAlreadyRunning = 3;

// Blocks the signals the supervisor waits for; call first thing in main, before
// any thread exists, so none of them reaches a thread that would die of it.
void BlockStopSignals();

// Runs the named services with their dependencies, or every automatic service of
// the root when `names` is empty. Returns the program's exit code: 0 after a stop
// by signal, kAlreadyRunning, 2 when the set cannot be run, else (every service
// ended by itself) the low byte of the last one's Win32 exit code.
int Supervise(const std::vector<std::u16string>& names);

}  // namespace tvgsc

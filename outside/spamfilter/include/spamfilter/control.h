// What a control program (basereload) calls of the two anti-spam libraries, linked
// against them: the anti-spam service is the rspamd daemon that TVGRspamd runs
// (rspamd/tvg-rspamd.sh) in the machine root's folder "rspamd", whose pid file
// (run/rspamd.pid) and log (log/rspamd.log) the libraries find there.
//
// In a process that has not initialised the filter's engine (ExchASFilter_EngineInit),
// the status query and the reinit speak of that daemon: the query reports whether it
// runs, the reinit has it reload its rules and maps (SIGHUP: it reads its
// configuration again and replaces its workers) and returns once a new worker runs.
// In a process whose engine is initialised (the anti-spam engine bridge) both keep
// their meaning for the filter (spamapi.h).
//
// Thread-safety: any thread; the reinit waits up to kSpamReloadWaitMs.
#pragma once

#include "platform/types.h"
#include "spamfilter/spamapi.h"

// The daemon's states the status query writes in a process without an engine.
inline constexpr int kSpamServiceNotRunning = 1;  // no daemon (no pid file, or it is gone)
inline constexpr int kSpamServiceStarting = 2;    // the daemon runs, no worker yet
inline constexpr int kSpamServiceRunning = 3;     // the daemon and its workers run

// The longest wait of the reinit for the reloaded daemon's new worker.
inline constexpr unsigned kSpamReloadWaitMs = 60000;

// The reinit's failures in a process without an engine.
inline constexpr HRESULT kSpamServiceNotActive = HRESULT_FROM_WIN32(1062);  // not running
inline constexpr HRESULT kSpamReloadTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

// exchange_tvgif
TVG_SPAM_EXPORT int ExchASIf_Init();
TVG_SPAM_EXPORT int ExchASIf_Release();
// One line to the anti-spam service's log (the daemon's log file, as the daemon writes
// its own lines; the system log, facility mail, when that file cannot be written).
// Control characters become spaces. Nothing is returned.
TVG_SPAM_EXPORT void ExchASIf_DoSyslog(int level, const WCHAR* message);

// spamfilter. `count` (when not null) receives the number of the daemon's workers
// (the filter's own state: 0).
TVG_SPAM_EXPORT int ExchASFilter_EngineQueryStatus(int* status, void* count);
TVG_SPAM_EXPORT int ExchASFilter_EngineReinit();

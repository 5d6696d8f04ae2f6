// basereload's work: ask the anti-spam libraries for the anti-spam service's state,
// have the service reload its bases when it is in the one reloadable state, and log
// every step to the anti-spam service's log through the libraries.
//
// Thread-safety: one thread.
#pragma once

#include <string>

#include "platform/hresult.h"
#include "platform/types.h"

namespace basereload {

// The five functions of the anti-spam libraries the reload calls.
struct SpamApi {
    int (*init)();
    int (*queryStatus)(int* status, void* count);
    int (*reinit)();
    int (*release)();
    void (*doSyslog)(int level, const WCHAR* message);
};

// What happened, for the exit code; hr is what the reload routine returns.
enum class Outcome {
    Reloaded,       // the reinit succeeded
    NotRunning,     // status 1
    BadArguments,   // wrong command line
    InvalidStatus,  // a status above 5
    NotReloadable,  // status 0, 2, 4 or 5
    InitFailed,     // ExchASIf_Init failed
    QueryFailed,    // the status query failed
    ReloadFailed,   // the reinit failed
};

struct Result {
    HRESULT hr;
    Outcome outcome;
};

Result ReloadSpamBases(const SpamApi& api);

// The exit code of an outcome (8 bits; the table of basereload --help).
int ExitCode(Outcome outcome);

// A message formatted printf-style into a zero-filled buffer of 4096 wide characters
// (at most 4095 of them) and handed to the log with its level.
void SpamSyslog(const SpamApi& api, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace basereload

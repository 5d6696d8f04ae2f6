/*
 * Makes one reload attempt in a fixed order: initialise the libraries, query the service's state,
 * and call reinit only when that state is 3. Each ending is returned as an HRESULT paired with an
 * Outcome, and ExitCode turns the Outcome into the process's exit code. The library functions come
 * in through the SpamApi table, so the calls here go through its pointers.
 */
#include "reload.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/text.h"

namespace basereload {
namespace {

constexpr int kLogCritical = 2;
constexpr int kLogError = 3;
constexpr int kLogInfo = 6;

constexpr std::size_t kMessageChars = 4096;

}  // namespace

void SpamSyslog(const SpamApi& api, int level, const char* format, ...) {
    // The format and its arguments are the tool's own ASCII texts and numbers.
    char narrow[kMessageChars] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(narrow, sizeof narrow, format, args);
    va_end(args);
    WCHAR message[kMessageChars] = {};
    const std::u16string wide = platform::ToUtf16(narrow);
    // Copying at most 4095 characters leaves the last element of the zero-filled buffer untouched,
    // so the message stays terminated however long the text is.
    std::memcpy(message, wide.data(), std::min(wide.size(), kMessageChars - 1) * sizeof(WCHAR));
    api.doSyslog(level, message);
}

Result ReloadSpamBases(const SpamApi& api) {
    HRESULT hr = api.init();
    if (FAILED(hr)) return {hr, Outcome::InitFailed};
    int status = 0;
    DWORD count = 0;
    hr = api.queryStatus(&status, &count);
    if (FAILED(hr)) {
        SpamSyslog(api, kLogError, "BASERELOAD: service query failed %d", int(hr));
        return {hr, Outcome::QueryFailed};
    }
    SpamSyslog(api, kLogInfo, "BASERELOAD: service query results: status %d, count: %d", status,
               int(count));
    // The cast lets one comparison reject both ends: a status of -1 becomes 4294967295, which is
    // above 5.
    if (DWORD(status) > 5) return {E_INVALIDARG, Outcome::InvalidStatus};
    if (status == 1) {
        SpamSyslog(api, kLogInfo, "BASERELOAD: service is not running");
        // An HRESULT of 1 counts as success for FAILED, so a caller must look at the outcome to
        // tell this ending from a reload.
        return {1, Outcome::NotRunning};
    }
    if (status == 3) {
        hr = api.reinit();
        if (FAILED(hr))
            SpamSyslog(api, kLogCritical, "BASERELOAD: failed to reload service %d", int(hr));
        else
            SpamSyslog(api, kLogInfo, "BASERELOAD: service reloaded %d", int(hr));
        api.release();
        // hr is still the result of reinit; what release returns is dropped and cannot change the
        // outcome.
        return {hr, FAILED(hr) ? Outcome::ReloadFailed : Outcome::Reloaded};
    }
    SpamSyslog(api, kLogCritical, "BASERELOAD: service is not in a reloadable state: status %d",
               status);
    return {E_FAIL, Outcome::NotReloadable};
}

int ExitCode(Outcome outcome) {
    switch (outcome) {
        case Outcome::Reloaded:
            return 0;
        case Outcome::NotRunning:
            return 1;
        case Outcome::BadArguments:
            return 2;
        case Outcome::NotReloadable:
            return 3;
        case Outcome::InvalidStatus:
            return 4;
        case Outcome::InitFailed:
            return 5;
        case Outcome::QueryFailed:
            return 6;
        case Outcome::ReloadFailed:
            return 7;
    }
    return 7;
}

}  // namespace basereload

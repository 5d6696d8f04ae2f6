// Event reporting of the configuration manager: an observer for tests, then the log
// library through the shared event-report helpers (wired in cfgevents_log.cc).
#include "configuration/config2/cfgevents.h"

#include <mutex>

namespace Config {
namespace {
std::mutex g_observerMutex;
CfgEventObserver g_observer;
}  // namespace

void ReportToLog(DWORD id, const std::vector<CfgEventArg>& args) noexcept;

void ReportConfigEvent(DWORD id, std::vector<CfgEventArg> args) {
    try {
        CfgEventObserver observer;
        {
            std::lock_guard<std::mutex> g(g_observerMutex);
            observer = g_observer;
        }
        if (observer) observer(id, args);
    } catch (...) {
        // Reporting never fails towards the caller.
    }
    ReportToLog(id, args);
}

void SetCfgEventObserverForTesting(CfgEventObserver observer) {
    std::lock_guard<std::mutex> g(g_observerMutex);
    g_observer = std::move(observer);
}

}  // namespace Config

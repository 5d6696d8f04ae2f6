// Time for the configuration manager: FILETIME arithmetic, the time stamp text of the
// configuration file, and the clock the manager's delays run on. The clock is an
// interface so that tests can move time forward instead of waiting for it.
//
// Thread-safety: the free functions are pure. Clock objects are safe to use from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace Config {

// 10 seconds in 100-ns units: how long committed data and changed settings wait.
inline constexpr LONGLONG kFlushDelay = 100'000'000;
// 36,500 days in 100-ns units: the due time of a timer that has nothing to do.
inline constexpr LONGLONG kNever = 31'536'000'000'000'000;

inline ULONGLONG FileTimeToTicks(const FILETIME& ft) {
    return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME TicksToFileTime(ULONGLONG t) {
    return FILETIME{DWORD(t & 0xFFFFFFFFu), DWORD(t >> 32)};
}

// UTC calendar conversion with the platform's rules: years 1601..30827, FILETIMEs below
// 2^63. Both answer nullopt where the platform's conversion fails.
std::optional<SYSTEMTIME> TicksToSystemTime(ULONGLONG ticks);
std::optional<ULONGLONG> SystemTimeToTicks(const SYSTEMTIME& st);

// "dd/MM/yyyy hh:mm:ss:mmm:tttt" (UTC, last field the 100-ns ticks within the
// millisecond); empty when the value cannot be converted.
std::u16string FormatCfgTimestamp(const FILETIME& ft);
// Accepts 3, 5, 6, 7 or 8 numbers of "d/M/y h:m:s:ms:ticks"; anything else, or an
// impossible date, gives nullopt.
std::optional<FILETIME> ParseCfgTimestamp(std::u16string_view text);

// Where a clock parks a thread that waits for a deadline of that clock.
struct CfgWaiter {
    std::mutex mutex;
    std::condition_variable cv;
};

class CfgClock {
public:
    virtual ~CfgClock() = default;
    // The current time as FILETIME ticks (UTC).
    virtual ULONGLONG Now() = 0;
    // Called with waiter.mutex held by `lock`: blocks until the waiter is notified or
    // `ticks` of this clock have passed (spurious returns allowed; callers re-check).
    virtual void Wait(CfgWaiter& waiter, std::unique_lock<std::mutex>& lock, ULONGLONG ticks) = 0;
    // A waiter that Wait will be called with; a clock that jumps wakes its waiters.
    virtual void Attach(const std::shared_ptr<CfgWaiter>& waiter) {}
    virtual void Detach(const std::shared_ptr<CfgWaiter>& waiter) {}
};

// The system clock; the default of every manager.
std::shared_ptr<CfgClock> SystemCfgClock();

// A clock that stands still until told to move; for tests and benchmarks.
class ManualCfgClock : public CfgClock {
public:
    explicit ManualCfgClock(ULONGLONG start);
    ULONGLONG Now() override;
    void Wait(CfgWaiter& waiter, std::unique_lock<std::mutex>& lock, ULONGLONG ticks) override;
    void Attach(const std::shared_ptr<CfgWaiter>& waiter) override;
    void Detach(const std::shared_ptr<CfgWaiter>& waiter) override;
    // Moves the time forward and wakes every attached waiter.
    void Advance(ULONGLONG ticks);

private:
    std::mutex m_mutex;
    ULONGLONG m_now;
    std::vector<std::shared_ptr<CfgWaiter>> m_waiters;
};

}  // namespace Config

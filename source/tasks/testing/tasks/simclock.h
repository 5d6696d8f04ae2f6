// A simulated clock for tests of the task manager and its clients: "now" is the
// platform's manual clock (installed for the clock's lifetime, so schedules that
// read GetLocalTime see the same time), and the task thread's timer is an event
// that fires when the test moves the clock to or past its due time. A test runs
// weeks of schedules by repeatedly taking the next due time and advancing to it.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "platform/sync.h"
#include "platform/wintime.h"
#include "tasks/tasker.h"

namespace tasks::testing {

class SimClock final : public TaskClock {
public:
    explicit SimClock(const SYSTEMTIME& local) {
        m_previous = platform::SetClockForTesting(&m_clock);
        SetLocal(local);
    }
    ~SimClock() { platform::SetClockForTesting(m_previous); }
    SimClock(const SimClock&) = delete;
    SimClock& operator=(const SimClock&) = delete;

    bool LocalNow(ULONGLONG* ticks) override {
        ++m_reads;
        SYSTEMTIME st;
        GetLocalTime(&st);
        FILETIME ft;
        if (!SystemTimeToFileTime(&st, &ft)) return false;
        *ticks = platform::FileTimeToTicks(ft);
        return true;
    }
    HANDLE CreateTimer() override {
        HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        std::lock_guard lock(m_mu);
        if (h) m_timers[h] = std::nullopt;
        return h;
    }
    bool ArmTimer(HANDLE timer, ULONGLONG due, ULONGLONG now) override {
        ULONGLONG utc = m_clock.NowTicks();
        if (now < due) {
            FILETIME local = platform::TicksToFileTime(due), u;
            if (!LocalFileTimeToFileTime(&local, &u)) return false;
            utc = platform::FileTimeToTicks(u);
        }
        {
            std::lock_guard lock(m_mu);
            auto it = m_timers.find(timer);
            if (it == m_timers.end()) return false;
            it->second = utc;
            ++m_arms;
        }
        m_cv.notify_all();
        Fire();
        return true;
    }
    void CloseTimer(HANDLE timer) override {
        {
            std::lock_guard lock(m_mu);
            m_timers.erase(timer);
        }
        CloseHandle(timer);
    }

    // Sets "now" to a local time (converted with the zone's offset at that time).
    void SetLocal(const SYSTEMTIME& local) {
        FILETIME lf, uf;
        SystemTimeToFileTime(&local, &lf);
        LocalFileTimeToFileTime(&lf, &uf);
        AdvanceTo(platform::FileTimeToTicks(uf));
    }
    // Moves "now" (UTC ticks) and fires every timer that is due by then.
    void AdvanceTo(ULONGLONG utc) {
        m_clock.Set(utc);
        Fire();
    }
    ULONGLONG NowUtc() { return m_clock.NowTicks(); }

    // Waits until a timer is armed for a time later than now; its due time (UTC).
    std::optional<ULONGLONG> WaitNextDue(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mu);
        std::optional<ULONGLONG> found;
        m_cv.wait_for(lock, limit, [&] {
            found = EarliestLocked();
            return found && *found > m_clock.NowTicks();
        });
        if (found && *found <= m_clock.NowTicks()) found.reset();
        return found;
    }
    // Number of times the clock was read through this object (the task thread reads
    // it each time it is about to wait).
    unsigned long Reads() const { return m_reads.load(); }
    // Number of times a timer was armed.
    unsigned long Arms() {
        std::lock_guard lock(m_mu);
        return m_arms;
    }

private:
    std::optional<ULONGLONG> EarliestLocked() {
        std::optional<ULONGLONG> best;
        for (auto& [h, due] : m_timers)
            if (due && (!best || *due < *best)) best = due;
        return best;
    }
    void Fire() {
        std::lock_guard lock(m_mu);
        ULONGLONG now = m_clock.NowTicks();
        for (auto& [h, due] : m_timers) {
            if (due && *due <= now) {
                due.reset();
                SetEvent(h);
            }
        }
    }

    platform::ManualClock m_clock;
    platform::Clock* m_previous = nullptr;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::map<HANDLE, std::optional<ULONGLONG>> m_timers;
    unsigned long m_arms = 0;
    std::atomic<unsigned long> m_reads{0};
};

}  // namespace tasks::testing

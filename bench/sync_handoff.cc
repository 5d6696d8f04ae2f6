// Event hand-off between two threads: one ping-pong round trip per iteration
// (signal the peer's auto-reset event, wait for ours).
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/sync.h"

static void BM_EventPingPong(benchmark::State& state) {
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::jthread peer([&] {
        // Quit comes first because the wait reports the lowest signalled index; ping yields
        // WAIT_OBJECT_0 + 1, and any other result, a failed wait included, ends the loop.
        HANDLE set[2] = {quit, ping};
        while (WaitForMultipleObjects(2, set, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) SetEvent(pong);
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    SetEvent(quit);
    // The peer waits on these handles, so it must end before they are closed; the jthread
    // destructor would join too late.
    peer.join();
    state.SetItemsProcessed(state.iterations());
    CloseHandle(ping);
    CloseHandle(pong);
    CloseHandle(quit);
}
// Wall time counts the stretches blocked on pong, which CPU time leaves out.
BENCHMARK(BM_EventPingPong)->UseRealTime();

static void BM_UncontendedSetWait(benchmark::State& state) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (auto _ : state) {
        SetEvent(e);
        // The event is already set, so this returns at once and resets it for the next iteration.
        WaitForSingleObject(e, INFINITE);
    }
    CloseHandle(e);
}
BENCHMARK(BM_UncontendedSetWait);

static void BM_CriticalSection(benchmark::State& state) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    for (auto _ : state) {
        // No other thread uses cs, so entering never waits.
        EnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    }
    DeleteCriticalSection(&cs);
}
BENCHMARK(BM_CriticalSection);

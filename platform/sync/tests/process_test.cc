// Child processes, and named events and mutexes shared between two processes.
// The second process is this test program run again with a filter that selects
// SyncChild.Main and an environment variable that says which part to play.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "testing/temp_root.h"

namespace {

// Bound in milliseconds on waits that should succeed, so a lost wake-up fails a test instead of
// hanging it. Checks that something is not signalled use a timeout of 0 instead.
constexpr DWORD kGuardMs = 30000;
// Both processes must use the same names to meet. Several tests reuse them in turn, so each closes
// its handles before it ends; a leftover object would break the check that the first create finds
// the name free.
const char16_t* kEvent = u"Global\\tvg-sync-test-event";
const char16_t* kReply = u"Local\\tvg-sync-test-reply";
const char16_t* kMutex = u"Global\\tvg-sync-test-mutex";

// A process that has exited but has not been reaped keeps its entry under /proc, so this is true
// only once it has been reaped as well. Any failure of stat counts as gone.
bool ProcessGone(DWORD pid) {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

// Returns a process handle that the caller must close. The root travels under a name of its own,
// and the child copies it into TVG_ROOT before it opens any object.
HANDLE StartChild(const std::string& mode, DWORD* pid) {
    platform::SpawnOptions opt;
    opt.environment = {{"TVG_SYNC_CHILD", mode}, {"TVG_SYNC_ROOT", platform::testing::TestRoot()}};
    return platform::SpawnProcess(platform::testing::BinDir() + "/platform_sync_tests",
                                  {"--gtest_filter=SyncChild.Main"}, pid, opt);
}

// The child's part. Skipped in a normal run.
TEST(SyncChild, Main) {
    const char* mode = std::getenv("TVG_SYNC_CHILD");
    if (!mode) GTEST_SKIP() << "only run as a child";
    // Share the parent's machine root, hence its object names.
    setenv("TVG_ROOT", std::getenv("TVG_SYNC_ROOT"), 1);
    std::string m = mode;
    if (m == "event") {
        HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, kEvent);
        ASSERT_NE(e, nullptr);
        HANDLE reply = CreateEventW(nullptr, TRUE, FALSE, kReply);
        ASSERT_NE(reply, nullptr);
        // Shows that the child reached the parent's object and did not create a second one.
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutex);
        ASSERT_NE(mutex, nullptr);
        // Parent holds the mutex until it has set the event.
        ASSERT_EQ(WaitForSingleObject(mutex, kGuardMs), WAIT_OBJECT_0);
        // A timeout of 0 is enough: the parent sets the event before it releases the mutex, so
        // owning the mutex means the event is already set.
        ASSERT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        ReleaseMutex(mutex);
        SetEvent(reply);
        CloseHandle(mutex);
        CloseHandle(reply);
        CloseHandle(e);
    } else if (m == "own-mutex") {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutex);
        ASSERT_EQ(WaitForSingleObject(mutex, kGuardMs), WAIT_OBJECT_0);
        HANDLE owned = OpenEventW(EVENT_MODIFY_STATE, FALSE, kEvent);
        SetEvent(owned);
        Sleep(INFINITE);  // until the parent kills us
    } else if (m == "close-mutex") {
        // Ends normally, owning the mutex, with no handle to it left open.
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kMutex);
        ASSERT_NE(mutex, nullptr);
        ASSERT_EQ(WaitForSingleObject(mutex, kGuardMs), WAIT_OBJECT_0);
        // Closing the handle does not release the mutex. This thread still owns it when the
        // process ends, which is what the parent checks.
        ASSERT_TRUE(CloseHandle(mutex));
    }
}

TEST(NamedObjects, EventAndMutexSharedByTwoProcesses) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, kEvent);
    ASSERT_NE(e, nullptr);
    // The name must be new here. ERROR_ALREADY_EXISTS would mean that an object from elsewhere is
    // still alive.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE reply = CreateEventW(nullptr, TRUE, FALSE, kReply);
    // Owned from creation, before the child starts, so the child has to block on it.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kMutex);
    ASSERT_NE(mutex, nullptr);
    DWORD pid = 0;
    HANDLE child = StartChild("event", &pid);
    ASSERT_NE(child, nullptr);
    // Set first, release second. In the other order the child could take the mutex and find the
    // event not yet set.
    SetEvent(e);
    ReleaseMutex(mutex);
    // The reply and the child's end, waited for together with a local object.
    HANDLE set[2] = {child, reply};
    DWORD r = WaitForMultipleObjects(2, set, FALSE, kGuardMs);
    // Either index is right. The lowest signalled one wins, so a child that has already ended
    // gives 0, and one still running after its reply gives 1.
    EXPECT_TRUE(r == WAIT_OBJECT_0 + 1 || r == WAIT_OBJECT_0) << r;
    ASSERT_EQ(WaitForSingleObject(child, kGuardMs), WAIT_OBJECT_0);
    // A value the child does not return, so a call that left it unwritten would be noticed. A
    // failed check in the child makes its exit code non-zero.
    DWORD code = 1234;
    EXPECT_TRUE(GetExitCodeProcess(child, &code));
    EXPECT_EQ(code, 0u);
    // The reply is a manual-reset event, so it is still set even if the wait above returned for
    // it.
    EXPECT_EQ(WaitForSingleObject(reply, 0), WAIT_OBJECT_0);
    CloseHandle(child);
    CloseHandle(mutex);
    CloseHandle(reply);
    CloseHandle(e);
    // The last close removed the objects.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, kEvent), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(NamedObjects, KilledOwnerAbandonsMutex) {
    HANDLE owned = CreateEventW(nullptr, FALSE, FALSE, kEvent);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutex);
    DWORD pid = 0;
    HANDLE child = StartChild("own-mutex", &pid);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(WaitForSingleObject(owned, kGuardMs), WAIT_OBJECT_0);
    // The child has reported ownership, so the mutex must be busy. This also proves that the later
    // wait succeeds because of the kill.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(TerminateProcess(child, 9));
    ASSERT_EQ(WaitForSingleObject(child, kGuardMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, kGuardMs), WAIT_ABANDONED);
    // An abandoned wait still grants ownership, so it needs a release. The next wait then returns
    // plain WAIT_OBJECT_0, as abandonment is reported once.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(child);
    CloseHandle(mutex);
    CloseHandle(owned);
}

TEST(NamedObjects, OwnerProcessThatClosedItsHandleAbandonsMutex) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutex);
    ASSERT_NE(mutex, nullptr);
    DWORD pid = 0;
    HANDLE child = StartChild("close-mutex", &pid);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(WaitForSingleObject(child, kGuardMs), WAIT_OBJECT_0);
    DWORD code = 1234;
    EXPECT_TRUE(GetExitCodeProcess(child, &code));
    // Zero shows that the child really took the mutex and closed its handle; otherwise the
    // abandonment below would prove nothing.
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(WaitForSingleObject(mutex, kGuardMs), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(child);
    CloseHandle(mutex);
}

// A thread of this process owns the mutex through its own handle and ends.
TEST(NamedObjects, OwnerThreadEndingAbandonsMutexWhateverBecameOfItsHandle) {
    const char16_t* name = u"Local\\tvg-sync-thread-owner";
    struct Case {
        const char* what;
        bool closeBeforeEnd;   // the thread closes its handle before it ends
        bool releaseViaOther;  // it releases through another handle to the same mutex
        DWORD expected;        // what the next waiter sees
    };
    const Case cases[] = {
        {"closed, then ended owning it", true, false, WAIT_ABANDONED},
        {"ended owning it, handle still open", false, false, WAIT_ABANDONED},
        {"released through another handle, then closed", true, true, WAIT_OBJECT_0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE mine = CreateMutexW(nullptr, FALSE, name);
        ASSERT_NE(mine, nullptr);
        HANDLE theirs = nullptr;
        // The temporary thread is joined at once, so it has ended before the checks below and
        // `theirs` can be read without a lock. A failed ASSERT inside leaves only the lambda, not
        // the test.
        std::jthread([&] {
            theirs = CreateMutexW(nullptr, FALSE, name);
            ASSERT_NE(theirs, nullptr);
            EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
            ASSERT_EQ(WaitForSingleObject(theirs, 0), WAIT_OBJECT_0);
            if (c.releaseViaOther) {
                // Ownership belongs to the thread, not to the handle it waited on, so releasing
                // through `mine` works and leaves nothing to abandon.
                EXPECT_TRUE(ReleaseMutex(mine));
            }
            if (c.closeBeforeEnd) {
                EXPECT_TRUE(CloseHandle(theirs));
                // Tells the main thread that this handle is closed. In the second case it stays
                // set and is closed below, or the object would outlive the loop pass.
                theirs = nullptr;
            }
        }).join();
        EXPECT_EQ(WaitForSingleObject(mine, kGuardMs), c.expected);
        EXPECT_TRUE(ReleaseMutex(mine));
        if (theirs) CloseHandle(theirs);
        CloseHandle(mine);
        // Nothing keeps the object alive once every handle is closed.
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
}

TEST(NamedObjects, NamesKindsAndPrefixes) {
    HANDLE e = CreateEventW(nullptr, FALSE, TRUE, u"Global\\tvg-kind");
    ASSERT_NE(e, nullptr);
    // "Local\" and "Global\" name the same object.
    HANDLE same = CreateEventW(nullptr, FALSE, FALSE, u"Local\\tvg-kind");
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(same, 0), WAIT_OBJECT_0);  // initial state of the first
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);      // auto-reset, consumed
    // Events and mutexes share one set of names, and a name without a prefix belongs to it too, so
    // a mutex cannot take the name of a live event.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"tvg-kind"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"tvg-none"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Set-then-reset of a named manual event releases a thread already waiting
    // (here in a set with a local object, which lets us see that it waits).
    HANDLE m = CreateEventW(nullptr, TRUE, FALSE, u"{9863BA5E-351E-4ef1-905A-03D69829431A}");
    HANDLE local = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE pair[2] = {local, m};
    HANDLE w = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            return WaitForMultipleObjects(2, static_cast<HANDLE*>(p), FALSE, kGuardMs);
        },
        pair, 0, nullptr);
    // Yields until the thread is registered as a waiter. Without this, the set and reset could
    // both be over before it waits, and it would sleep until the guard expires.
    for (int i = 0; i < 200000 && platform::WaiterCount(m) == 0; ++i) SwitchToThread();
    ASSERT_EQ(platform::WaiterCount(m), 1u);
    SetEvent(m);
    ResetEvent(m);
    ASSERT_EQ(WaitForSingleObject(w, kGuardMs), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(w, &code);
    // Index 1 is the named event; `local` is never set. The wait counts as satisfied although the
    // event was reset straight after.
    EXPECT_EQ(code, WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    CloseHandle(local);
    CloseHandle(w);
    CloseHandle(m);
    CloseHandle(same);
    CloseHandle(e);
}

TEST(Process, ExitCodeWaitAndReaping) {
    struct Case {
        std::vector<std::string> args;
        DWORD code;
    };
    // A death by signal is reported as 128 plus the signal number: SIGTERM is 15, so the shell
    // that kills itself gives 143.
    const Case cases[] = {
        {{"-c", "exit 0"}, 0}, {{"-c", "exit 7"}, 7}, {{"-c", "kill -TERM $$"}, 128 + 15}};
    for (const Case& c : cases) {
        DWORD pid = 0;
        HANDLE h = platform::SpawnProcess("sh", c.args, &pid);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GetProcessId(h), pid);
        ASSERT_EQ(WaitForSingleObject(h, kGuardMs), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(h, &code));
        EXPECT_EQ(code, c.code);
        // The handle must become signalled only after the child has been reaped, so its /proc
        // entry is already gone here.
        EXPECT_TRUE(ProcessGone(pid)) << "zombie left behind";
        CloseHandle(h);
    }
}

TEST(Process, TerminateAndStillActive) {
    DWORD pid = 0;
    HANDLE h = platform::SpawnProcess("sleep", {"1000"}, &pid);
    ASSERT_NE(h, nullptr);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    // A running process has no exit code yet; the call still succeeds and gives STILL_ACTIVE.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(TerminateProcess(h, 42));
    ASSERT_EQ(WaitForSingleObject(h, kGuardMs), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    // The code passed to TerminateProcess is reported, not one derived from a signal.
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(TerminateProcess(h, 1));  // already gone: nothing to do
    CloseHandle(h);
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
    std::string out = platform::testing::TestRoot() + "/out.txt";
    // A word with shell syntax reaches the program as one literal argument.
    DWORD pid = 0;
    // After `-c` and the script, sh takes the next word as $0, here the output path, and the rest
    // as "$@". printf repeats its format for each argument, so three words give three fields, with
    // the `*` not expanded.
    HANDLE h = platform::SpawnProcess(
        "sh", {"-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "$(x);`y`", "*"}, &pid);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, kGuardMs), WAIT_OBJECT_0);
    EXPECT_EQ(platform::testing::ReadFile(out), "a b|$(x);`y`|*|");
    CloseHandle(h);

    // A program that cannot be found is reported by the spawn call itself, not by a child that
    // starts and then fails.
    EXPECT_EQ(platform::SpawnProcess("tvg-no-such-program", {}, &pid), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(Process, CreateProcessSplitsTheCommandLine) {
    std::string out = platform::testing::TestRoot() + "/cl.txt";
    // Without the C++ escapes the last word is a, three backslashes, a quote, b. The splitter
    // turns it into a, one backslash, a quote, b. The script is one quoted word whose inner quotes
    // are escaped, so they reach sh.
    std::u16string cl = u"sh -c \"printf '%s|' \\\"$@\\\" > \\\"$0\\\"\" " +
                        platform::ToUtf16(out) + u" \"two words\" a\\\\\\\"b";
    // CreateProcessW takes a writable, null-terminated buffer, so the string is copied and the
    // terminator added by hand.
    std::vector<WCHAR> buf(cl.begin(), cl.end());
    buf.push_back(0);
    STARTUPINFOW si{};
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, buf.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, kGuardMs), WAIT_OBJECT_0);
    EXPECT_EQ(platform::testing::ReadFile(out), "two words|a\\\"b|");
    CloseHandle(pi.hProcess);
}

TEST(Process, SplitCommandLineRules) {
    struct Case {
        std::u16string line;
        std::vector<std::string> words;
    };
    // Backslashes are special only before a quote: an even run is halved and the quote opens or
    // closes quoting, an odd run is halved and the quote is literal. In the third row, three give
    // one backslash and a quote, while four give two and open a quoted part that keeps the space
    // before c. A doubled quote inside quotes gives one quote, and an empty pair gives an empty
    // word.
    const Case cases[] = {
        {u"prog a b", {"prog", "a", "b"}},
        {u"  \"C:\\Program Files\\x.exe\"  \"a b\"\tc", {"C:\\Program Files\\x.exe", "a b", "c"}},
        {u"p a\\\\b a\\\"b a\\\\\\\"b a\\\\\\\\\"b c\"",
         {"p", "a\\\\b", "a\"b", "a\\\"b", "a\\\\b c"}},
        {u"p \"a\"\"b\" \"\"", {"p", "a\"b", ""}},
        {u"C:\\dir\\p.exe x", {"C:\\dir\\p.exe", "x"}},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::SplitCommandLine(c.line), c.words);
}

}  // namespace

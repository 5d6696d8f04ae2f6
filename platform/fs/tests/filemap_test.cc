// Named and unnamed sections, views, sharing between processes, lifetime and stale
// sections left by dead processes, file-backed views.
#include "platform/filemap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fs_test_util.h"
#include "platform/files.h"
#include "platform/root.h"

namespace {

const char16_t* kName = u"Quorvanta_TVG_for_Exchange_730DDB4D-D850-46d1-B8BC-08CF87D1F100";
constexpr DWORD kSize = 1 << 20;

HANDLE Create(const char16_t* name, DWORD size = kSize) {
    return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
}

TEST(FileMapping, CreateThenOpenSharesTheMemory) {
    SetLastError(12345);
    HANDLE a = Create(kName);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto* pa = static_cast<char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(pa[kSize - 1], 0);  // a new section is zeroed
    std::strcpy(pa + 100, "shared");

    HANDLE b = Create((std::u16string(u"Global\\") + kName).c_str(), 4096);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    auto* pb = static_cast<char*>(MapViewOfFile(b, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(pb, nullptr);
    EXPECT_STREQ(pb + 100, "shared");
    EXPECT_TRUE(UnmapViewOfFile(pb));
    pb = static_cast<char*>(MapViewOfFile(b, FILE_MAP_READ, 0, 0, kSize));  // existing size kept
    EXPECT_NE(pb, nullptr);
    EXPECT_TRUE(UnmapViewOfFile(pb));

    HANDLE c =
        OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, (std::u16string(u"Local\\") + kName).c_str());
    ASSERT_NE(c, nullptr);
    auto* pc = static_cast<char*>(MapViewOfFile(c, FILE_MAP_WRITE, 0, 0, 4096));
    pc[100] = 'S';
    EXPECT_EQ(pa[100], 'S');
    EXPECT_TRUE(FlushViewOfFile(pc + 10, 16));
    EXPECT_TRUE(UnmapViewOfFile(pc));
    EXPECT_FALSE(UnmapViewOfFile(pc));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);

    // The object is private to the owner and carries the machine's token.
    struct stat st;
    std::string shm = "/dev/shm/" + platform::MachineToken() + "." +
                      "Quorvanta_TVG_for_Exchange_730DDB4D-D850-46d1-B8BC-08CF87D1F100";
    ASSERT_EQ(stat(shm.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(c);
    // The view still holds the section.
    EXPECT_EQ(stat(shm.c_str(), &st), 0);
    HANDLE d = OpenFileMappingW(FILE_MAP_READ, FALSE, kName);
    EXPECT_NE(d, nullptr);
    CloseHandle(d);
    EXPECT_TRUE(UnmapViewOfFile(pa));
}

TEST(FileMapping, GoesAwayWithTheLastHolder) {
    HANDLE a = Create(u"gone");
    ASSERT_NE(a, nullptr);
    void* p = MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    static_cast<char*>(p)[0] = 7;
    UnmapViewOfFile(p);
    CloseHandle(a);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"gone"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE b = Create(u"gone");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto* v = static_cast<char*>(MapViewOfFile(b, FILE_MAP_READ, 0, 0, 0));
    EXPECT_EQ(v[0], 0);
    UnmapViewOfFile(v);
    CloseHandle(b);
}

// Threads that make and close named sections at once, as the object stores of a host's
// first sessions do: a close never waits for the name lock while it holds what a
// creation takes after it (they once deadlocked, and the SMTP host hung at its start).
TEST(FileMapping, ConcurrentCreatesAndClosesNeverDeadlock) {
    std::atomic<int> done{0};
    constexpr int kThreads = 8;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::u16string name = u"race" + std::u16string(1, char16_t(u'a' + t % 3));
            for (int i = 0; i < 300; ++i) {
                HANDLE h = Create(name.c_str(), 4096);
                if (h) CloseHandle(h);
            }
            ++done;
        });
    for (int waited = 0; done < kThreads && waited < 600; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (done < kThreads) {
        ADD_FAILURE() << "deadlocked: " << done << " of " << kThreads << " threads finished";
        std::_Exit(1);  // the stuck threads would hold the test forever
    }
    for (auto& t : threads) t.join();
}

TEST(FileMapping, TwoProcessesMapTheSameSection) {
    HANDLE a = Create(kName);
    ASSERT_NE(a, nullptr);
    auto* p = static_cast<volatile char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    std::strcpy(const_cast<char*>(p), "from parent");
    fstest::Child child([](fstest::Child& self) {
        // A process that did not create the section opens it by name.
        HANDLE h = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE,
                                    u"Global\\Quorvanta_TVG_for_"
                                    u"Exchange_730DDB4D-D850-46d1-"
                                    u"B8BC-08CF87D1F100");
        if (!h) return 1;
        auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!v || std::strcmp(v, "from parent") != 0) return 2;
        std::strcpy(v + 512, "from child");
        self.SignalReady();
        self.WaitForGo();
        UnmapViewOfFile(v);
        CloseHandle(h);
        return 0;
    });
    ASSERT_TRUE(child.WaitReady());
    EXPECT_STREQ(const_cast<char*>(p) + 512, "from child");
    // The parent closing first does not take the section from the child.
    UnmapViewOfFile(const_cast<char*>(p));
    CloseHandle(a);
    HANDLE again = OpenFileMappingW(FILE_MAP_READ, FALSE, kName);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(child.Wait(), 0);
    CloseHandle(again);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, kName), nullptr);
}

TEST(FileMapping, SectionOfADeadProcessIsNotTakenForALiveOne) {
    fstest::Child child([](fstest::Child&) {
        HANDLE h = Create(u"stale");
        if (!h) return 1;
        auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        std::strcpy(v, "old");
        return 0;  // exits without closing anything, as a crash would
    });
    ASSERT_EQ(child.Wait(), 0);
    std::string shm = "/dev/shm/" + platform::MachineToken() + ".stale";
    ASSERT_TRUE(std::filesystem::exists(shm));  // left behind by the dead process
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"stale"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE h = Create(u"stale");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    EXPECT_EQ(v[0], 0);
    UnmapViewOfFile(v);
    CloseHandle(h);
}

// A process that keeps its handles to the end (the object store's owner tags are kept
// for the life of the process) still takes its named sections with it when it exits,
// as its last close would; a killed one leaves them to the sweep.
TEST(FileMapping, HandlesKeptToTheEndGoWithTheProcess) {
    const std::string token = platform::MachineToken();
    const std::string section = "/dev/shm/" + token + ".KeptToTheEnd";
    for (bool killed : {false, true}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool made = Create(u"KeptToTheEnd", 4096) != nullptr;
            if (killed) raise(SIGKILL);
            std::exit(made ? 0 : 1);  // the handles are never closed
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        struct stat st {};
        if (killed) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(stat(section.c_str(), &st), 0);
            EXPECT_GE(platform::RemoveStaleSections(), 1u);
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_NE(stat(section.c_str(), &st), 0) << (killed ? "killed" : "exited");
    }
}

TEST(FileMapping, UnnamedAndFileBackedSections) {
    HANDLE u = Create(nullptr, 8192);
    ASSERT_NE(u, nullptr);
    auto* v1 = static_cast<char*>(MapViewOfFile(u, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto* v2 = static_cast<char*>(MapViewOfFile(u, FILE_MAP_ALL_ACCESS, 0, 4096, 4096));
    ASSERT_TRUE(v1 && v2);
    v2[1] = 'x';
    EXPECT_EQ(v1[4097], 'x');
    EXPECT_EQ(MapViewOfFile(u, FILE_MAP_READ, 0, 100, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
    EXPECT_EQ(MapViewOfFile(u, FILE_MAP_READ, 0, 0, 8193), nullptr);
    UnmapViewOfFile(v1);
    UnmapViewOfFile(v2);
    CloseHandle(u);

    std::filesystem::create_directories(fstest::Root() + "/c");
    HANDLE f = CreateFileW(u"C:\\mapped.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);  // empty file, no size
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 100, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetFileSize(f, nullptr), 100u);  // grown to the section
    auto* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    std::memcpy(v + 10, "mapped", 6);
    EXPECT_TRUE(FlushViewOfFile(v, 0));
    UnmapViewOfFile(v);
    CloseHandle(m);
    char buf[6];
    DWORD n = 0;
    SetFilePointer(f, 10, nullptr, FILE_BEGIN);
    ASSERT_TRUE(ReadFile(f, buf, 6, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "mapped");
    CloseHandle(f);
}

}  // namespace

// The leak checker's scan at the end of a test program, over the thread-local blocks
// of modules loaded at run time. The verdict of each case comes at its exit: the
// program fails if the checker fails or reports a leak.
//
// The sanitizer runtime of GCC 12 records each such block on a thread's first use to
// scan it at exit. A block that starts 16 bytes into a page it takes for one laid out
// by the malloc of glibc 2.19 and reads the 16 bytes before it as that malloc's header;
// they are the runtime's own chunk header, so the range it records starts at the
// allocation's stack id and spans gigabytes, and the checker's tracer faults on its
// first word ("Tracer caught signal 11") after every test has passed. Where a block
// lands depends on every allocation before it, so in the road tests this came at
// random, once in 25 to 50 runs under load. The tests run with that recording off
// (intercept_tls_get_addr=0 in cmake/Tvg.cmake): with a glibc of 2.25 or later it only
// ever records an empty range or this wrong one, and the checker still reaches the
// blocks through glibc's own table of them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void* LoadModule() {
    void* module = dlopen(TVG_THREADMARK_MODULE, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module, nullptr) << dlerror();
    return module;
}

// The address of the next one-byte allocation of this thread, as far as the last two
// tell: consecutive small blocks come one size class (32 bytes) apart.
std::uintptr_t Next(std::uintptr_t last, std::uintptr_t before) {
    return last + (last - before);
}

TEST(LeakCheckAtExit, SurvivesALoadedModulesThreadLocalBlockAtPageOffset16) {
    void* module = LoadModule();
    ASSERT_NE(module, nullptr);
    auto mark = reinterpret_cast<const void* (*)()>(dlsym(module, "ThreadMark"));
    ASSERT_NE(mark, nullptr);
    // Small allocations until the next one of the block's size would start 16 bytes
    // into a page; then the main thread, which the checker always scans, uses the
    // module's thread-local variable for the first time and glibc allocates its block.
    std::vector<void*> held;
    held.reserve(1 << 14);
    std::uintptr_t before = 0, last = 0;
    for (int i = 0; i < (1 << 14); ++i) {
        void* p = std::malloc(1);
        held.push_back(p);
        before = last;
        last = reinterpret_cast<std::uintptr_t>(p);
        if (before && (Next(last, before) & 0xfff) == 0x10) break;
    }
    const auto block = reinterpret_cast<std::uintptr_t>(mark());
    for (void* p : held) std::free(p);
    if ((block & 0xfff) != 0x10)
        GTEST_SKIP() << "the block landed at 0x" << std::hex << block
                     << "; the allocator's order is not the one this case relies on";
}

TEST(LeakCheckAtExit, MemoryHeldOnlyByALoadedModulesThreadLocalIsNoLeak) {
    void* module = LoadModule();
    ASSERT_NE(module, nullptr);
    auto keep = reinterpret_cast<void (*)(std::size_t)>(dlsym(module, "KeepOnThisThread"));
    ASSERT_NE(keep, nullptr);
    keep(100);
}

}  // namespace

// A module the test loads at run time, with thread-local variables of its own: glibc
// gives each thread that first uses them a block from malloc.
#include <cstddef>
#include <cstdlib>

namespace {
thread_local char t_mark = 0;
thread_local void* t_kept = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) const void* ThreadMark() {
    t_mark = 1;
    return &t_mark;
}

extern "C" __attribute__((visibility("default"))) void KeepOnThisThread(std::size_t bytes) {
    std::free(t_kept);
    t_kept = std::malloc(bytes);
}

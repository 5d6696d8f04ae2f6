// Guarded mappings of files (see guardedmap.h).
#include "guardedmap.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace zimss {
namespace {

// The mappings alive now. The signal handler reads them, so they are plain atomics in
// a fixed table: no lock, no allocation.
struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<std::uintptr_t> begin{0};  // 0 while the slot holds no mapping
    std::atomic<std::size_t> length{0};    // whole pages
    std::atomic<bool> cut{false};
};
Slot g_slots[kGuardedMappings];
struct sigaction g_previous {};

void OnSigbus(int sig, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& s : g_slots) {
        const std::uintptr_t begin = s.begin.load(std::memory_order_acquire);
        const std::size_t length = s.length.load(std::memory_order_acquire);
        if (begin == 0 || at < begin || at - begin >= length) continue;
        // Zero pages over the whole mapping, not only the faulting one: the file may be
        // cut further while it is read, and a reader that saw part of it cut must not
        // take the rest for the object anyway.
        void* zeros = mmap(reinterpret_cast<void*>(begin), length, PROT_READ,
                           MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (zeros == MAP_FAILED) break;
        s.cut.store(true, std::memory_order_release);
        return;
    }
    // Not a guarded mapping's: handled as before the guard was installed.
    if (g_previous.sa_flags & SA_SIGINFO) {
        g_previous.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // The default action: a faulting access raises the signal again as it is retried;
    // a signal sent by someone is raised again here.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    if (info->si_code <= 0) raise(SIGBUS);
}

bool InstallGuard() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = OnSigbus;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGBUS, &action, &g_previous) == 0;
    }();
    return installed;
}

int TakeSlot() {
    for (std::size_t i = 0; i < kGuardedMappings; ++i) {
        bool free = false;
        if (g_slots[i].taken.compare_exchange_strong(free, true, std::memory_order_acq_rel))
            return int(i);
    }
    return -1;
}

}  // namespace

GuardedMapping::GuardedMapping(int fd, std::size_t length) {
    struct stat st {};
    if (fd < 0 || length == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        std::uint64_t(st.st_size) != std::uint64_t(length))
        return;
    if (!InstallGuard()) return;
    const int slot = TakeSlot();
    if (slot < 0) return;
    void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
        g_slots[slot].taken.store(false, std::memory_order_release);
        return;
    }
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    mapped_ = (length + page - 1) / page * page;
    Slot& s = g_slots[slot];
    s.cut.store(false, std::memory_order_relaxed);
    s.length.store(mapped_, std::memory_order_relaxed);
    s.begin.store(reinterpret_cast<std::uintptr_t>(p), std::memory_order_release);
    slot_ = slot;
    data_ = static_cast<const unsigned char*>(p);
    length_ = length;
}

GuardedMapping::~GuardedMapping() {
    if (slot_ < 0) return;
    Slot& s = g_slots[slot_];
    // Out of the table before the pages go: the addresses may be mapped anew at once.
    s.begin.store(0, std::memory_order_release);
    munmap(const_cast<unsigned char*>(data_), mapped_);
    s.taken.store(false, std::memory_order_release);
}

bool GuardedMapping::Cut() const {
    return slot_ >= 0 && g_slots[slot_].cut.load(std::memory_order_acquire);
}

}  // namespace zimss

// A read-only mapping of a file that another process may cut short while it is read.
//
// Reading a mapping past the file's new end raises SIGBUS, which would end the process.
// While a GuardedMapping lives, a SIGBUS on its pages puts zero pages over the whole
// mapping instead and marks it cut: the reader goes on over zeros, and what it made of
// them must be thrown away (Cut()). A SIGBUS anywhere else is handled as it was before
// the first mapping (by the handler then installed, else the default action).
//
// Thread-safety: each mapping belongs to one thread; any number may live at once in
// any threads (beyond kGuardedMappings at once the constructor gives a mapping that is
// not ok(), and the caller reads the file instead).
#pragma once

#include <cstddef>

namespace zimss {

inline constexpr std::size_t kGuardedMappings = 64;

class GuardedMapping {
public:
    // Maps `length` bytes of `fd` from its start, every page faulted in at once. Not
    // ok() when the file does not hold exactly `length` bytes, the length is 0, or the
    // mapping fails.
    GuardedMapping(int fd, std::size_t length);
    ~GuardedMapping();
    GuardedMapping(const GuardedMapping&) = delete;
    GuardedMapping& operator=(const GuardedMapping&) = delete;

    bool ok() const { return data_ != nullptr; }
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return length_; }
    // The file was cut short under the mapping: its bytes now read as zeros.
    bool Cut() const;

private:
    const unsigned char* data_ = nullptr;
    std::size_t length_ = 0;
    std::size_t mapped_ = 0;
    int slot_ = -1;
};

}  // namespace zimss

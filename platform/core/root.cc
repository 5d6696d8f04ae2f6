// Machine root resolution.
#include "platform/root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace platform {

// An unset and an empty variable both select the default directory.
std::string MachineRoot() {
    const char* env = std::getenv("TVG_ROOT");
    std::string root = (env && *env) ? env : "/var/lib/tvg4e";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(root, ec);
    // Different spellings must end as one string, because MachineToken hashes this text:
    // "/a/./b/../c/" becomes "/a/c" once the trailing slash is cut.
    if (!ec) root = p.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::filesystem::create_directories(root, ec);
    return root;
}

std::string MachineToken() {
    // FNV-1a over the root path: short, stable, and safe in a shm name.
    std::string root = MachineRoot();
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : root) {
        h ^= c;
        h *= 1099511628211ull;
    }
    static const char* digits = "0123456789abcdefghijklmnopqrstuv";
    std::string out = "tvg";
    for (int i = 0; i < 10; ++i) {
        // Five bits select one of 32 digits, so ten digits use the low 50 bits of the hash.
        out.push_back(digits[h & 31]);
        h >>= 5;
    }
    return out;
}

}  // namespace platform

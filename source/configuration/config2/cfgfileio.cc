// Host file access of the configuration file (see cfgfileio.h).
#include "configuration/config2/cfgfileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "platform/guid.h"
#include "platform/root.h"
#include "platform/text.h"

namespace Config::fileio {
namespace {

HRESULT FromErrno(int err) { return HRESULT_FROM_WIN32(platform::SetLastErrorFromErrno(err)); }

bool WriteAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string HostPath(std::u16string_view path) {
    std::string p = platform::ToUtf8(path);
    if (p.empty() || p.find('\0') != std::string::npos) return {};
    for (char& c : p)
        if (c == '\\') c = '/';
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
        char drive = static_cast<char>(p[0] | 0x20);
        std::string rest = p.substr(2);
        while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
        std::filesystem::path full =
            std::filesystem::path(platform::MachineRoot()) / std::string(1, drive) / rest;
        return full.lexically_normal().string();
    }
    return std::filesystem::path(p).lexically_normal().string();
}

HRESULT ReadWholeFile(const std::string& hostPath, std::string& bytes) {
    bytes.clear();
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return FromErrno(err);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return S_OK;
}

HRESULT ReplaceFileAtomically(const std::string& hostPath, std::string_view bytes) {
    std::filesystem::path target(hostPath);
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A unique temporary name: a crashed writer's leftover never collides with a new one.
    const std::string tmp =
        (dir / ("." + target.filename().string() + "." +
                platform::ToUtf8(platform::GuidToPlainLower(platform::NewGuid())) + ".tmp"))
            .string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) return FromErrno(errno);
    if (!WriteAll(fd, bytes) || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return FromErrno(err);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return FromErrno(err);
    }
    if (::rename(tmp.c_str(), hostPath.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return FromErrno(err);
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return S_OK;
}

}  // namespace Config::fileio

// Debug output: a capture sink, standard error or <machine root>/debug.log.
#include "platform/debugout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/root.h"
#include "platform/text.h"

namespace {

std::mutex g_mu;
std::shared_ptr<platform::debugout::Sink>& Current() {
    static auto* sink = new std::shared_ptr<platform::debugout::Sink>();
    return *sink;
}

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // debug output never fails its caller
        }
        text.remove_prefix(std::size_t(n));
    }
}

// An open debug file; closed when the last writer using it is done.
struct OpenFile {
    OpenFile(int fd, std::string path, const struct stat& st)
        : fd(fd), path(std::move(path)), dev(st.st_dev), ino(st.st_ino) {}
    ~OpenFile() { ::close(fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    const int fd;
    const std::string path;
    const dev_t dev;
    const ino_t ino;
};

// The file stays open between lines, since a busy log writes many: the path is
// worked out again only when the machine root setting changes (resolving the root
// touches the file system), and the file is opened again when its path changed or
// another file is found under it (removed, or moved away by a rotation), so that a
// line never goes into a file nobody can find.
struct DebugFile {
    std::mutex mu;
    std::string setting, path;
    std::shared_ptr<OpenFile> file;
};

std::shared_ptr<OpenFile> CurrentFile() {
    static auto* state = new DebugFile();
    const char* env = std::getenv("TVG_ROOT");
    const std::string_view setting = env ? env : "";
    std::lock_guard<std::mutex> lock(state->mu);
    // A relative setting follows the current folder, so it is resolved every time.
    if (state->path.empty() || setting != state->setting ||
        (!setting.empty() && setting[0] != '/')) {
        state->path = platform::MachineRoot() + "/debug.log";
        state->setting = setting;
    }
    struct stat st;
    if (const auto& f = state->file; f && f->path == state->path &&
                                     ::stat(f->path.c_str(), &st) == 0 && st.st_dev == f->dev &&
                                     st.st_ino == f->ino)
        return f;
    state->file.reset();
    // O_APPEND keeps the lines of concurrent writers, also of other processes, whole.
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = ::open(state->path.c_str(), kFlags, 0640);
    if (fd < 0 && errno == ENOENT) {
        // The root went away meanwhile: resolving it again makes it anew.
        state->path = platform::MachineRoot() + "/debug.log";
        fd = ::open(state->path.c_str(), kFlags, 0640);
    }
    if (fd < 0) return nullptr;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    state->file = std::make_shared<OpenFile>(fd, state->path, st);
    return state->file;
}

void Emit(std::string_view utf8) {
    std::shared_ptr<platform::debugout::Sink> sink;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        sink = Current();
    }
    if (sink) {
        (*sink)(utf8);
        return;
    }
    const char* toStderr = std::getenv("TVG_DEBUG_STDERR");
    if (toStderr && *toStderr && std::strcmp(toStderr, "0") != 0) {
        WriteAll(2, utf8);
        return;
    }
    // Written outside the lock: the reference keeps the descriptor open meanwhile.
    if (std::shared_ptr<OpenFile> file = CurrentFile()) WriteAll(file->fd, utf8);
}

}  // namespace

void OutputDebugStringW(LPCWSTR text) {
    if (text) Emit(platform::ToUtf8(text));
}

void OutputDebugStringA(LPCSTR text) {
    if (text) Emit(text);
}

namespace platform::debugout {

Sink SetCapture(Sink sink) {
    auto next = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
    std::lock_guard<std::mutex> lock(g_mu);
    auto prev = std::move(Current());
    Current() = std::move(next);
    return prev ? *prev : Sink();
}

}  // namespace platform::debugout

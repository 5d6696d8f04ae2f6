// Debug output: a capture sink, standard error or <machine root>/debug.log.
#include "platform/debugout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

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

// The file's path, worked out again only when the machine root setting changes:
// resolving the root touches the file system, and a busy log writes many lines.
std::string DebugLogPath(bool fresh = false) {
    static std::mutex mu;
    static std::string setting, path;
    const char* env = std::getenv("TVG_ROOT");
    std::string now = env ? env : "";
    std::lock_guard<std::mutex> lock(mu);
    // A relative setting follows the current folder, so it is resolved every time.
    if (fresh || path.empty() || now != setting || (!now.empty() && now[0] != '/')) {
        path = platform::MachineRoot() + "/debug.log";
        setting = std::move(now);
    }
    return path;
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
    // O_APPEND keeps the pieces of concurrent writers, also of other processes, whole.
    std::string path = DebugLogPath();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 && errno == ENOENT) {
        // The root went away meanwhile: resolving it again makes it anew.
        path = DebugLogPath(true);
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    }
    if (fd < 0) return;
    WriteAll(fd, utf8);
    ::close(fd);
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

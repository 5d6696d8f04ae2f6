// Terminal messages: login records, terminal checks and the cleaned text.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/computer.h"
#include "platform/hresult.h"
#include "platform/lmmsg.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

constexpr char kDefaultSessions[] = "/var/run/utmp";

// Looked up again for each message, so a changed setting takes effect at once. A missing or empty
// value selects the default.
std::string SessionsFile() {
    auto v = platform::reg::GetString(
        HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Messenger", u"SessionsFile");
    return v && !v->empty() ? platform::ToUtf8(*v) : std::string(kDefaultSessions);
}

struct Session {
    std::string user;
    std::string line;
};

// A file that cannot be opened counts as nobody logged in, which the sender sees as
// NERR_NameNotFound.
std::vector<Session> LoggedIn() {
    std::vector<Session> out;
    FILE* f = std::fopen(SessionsFile().c_str(), "rbe");
    if (!f) return out;
    utmpx u;
    while (std::fread(&u, sizeof u, 1, f) == 1) {
        if (u.ut_type != USER_PROCESS) continue;
        // These fixed-size fields have no terminator when full, so the length is bounded by the
        // field size.
        Session s{std::string(u.ut_user, strnlen(u.ut_user, sizeof u.ut_user)),
                  std::string(u.ut_line, strnlen(u.ut_line, sizeof u.ut_line))};
        if (!s.user.empty() && !s.line.empty()) out.push_back(std::move(s));
    }
    std::fclose(f);
    return out;
}

// "pts/3" or "tty2": a name below /dev that cannot step out of it.
bool IsTerminalName(const std::string& line) {
    // front() needs a nonempty name; LoggedIn has already dropped entries without a line.
    if (line.front() == '/' || line.find("..") != std::string::npos) return false;
    for (char c : line)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-'))
            return false;
    return true;
}

// Printable text with CR LF line ends; escape and other control characters dropped.
std::string TerminalText(std::u16string_view text) {
    std::u16string kept;
    for (char16_t c : text) {
        // The range from 0x80 to 0x9F holds control characters that some terminals obey like
        // escape sequences. A CR is dropped as well and put back before each LF below, so "a\r\nb"
        // and "a\nb" both come out as "a\r\nb".
        if (c == u'\n' || c == u'\t' || (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0)))
            kept += c;
    }
    std::string utf8 = platform::ToUtf8(kept);
    std::string out;
    for (char c : utf8) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// True only if every byte was written. After a failure part of the text may already be on the
// screen.
bool WriteTerminal(const Session& s, const std::string& bytes) {
    if (!IsTerminalName(s.line)) return false;
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (getpwnam_r(s.user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return false;
    std::string path = "/dev/" + s.line;
    // O_NOCTTY keeps the terminal from becoming this process's controlling one, and O_NONBLOCK
    // keeps a stopped terminal from hanging the sender.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // Tested on the open descriptor, so the answers describe the device that is written to. It
    // must belong to the named user, and group write must be on, which is the bit "mesg n" turns
    // off.
    bool ok = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(fd) &&
              st.st_uid == pw.pw_uid && (st.st_mode & S_IWGRP);
    std::size_t at = 0;
    while (ok && at < bytes.size()) {
        // A write may take only part of the bytes, so the loop goes on from where it stopped. A
        // full terminal counts as a failure and is not retried.
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0)
            ok = false;
        else
            at += std::size_t(n);
    }
    ::close(fd);
    return ok;
}

// Null or empty means this computer. One leading pair of backslashes is ignored, and letter case
// does not matter.
bool IsThisComputer(LPCWSTR server) {
    if (!server || !*server) return true;
    std::u16string name(server);
    if (name.rfind(u"\\\\", 0) == 0) name.erase(0, 2);
    WCHAR self[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(self, &size) &&
           platform::EqualsNoCase(name, std::u16string(self, size));
}

}  // namespace

NET_API_STATUS NetMessageBufferSend(LPCWSTR servername, LPCWSTR msgname, LPCWSTR fromname,
                                    BYTE* buf, DWORD buflen) {
    if (!IsThisComputer(servername)) return ERROR_NOT_SUPPORTED;
    // The length is in bytes of UTF-16 text, so it must be even. A null buffer is accepted only
    // with length 0.
    if ((buflen % 2) != 0 || (!buf && buflen)) return ERROR_INVALID_PARAMETER;
    std::u16string text(buflen / 2, u'\0');
    if (buflen) std::memcpy(text.data(), buf, buflen);
    std::u16string from;
    if (fromname && *fromname) {
        from = fromname;
    } else {
        WCHAR self[MAX_COMPUTERNAME_LENGTH + 1];
        DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
        if (GetComputerNameW(self, &size)) from.assign(self, size);
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M", &local);
    // The sender's name is filtered like the text because the caller supplies it. The frame is
    // added outside the filter, which would drop its bell.
    std::string bytes = "\r\n\aMessage from " + TerminalText(from) + " at " + clock + " ...\r\n" +
                        TerminalText(text) + "\r\nEOF\r\n";

    // An empty recipient means every logged-in user. A given name must match exactly, including
    // case.
    std::string wanted = msgname && *msgname ? platform::ToUtf8(msgname) : std::string();
    bool written = false;
    for (const Session& s : LoggedIn()) {
        if (!wanted.empty() && s.user != wanted) continue;
        // One terminal reached is enough for success, even if others of the same user refused.
        if (WriteTerminal(s, bytes)) written = true;
    }
    return written ? NERR_Success : NERR_NameNotFound;
}

// Tests of terminal messages: a pseudo-terminal stands for a user's login terminal,
// listed in a private login-record file named by the registry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <string>

#include "platform/hresult.h"
#include "platform/lmmsg.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

// Drives NetMessageBufferSend end to end on pseudo-terminals. A test opens one or more terminals,
// lists them as login sessions with WriteSessions, which also points the registry at the file,
// then calls Send and reads from the master side what reached each terminal. WriteSessions has to
// run before Send, since the sender finds its terminals through that file. Tests skip themselves
// where no pseudo-terminal can be opened.
class Terminal {
public:
    Terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // An early return leaves slave_ at -1, which ok() reports; the destructor still closes a
        // master that did open.
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        name_ = ptsname(master_);
        // Keep the terminal open so that what is written waits to be read.
        slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY);
        // Open to messages, as `mesg y` leaves a login terminal.
        if (slave_ >= 0) Messages(true);
    }
    // The two modes differ only in the group's write bit, which is what `mesg` switches.
    void Messages(bool on) { ASSERT_EQ(::fchmod(slave_, on ? 0620 : 0600), 0); }
    ~Terminal() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return slave_ >= 0; }
    // "/dev/pts/3" gives "pts/3", the form ut_line holds. Call it only after ok(), as substr
    // throws on an empty name.
    std::string line() const { return name_.substr(5); }  // without "/dev/"
    std::string path() const { return name_; }
    // Collects output until 200 ms pass with nothing new, so an empty result means silence for
    // that long, not an immediate check.
    std::string Read() {
        std::string out;
        char buf[4096];
        while (poll_one(200)) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, std::size_t(n));
        }
        return out;
    }

private:
    bool poll_one(int ms) {
        pollfd p{master_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

// Looks up the effective user, who owns the terminals opened here; empty if that user has no
// passwd entry.
std::string CurrentUser() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// Each call replaces the whole file, so sessions of an earlier call are gone; an empty list leaves
// an empty file.
void WriteSessions(const std::vector<std::pair<std::string, std::string>>& sessions) {
    std::string file = platform::testing::TestRoot() + "/utmp";
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (const auto& [user, line] : sessions) {
        utmpx u{};
        u.ut_type = USER_PROCESS;
        u.ut_pid = getpid();
        // strncpy leaves no terminator when a name fills the field, which utmpx allows; shorter
        // names are padded with zeros.
        std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
        std::strncpy(u.ut_line, line.c_str(), sizeof u.ut_line);
        std::fwrite(&u, sizeof u, 1, f);
    }
    // Closing flushes the buffered records, so they are in the file before Send looks for them.
    std::fclose(f);
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE,
                                       u"SYSTEM\\CurrentControlSet\\Services\\Messenger",
                                       u"SessionsFile", platform::ToUtf16(file)),
              0);
}

// Takes the text by value because the call wants a mutable pointer. The length is in bytes: u"x"
// passes 2.
NET_API_STATUS Send(const char16_t* to, std::u16string text) {
    return NetMessageBufferSend(nullptr, to, u"ZTR", reinterpret_cast<BYTE*>(text.data()),
                                DWORD(text.size() * 2));
}

TEST(NetMessage, ReachesTheNamedUsersTerminalsWithoutControlSequences) {
    Terminal a, b;
    if (!a.ok() || !b.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    std::string me = CurrentUser();
    WriteSessions({{me, a.line()}, {"someone-else-tvg", b.line()}});
    EXPECT_EQ(Send(platform::ToUtf16(me).c_str(), u"Вирус найден\n\x1b]0;owned\x07конец\r"),
              NERR_Success);
    std::string got = a.Read();
    EXPECT_NE(got.find("Message from ZTR"), std::string::npos) << got;
    EXPECT_NE(got.find("Вирус найден"), std::string::npos) << got;
    // Only the escape character must go; the printable rest of the title sequence still arrives as
    // plain text.
    EXPECT_NE(got.find("]0;owned"), std::string::npos);
    EXPECT_EQ(got.find('\x1b'), std::string::npos);
    // The other session's terminal belongs to us, not to the user it names: skipped.
    EXPECT_TRUE(b.Read().empty());
}

TEST(NetMessage, NoNameMeansEveryLoggedInUser) {
    Terminal a, b;
    if (!a.ok() || !b.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    std::string me = CurrentUser();
    WriteSessions({{me, a.line()}, {me, b.line()}});
    EXPECT_EQ(Send(nullptr, u"всем"), NERR_Success);
    EXPECT_NE(a.Read().find("всем"), std::string::npos);
    EXPECT_NE(b.Read().find("всем"), std::string::npos);
}

TEST(NetMessage, FailsWhenTheUserHasNoUsableTerminal) {
    Terminal a;
    if (!a.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    std::string me = CurrentUser();
    struct Case {
        std::vector<std::pair<std::string, std::string>> sessions;
        const char16_t* to;
    } cases[] = {
        {{}, nullptr},                            // nobody logged in
        {{{me, a.line()}}, u"no-such-user-tvg"},  // not logged in
        {{{me, "../etc/passwd"}}, nullptr},       // a line that leaves /dev
        {{{me, "null"}}, nullptr},                // not a terminal
    };
    for (const auto& c : cases) {
        WriteSessions(c.sessions);
        EXPECT_EQ(Send(c.to, u"x"), NERR_NameNotFound);
    }
    // The user turned messages off (`mesg n`).
    a.Messages(false);
    // The same record as a deliverable session: only the terminal's mode makes this send fail.
    WriteSessions({{me, a.line()}});
    EXPECT_EQ(Send(nullptr, u"x"), NERR_NameNotFound);
    // This is the first read of the terminal, so it also shows that the failed sends before it
    // wrote nothing.
    EXPECT_TRUE(a.Read().empty());
    EXPECT_EQ(NetMessageBufferSend(u"\\\\OTHER-COMPUTER-TVG", nullptr, nullptr, nullptr, 0),
              DWORD(ERROR_NOT_SUPPORTED));
}

}  // namespace

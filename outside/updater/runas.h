// The account a download runs under, and running the download program in it.
//
// The system account is the service's own. A given account is a local user of this
// computer (its domain empty, "." or this computer's name), whose password is checked
// against the shadow password file before anything runs as it: a service that may
// switch to any user must not do so for whoever merely names one. Switching needs the
// service to run as root; otherwise only the service's own user can be named.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace updater {

struct Account {
    bool system = true;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name, home;
    std::vector<gid_t> groups;
};

inline constexpr char kShadowFile[] = "/etc/shadow";

// type 0: the system account. Otherwise the user named by login and domain, once its
// password checks against `shadowFile`. False with a reason.
bool ResolveAccount(unsigned type, const std::string& login, const std::string& domain,
                    const std::string& password, const std::string& shadowFile, Account* out,
                    std::string* why);
// True when `password` matches the hash the shadow file holds for `user` (a locked or
// empty entry never matches).
bool CheckLocalPassword(const std::string& user, const std::string& password,
                        const std::string& shadowFile);

struct RunResult {
    bool started = false;
    bool timedOut = false;
    bool cancelled = false;
    int exitCode = -1;
    std::string output;  // standard output, at most 4 KiB
};

// Runs `program` with `args` as the account, `input` on its standard input, and waits
// at most `maxSeconds` (then it is killed). The program is opened by this process and
// run from that descriptor, and `passFd` (when not -1) reaches it as descriptor 3: the
// account needs no way to the program's or that folder's path. Once `cancel` (when
// given) is set, the program is killed within a second: a service that stops does not
// wait out a download.
RunResult RunAs(const Account& account, const std::string& program,
                const std::vector<std::string>& args, const std::string& input, int maxSeconds,
                int passFd = -1, const std::atomic<bool>* cancel = nullptr);

}  // namespace updater

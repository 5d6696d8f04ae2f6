// Helpers for the file tests: wide literals to host paths and a forked child that runs a
// function and reports through its exit status.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include "platform/root.h"
#include "platform/text.h"

namespace fstest {

inline std::string Root() {
    return platform::MachineRoot();
}

// A child process running `body`; its exit code is what body returns. `ready` and `go`
// are pipes: the child writes one byte to ready when it has done its setup and then waits
// for one byte on go before finishing.
class Child {
public:
    explicit Child(std::function<int(Child&)> body) {
        if (pipe(ready_) != 0 || pipe(go_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready_[0]);
            close(go_[1]);
            int rc = body(*this);
            _exit(rc);
        }
        close(ready_[1]);
        close(go_[0]);
    }
    ~Child() {
        if (pid_ > 0) {
            Release();
            Wait();
        }
    }
    // In the child.
    void SignalReady() {
        char c = 1;
        (void)!write(ready_[1], &c, 1);
    }
    void WaitForGo() {
        char c;
        (void)!read(go_[0], &c, 1);
    }
    // In the parent.
    bool WaitReady() {
        char c;
        return read(ready_[0], &c, 1) == 1;
    }
    void Release() {
        // A child that has already ended closed its end: the write must fail, not kill
        // the test with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        if (go_[1] >= 0) {
            char c = 1;
            (void)!write(go_[1], &c, 1);
            close(go_[1]);
            go_[1] = -1;
        }
    }
    int Wait() {
        if (pid_ <= 0) return -1;
        Release();
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        close(ready_[0]);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int ready_[2] = {-1, -1};
    int go_[2] = {-1, -1};
};

}  // namespace fstest

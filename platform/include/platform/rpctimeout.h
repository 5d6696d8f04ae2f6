// The time-outs of outgoing cross-process calls, apart from platform/rpc.h so that code
// that only bounds its calls need not read the whole transport's templates.
#pragma once

namespace platform::rpc {

// Per-call time-out for calls this process makes (default 120 s; 0 waits for ever).
void SetCallTimeout(unsigned milliseconds);
// The time-out of the next call of this thread: its CallTimeoutScope's, else the
// process's.
unsigned CallTimeout();

// While it lives, the calls this thread makes time out after `milliseconds` (0 waits
// for ever) instead of the process's time-out; a call that runs out answers
// RPC_E_TIMEOUT. Scopes nest.
class CallTimeoutScope {
public:
    explicit CallTimeoutScope(unsigned milliseconds);
    ~CallTimeoutScope();
    CallTimeoutScope(const CallTimeoutScope&) = delete;
    CallTimeoutScope& operator=(const CallTimeoutScope&) = delete;

private:
    unsigned previous_;
    bool hadPrevious_;
};

}  // namespace platform::rpc

// A configuration change sink in the test's process that records each change it is
// told of, for a test to wait for and read (under `mu`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "config/cfgmgr.h"
#include "platform/comobj.h"

namespace e2e {

class ChangeRecorder : public platform::ComObject<ChangeRecorder, ICfgChangeSink> {
public:
    HRESULT OnCfgChange(BSTR ns, REFGUID subset, const FILETIME* time) override {
        std::lock_guard lock(mu);
        calls.push_back({ns ? std::u16string(ns) : u"", subset,
                         time ? (ULONGLONG(time->dwHighDateTime) << 32 | time->dwLowDateTime) : 0});
        cv.notify_all();
        return S_OK;
    }
    struct Call {
        std::u16string ns;
        GUID subset;
        ULONGLONG time;
    };
    // Until `n` changes have come; false after a minute.
    bool WaitFor(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return calls.size() >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;
};

}  // namespace e2e

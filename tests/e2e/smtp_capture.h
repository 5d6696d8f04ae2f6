// Test support: a loopback SMTP capture server (capture_smtp.py on python3-aiosmtpd)
// in a private folder below the test's machine root, started on a port the system
// picks and stopped when the fixture ends. Each accepted message comes back as the
// fields Python's email package read from it.
//
// Tests skip (with a message) when python3-aiosmtpd is not installed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "testing/temp_root.h"

#ifndef TVG_CAPTURE_SMTP
#error "link e2e_smtp_capture, which names capture_smtp.py"
#endif

namespace smtptest {

inline constexpr char kPython[] = "/usr/bin/python3";

// The server's script, capture_smtp.py beside this header (its target e2e_smtp_capture
// names it).
inline std::string CaptureScript() {
    return TVG_CAPTURE_SMTP;
}

inline bool CaptureAvailable() {
    return std::filesystem::exists("/usr/lib/python3/dist-packages/aiosmtpd");
}

// One received message: every "key=value" line, values unescaped; keys that occur
// several times (rcpt, to, cc, attachment) keep all their values in order.
struct Captured {
    std::multimap<std::string, std::string> fields;
    std::string Get(const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
    std::vector<std::string> All(const std::string& key) const {
        std::vector<std::string> out;
        for (auto [a, b] = fields.equal_range(key); a != b; ++a) out.push_back(a->second);
        return out;
    }
};

class CaptureServer {
public:
    struct Options {
        std::vector<std::string> reject;
        std::string user;
        std::string password;
    };
    CaptureServer() : CaptureServer(Options{}) {}
    explicit CaptureServer(const Options& o) { Start(o); }
    ~CaptureServer() {
        if (process_) {
            TerminateProcess(process_, 0);
            WaitForSingleObject(process_, INFINITE);
            CloseHandle(process_);
        }
    }
    CaptureServer(const CaptureServer&) = delete;
    CaptureServer& operator=(const CaptureServer&) = delete;

    int port() const { return port_; }

    // Messages received so far, in order.
    std::vector<Captured> Messages() const {
        std::vector<Captured> out;
        for (int n = 1;; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "/msg-%03d.txt", n);
            std::ifstream in(dir_ + name);
            if (!in) break;
            Captured c;
            std::string line;
            while (std::getline(in, line)) {
                auto eq = line.find('=');
                if (eq == std::string::npos) continue;
                c.fields.emplace(line.substr(0, eq), Unescape(line.substr(eq + 1)));
            }
            out.push_back(std::move(c));
        }
        return out;
    }
    // Waits until `count` messages arrived (a deadlock guard, not a timing check).
    std::vector<Captured> WaitFor(std::size_t count,
                                  std::chrono::seconds guard = std::chrono::seconds(120)) const {
        auto deadline = std::chrono::steady_clock::now() + guard;
        for (;;) {
            auto m = Messages();
            if (m.size() >= count || std::chrono::steady_clock::now() > deadline) return m;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    void Start(const Options& o) {
        static int instance = 0;
        dir_ = platform::testing::TestRoot() + "/smtp-capture-" + std::to_string(++instance);
        std::filesystem::create_directories(dir_);
        std::vector<std::string> args = {CaptureScript(), "--dir", dir_, "--ready",
                                         dir_ + "/ready"};
        for (const auto& r : o.reject) args.insert(args.end(), {"--reject", r});
        if (!o.user.empty()) args.insert(args.end(), {"--user", o.user, "--password", o.password});
        DWORD pid = 0;
        process_ = platform::SpawnProcess(kPython, args, &pid);
        ASSERT_NE(process_, nullptr) << "the capture server did not start";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream ready(dir_ + "/ready");
            if (ready >> port_) return;
            ASSERT_EQ(WaitForSingleObject(process_, 20), WAIT_TIMEOUT) << "capture server ended";
        }
        FAIL() << "the capture server did not report its port";
    }
    static std::string Unescape(const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '\\' || i + 1 == s.size()) {
                out += s[i];
                continue;
            }
            char c = s[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        }
        return out;
    }

    std::string dir_;
    int port_ = -1;
    HANDLE process_ = nullptr;
};

}  // namespace smtptest

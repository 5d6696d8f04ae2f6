// The console's web front end: an HTTP server on loopback (or the configured address)
// that serves the page, the console's state as JSON, a wait for the next change, and
// takes a person's input. Every request passes CheckAccess (access.h) first.
#pragma once

#include <memory>
#include <string>

#include "console.h"

namespace console {

struct WebOptions {
    std::string listen = "127.0.0.1";
    int port = 0;       // 0: a free one
    std::string token;  // the run's secret
    std::string file;   // the console file "save" writes to; empty: none
};

class WebServer {
public:
    // The console lives on the thread that owns its main window; the server hands it
    // work there.
    WebServer(Console* console, WebOptions options);
    ~WebServer();
    bool Start(std::string* why);
    void Stop();
    int Port() const;
    std::string Address() const;  // what a person opens: http://host:port/?token=...

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A fresh secret for one run: 32 random bytes in hexadecimal.
std::string NewToken();

}  // namespace console

// tvgconsole: the management console. Loads the snap-in registered under
// HKLM\Software\Microsoft\MMC\Snapins by its class id, runs the user-interface thread,
// opens and saves the console file, and shows itself as a web page on loopback.
//
//   tvgconsole [--snapin {CLSID}] [--file <console file>] [--listen <address>]
//              [--port <n>]
// The address to open is printed on the first line of the output.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "console.h"
#include "platform/com.h"
#include "platform/guid.h"
#include "platform/text.h"
#include "platform/ui/model.h"
#include "web.h"

namespace {

// TVGAdmin's component data.
constexpr CLSID kTvgAdmin = platform::MakeGuid("7e3c5cde-1a1a-478a-9525-a9974eabb5b5");

int Usage() {
    std::cerr
        << "usage: tvgconsole [--snapin {CLSID}] [--file <console file>] [--listen <address>] "
           "[--port <n>]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLSID snapin = kTvgAdmin;
    console::WebOptions web;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--snapin") {
            std::u16string t = platform::ToUtf16(value());
            if (FAILED(CLSIDFromString(t.c_str(), &snapin))) return Usage();
        } else if (a == "--file") {
            web.file = value();
            if (web.file.empty()) return Usage();
        } else if (a == "--listen") {
            web.listen = value();
            if (web.listen.empty()) return Usage();
        } else if (a == "--port") {
            try {
                web.port = std::stoi(value());
            } catch (...) {
                return Usage();
            }
            if (web.port < 0 || web.port > 65535) return Usage();
        } else {
            return Usage();
        }
    }
    // The signals that end the console are taken by one thread, which asks the
    // user-interface thread to finish.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    platform::ui::RegisterUiClasses();
    console::Console* c = nullptr;
    std::string why;
    HRESULT hr = console::CreateConsole(snapin, &c, &why);
    if (FAILED(hr)) {
        std::fprintf(stderr, "tvgconsole: %s (0x%08X)\n", why.c_str(), unsigned(hr));
        CoUninitialize();
        return 1;
    }
    web.token = console::NewToken();
    console::WebServer server(c, web);
    if (!server.Start(&why)) {
        std::fprintf(stderr, "tvgconsole: %s\n", why.c_str());
        c->Close();
        CoUninitialize();
        return 1;
    }
    std::printf("tvgconsole: open %s\n", server.Address().c_str());
    std::fflush(stdout);

    // The console file is loaded once the page is served: loading may connect to a
    // server and ask a question (an unreachable one, say), which only the page can
    // answer.
    HWND frame = c->MainWindow();
    int rc = 0;
    platform::ui::RunOnWindowThread(frame, [&] {
        if (!web.file.empty() && std::filesystem::exists(web.file)) {
            std::string failure;
            if (FAILED(c->LoadFile(web.file, &failure))) {
                std::fprintf(stderr, "tvgconsole: %s: %s\n", web.file.c_str(), failure.c_str());
                rc = 1;
                PostQuitMessage(0);
                return;
            }
        }
        c->Input({{"op", "select"}, {"node", 1}});
    });
    std::jthread signals([&stop, frame] {
        int sig = 0;
        sigwait(&stop, &sig);
        platform::ui::RunOnWindowThread(frame, [] { PostQuitMessage(0); });
    });
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    server.Stop();
    // A file that could not be loaded is not written over.
    if (rc == 0 && !web.file.empty() && c->IsDirty() && FAILED(c->SaveFile(web.file, &why))) {
        std::fprintf(stderr, "tvgconsole: %s\n", why.c_str());
        rc = 1;
    }
    c->Close();
    CoUninitialize();
    // The signal thread waits for a signal that may never come: it ends with the process.
    signals.detach();
    return rc;
}

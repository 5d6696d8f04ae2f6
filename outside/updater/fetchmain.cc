// tvgupdfetch: downloads one update set into a folder. The updater runs it in the
// account updates run under (the service's own, or the run-as account's), so that a
// download reaches exactly what that account may reach; what it writes is checked by
// the service afterwards.
//
//   tvgupdfetch --kind av|as --source SOURCE (--dest FOLDER | --dest-fd N)
//               --timeout SECONDS [--active-ftp] [--proxy HOST:PORT [--proxy-auth]]
//
// --dest-fd names a folder the starter opened for it (the run-as account need not
// reach the folder's path).
// With --proxy-auth the proxy's user name and password come on standard input, one a
// line, never on the command line. Exit code 0 when the set was downloaded; 1 with
// the reason as the one line of standard output.
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "fetch.h"

namespace {

int Fail(const std::string& why) {
    std::printf("%s\n", why.c_str());
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    updater::FetchOptions o;
    std::string kind, dest;
    int destFd = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--kind") {
            kind = value();
        } else if (a == "--source") {
            o.source = value();
        } else if (a == "--dest") {
            dest = value();
        } else if (a == "--dest-fd") {
            std::string v = value();
            destFd = v.empty() ? -1 : int(std::strtol(v.c_str(), nullptr, 10));
        } else if (a == "--timeout") {
            std::string v = value();
            long t = std::strtol(v.c_str(), nullptr, 10);
            if (t < 1 || t > 3600) return Fail("неверный тайм-аут");
            o.timeoutSeconds = t;
        } else if (a == "--active-ftp") {
            o.passiveFtp = false;
        } else if (a == "--proxy") {
            o.proxy = value();
        } else if (a == "--proxy-auth") {
            o.proxyAuth = true;
        } else {
            return Fail("неверный аргумент " + a);
        }
    }
    if (destFd < 0 && !dest.empty())
        destFd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if ((kind != "av" && kind != "as") || destFd < 0) return Fail("неверные аргументы");
    if (o.proxyAuth) {
        std::getline(std::cin, o.proxyUser);
        std::getline(std::cin, o.proxyPassword);
    }
    std::string why;
    bool ok = updater::FetchSet(
        kind == "av" ? updater::SetKind::AntiVirus : updater::SetKind::ContentFiltering, o, destFd,
        &why);
    std::fill(o.proxyPassword.begin(), o.proxyPassword.end(), '\0');
    return ok ? 0 : Fail(why);
}

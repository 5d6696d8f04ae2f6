// The remote road on an installed root, for the console's end-to-end tests: the
// root's service also listens for remote consoles on a loopback TCP port with TLS,
// and a server name's entry pins the server's certificate and names the console's
// own (self-signed certificates made with the openssl tool below the root).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "installed_root.h"

namespace consoletest {

class RemoteRoad {
public:
    RemoteRoad(std::string rootDir, std::string prog)
        : m_dir(std::move(rootDir)), m_prog(std::move(prog)) {}

    static bool OpensslAvailable() { return std::system("openssl version >/dev/null 2>&1") == 0; }

    // A self-signed certificate and key for the names, as PEM files.
    std::pair<std::string, std::string> Certificate(const std::string& file,
                                                    const std::vector<std::string>& names) {
        const std::string dir = m_dir + "/certs";
        e2e::fs::create_directories(dir);
        std::string alt;
        for (const auto& n : names) alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
        const std::string cert = dir + "/" + file + ".pem", key = dir + "/" + file + ".key";
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=" +
            names[0] + " -addext subjectAltName=" + alt + " -keyout " + key + " -out " + cert +
            " >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return {cert, key};
    }
    void Set(const std::string& key, const std::string& name, const std::string& type,
             const std::string& value) {
        EXPECT_EQ(e2e::RunProgram(m_prog + "/tvgreg", {"set", "HKLM\\" + key, name, type, value}),
                  0)
            << key;
    }
    // The service's side: listen on the port with the server's certificate, trusting
    // the console's.
    void Listen(const std::pair<std::string, std::string>& server, const std::string& trusted) {
        const std::string remote = "SOFTWARE\\TVGPlatform\\Rpc\\Remote";
        Set(remote, "Enabled", "dword", "1");
        Set(remote, "Address", "sz", "127.0.0.1");
        Set(remote, "Port", "dword", std::to_string(port));
        Set(remote, "CertificateFile", "sz", server.first);
        Set(remote, "KeyFile", "sz", server.second);
        Set(remote, "ClientCertificatesFile", "sz", trusted);
    }
    // The console's entry for a server name.
    void Entry(const std::string& server, const std::string& pinned,
               const std::pair<std::string, std::string>& client) {
        const std::string key = "SOFTWARE\\TVGPlatform\\Rpc\\Servers\\" + server;
        Set(key, "Address", "sz", "127.0.0.1");
        Set(key, "Port", "dword", std::to_string(port));
        Set(key, "CertificateFile", "sz", pinned);
        Set(key, "ClientCertificateFile", "sz", client.first);
        Set(key, "ClientKeyFile", "sz", client.second);
    }

    // Whether the service's remote endpoint takes connections by then: it starts
    // listening after the service reports that it runs.
    bool Listening(std::chrono::seconds within) const {
        return e2e::Until(
            [&] {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0) return false;
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<uint16_t>(port));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const bool open =
                    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                ::close(fd);
                return open;
            },
            within);
    }

    unsigned port = 20000 + unsigned(getpid() % 20000);

private:
    std::string m_dir, m_prog;
};

}  // namespace consoletest

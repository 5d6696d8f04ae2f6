// Test support: a private slapd on a loopback port, loaded from an LDIF fixture,
// with a small schema of our own for the directory attributes the system reads
// (objectCategory, objectGUID, msExchRestore). The directory lives below the test's
// machine root and the server is stopped when the fixture ends.
//
// Tests skip (with a message) when slapd is not installed.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/handle.h"
#include "platform/ldapclient.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace directorytest {

inline constexpr char kSlapd[] = "/usr/sbin/slapd";
inline constexpr char kSlapadd[] = "/usr/sbin/slapadd";
inline constexpr char kSuffix[] = "dc=tvg,dc=test";

inline constexpr char kSchema[] = R"(
attributetype ( 1.3.6.1.4.1.4203.666.11.77.1.1 NAME 'objectCategory'
    EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.4203.666.11.77.1.2 NAME 'objectGUID'
    EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.4203.666.11.77.1.3 NAME 'msExchRestore'
    EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.4203.666.11.77.2.1 NAME 'tvgDirectoryObject' SUP top AUXILIARY
    MAY ( objectCategory $ objectGUID $ msExchRestore $ distinguishedName ) )
)";

// A port nobody listens on right now.
inline int FreeLoopbackPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

inline bool SlapdInstalled() {
    return std::filesystem::exists(kSlapd) && std::filesystem::exists(kSlapadd);
}

class Slapd {
public:
    // Writes the configuration, loads the LDIF (entries below kSuffix; the suffix
    // entry itself is added here) and starts the server.
    explicit Slapd(const std::string& ldif) { Start(ldif); }
    ~Slapd() {
        if (process_) {
            TerminateProcess(process_, 0);
            WaitForSingleObject(process_, INFINITE);
            CloseHandle(process_);
        }
    }
    Slapd(const Slapd&) = delete;
    Slapd& operator=(const Slapd&) = delete;

    int port() const { return port_; }
    const std::string& uri() const { return uri_; }

    // Makes `host` on `port` (as the system would ask for it) reach this server.
    void MapHost(std::u16string_view host, ULONG port) const {
        std::u16string name = std::u16string(host) + u":" + platform::ToUtf16(std::to_string(port));
        ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE,
                                           u"SYSTEM\\CurrentControlSet\\Services\\LDAP\\Hosts",
                                           name, platform::ToUtf16(uri_)),
                  0);
    }

private:
    void Start(const std::string& ldif) {
        namespace fs = std::filesystem;
        static int instance = 0;
        dir_ = platform::testing::TestRoot() + "/slapd-" + std::to_string(++instance);
        fs::create_directories(dir_ + "/db");
        WriteText(dir_ + "/tvg.schema", kSchema);
        std::string conf =
            "include /etc/ldap/schema/core.schema\n"
            "include /etc/ldap/schema/cosine.schema\n"
            "include /etc/ldap/schema/inetorgperson.schema\n"
            "include " +
            dir_ +
            "/tvg.schema\n"
            "pidfile " +
            dir_ +
            "/slapd.pid\n"
            "modulepath /usr/lib/ldap\n"
            "moduleload back_mdb\n"
            // The global catalog is searched from the empty base; this directory
            // answers such searches from its one naming context.
            "defaultsearchbase \"" +
            std::string(kSuffix) +
            "\"\n"
            "database mdb\n"
            "maxsize 10485760\n"
            "suffix \"" +
            std::string(kSuffix) +
            "\"\n"
            "directory " +
            dir_ +
            "/db\n"
            "access to * by * read\n";
        WriteText(dir_ + "/slapd.conf", conf);
        token_ = "tvg-" + std::to_string(::getpid()) + "-" + std::to_string(instance);
        std::string all = "dn: " + std::string(kSuffix) +
                          "\nobjectClass: dcObject\nobjectClass: organization\no: " + token_ +
                          "\ndc: tvg\n\n" + ldif;
        WriteText(dir_ + "/fixture.ldif", all);
        ASSERT_EQ(Run(kSlapadd, {"-f", dir_ + "/slapd.conf", "-l", dir_ + "/fixture.ldif"}), 0)
            << "slapadd refused the fixture";
        // Another test process may take the same free port first; the server that
        // answers must be ours, recognised by the token of its suffix entry.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = FreeLoopbackPort();
            ASSERT_GT(port_, 0);
            uri_ = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
            DWORD pid = 0;
            process_ = platform::SpawnProcess(
                kSlapd, {"-f", dir_ + "/slapd.conf", "-h", uri_, "-d", "0"}, &pid);
            ASSERT_NE(process_, nullptr) << "slapd did not start";
            if (Serving()) return;
            TerminateProcess(process_, 0);
            WaitForSingleObject(process_, INFINITE);
            CloseHandle(process_);
            process_ = nullptr;
        }
        FAIL() << "slapd could not be started on a free port";
    }
    // Waits until this instance answers; false when it ended or another one answers.
    bool Serving() {
        // Deadlock guard only: the server normally answers at once.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            platform::ldap::Session s;
            std::vector<platform::ldap::Entry> found;
            if (s.Init(u"127.0.0.1", ULONG(port_)) == 0 && s.Connect() == 0) {
                if (s.Search(platform::ToUtf16(kSuffix), platform::ldap::Scope::Base,
                             u"(objectClass=*)", {"o"}, &found) == 0 &&
                    found.size() == 1 && found[0].Text("o") == platform::ToUtf16(token_))
                    return true;
                return false;
            }
            if (WaitForSingleObject(process_, 20) != WAIT_TIMEOUT) return false;
        }
        return false;
    }
    static void WriteText(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    static DWORD Run(const std::string& program, const std::vector<std::string>& args) {
        DWORD pid = 0;
        HANDLE h = platform::SpawnProcess(program, args, &pid);
        if (!h) return DWORD(-1);
        WaitForSingleObject(h, INFINITE);
        DWORD code = DWORD(-1);
        GetExitCodeProcess(h, &code);
        CloseHandle(h);
        return code;
    }

    std::string dir_;
    std::string token_;
    std::string uri_;
    int port_ = -1;
    HANDLE process_ = nullptr;
};

// Base64 of 16 GUID bytes as they are stored (the in-memory layout).
inline std::string GuidBase64(const GUID& g) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&g);
    std::string out;
    for (int i = 0; i < 16; i += 3) {
        unsigned v = b[i] << 16 | (i + 1 < 16 ? b[i + 1] << 8 : 0) | (i + 2 < 16 ? b[i + 2] : 0);
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += i + 1 < 16 ? k[(v >> 6) & 63] : '=';
        out += i + 2 < 16 ? k[v & 63] : '=';
    }
    return out;
}

}  // namespace directorytest

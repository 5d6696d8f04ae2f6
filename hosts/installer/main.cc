// tvginstall's command line: see tvginstall.cc.
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "installer.h"
#include "platform/text.h"

namespace tvginstall {

// Reads the command line and either builds a package or runs the installer on one. For build, the
// SQL text is executed into a new SQLite database, the named files are stored in its Binary table
// with their SHA-256 digests, and the finished file takes the package's name. For the other
// commands the arguments are gathered into an Options, which one Installer consumes, and its
// result is narrowed to a small exit code. A malformed command line ends in the usage text before
// a package is touched.
std::string Digest(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    // Two digits and the terminator: the byte 10 becomes "0a", so the leading zero is kept and the
    // digest has 64 characters.
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        out += b;
    }
    return out;
}

// Works on a .tmp file beside the target and renames it last, so a failed build leaves an earlier
// package at that path as it was. Returns 0 when done, 87 when the SQL file cannot be opened and
// 1603 for the other failures.
int BuildPackage(const std::string& sqlPath, const std::string& out,
                 const std::vector<std::pair<std::string, std::string>>& binaries) {
    std::ifstream in(sqlPath);
    std::stringstream sql;
    sql << in.rdbuf();
    if (!in) {
        std::cerr << "tvginstall: cannot read " << sqlPath << "\n";
        return 87;
    }
    std::string temp = out + ".tmp";
    // A failed build leaves its .tmp behind; opened again, it would still hold tables that the
    // SQL's CREATE TABLE statements would then collide with.
    std::remove(temp.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(temp.c_str(), &db) != SQLITE_OK) return 1603;
    char* error = nullptr;
    if (sqlite3_exec(db, sql.str().c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::cerr << "tvginstall: " << sqlPath << ": " << (error ? error : "") << "\n";
        sqlite3_free(error);
        sqlite3_close(db);
        return 1603;
    }
    for (const auto& [name, file] : binaries) {
        std::ifstream f(file, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (!f && !f.eof()) {
            std::cerr << "tvginstall: cannot read " << file << "\n";
            sqlite3_close(db);
            return 1603;
        }
        // Stays null if the SQL made no fitting Binary table. The step on a null statement then
        // gives a code other than SQLITE_DONE, so that case also ends in 1603.
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO Binary (Name, Data, Digest) VALUES (?, ?, ?)",
                           -1, &st, nullptr);
        std::string digest = Digest(data);
        sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, data.data(), int(data.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, digest.c_str(), -1, SQLITE_TRANSIENT);
        int rc = sqlite3_step(st);
        // Has to come before either close: sqlite3_close refuses a connection that still has an
        // open statement.
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) {
            sqlite3_close(db);
            return 1603;
        }
    }
    sqlite3_close(db);
    return std::rename(temp.c_str(), out.c_str()) == 0 ? 0 : 1603;
}

}  // namespace tvginstall

namespace {

int Usage() {
    std::cerr
        << "usage: tvginstall install|upgrade|repair|remove PACKAGE [NAME=VALUE...]\n"
           "                  [--log FILE] [--answer ID=ok|cancel|yes|no...] [--answers FILE]\n"
           "                  [--quiet] [--verbose]\n"
           "       tvginstall build SQL PACKAGE [--binary NAME=FILE...]\n";
    return 87;
}

// Takes ID=WORD in any letter case: "25=Yes" stores IDYES under "25". A missing "=", an empty id
// or an unknown word gives false and stores nothing; a repeated id takes the last answer.
bool ParseAnswer(const std::string& text, std::map<std::string, int>* out) {
    auto eq = text.find('=');
    if (eq == std::string::npos) return false;
    std::string id = text.substr(0, eq), a = text.substr(eq + 1);
    a = platform::AsciiLower(a);
    int v = a == "ok" ? IDOK : a == "cancel" ? IDCANCEL : a == "yes" ? IDYES : a == "no" ? IDNO : 0;
    if (!v || id.empty()) return false;
    (*out)[id] = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    std::string command = argv[1];
    if (command == "build") {
        if (argc < 4) return Usage();
        std::vector<std::pair<std::string, std::string>> binaries;
        for (int i = 4; i < argc; ++i) {
            std::string a = argv[i];
            if (a != "--binary" || i + 1 >= argc) return Usage();
            // Steps past the value, so each turn uses two arguments. The split is at the first
            // "=", and the file's path may contain more of them.
            std::string b = argv[++i];
            auto eq = b.find('=');
            if (eq == std::string::npos) return Usage();
            binaries.emplace_back(b.substr(0, eq), b.substr(eq + 1));
        }
        return tvginstall::BuildPackage(argv[2], argv[3], binaries);
    }
    if (command != "install" && command != "upgrade" && command != "repair" && command != "remove")
        return Usage();
    tvginstall::Options o;
    o.command = command;
    o.package = argv[2];
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--log" && i + 1 < argc) {
            o.log = argv[++i];
        } else if (a == "--answer" && i + 1 < argc) {
            if (!ParseAnswer(argv[++i], &o.answers)) return Usage();
        } else if (a == "--answers" && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            if (!in) return Usage();
            // Blank lines and lines starting with "#" are skipped; one bad line refuses the whole
            // command. Answers from the file and from --answer share one map, so the later on the
            // command line wins.
            for (std::string l; std::getline(in, l);)
                if (!l.empty() && l[0] != '#' && !ParseAnswer(l, &o.answers)) return Usage();
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a.find('=') != std::string::npos && a[0] != '-') {
            // Reached only without a leading dash, so "--log=x" is refused and not taken for a
            // property. "A=B=C" gives A the value "B=C".
            auto eq = a.find('=');
            o.properties.emplace_back(a.substr(0, eq), a.substr(eq + 1));
        } else {
            return Usage();
        }
    }
    tvginstall::Installer installer(std::move(o));
    UINT result = installer.Run();
    // Exit codes have eight bits: the installer's results map to small numbers.
    switch (result) {
        // Cut to eight bits, 1602 would come out as 66 and 1605 as 69, hence the explicit codes.
        case 0:
            return 0;
        case 1602:
            return 2;
        case 1605:
            return 5;
        default:
            return 3;
    }
}

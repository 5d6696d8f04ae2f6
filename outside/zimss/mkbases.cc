// zimss_mkbases: writes the small signature set the project ships and tests with,
// into a bases folder: a hash signature and a body signature of the EICAR test
// file (made here from its published standard text; the project stores no real
// malware), and the bases information files: master.xml (the date, and the name and
// SHA-256 digest of every signature file the anti-virus adapter may load) and
// zimset.xml (the number of signatures libclamav loads from those files), both
// signed with the build's signing tool. Without TVGSIGN and KEYFILE the tool and the
// build's key beside this program sign them.
//
//   zimss_mkbases FOLDER [TVGSIGN KEYFILE]
//
// Exit code 0 on success; 1 with a message on standard error otherwise.
#include <clamav.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace {

std::string Eicar() {
    // The standard anti-virus test text, built from two halves so that this source
    // file itself is not the test file.
    std::string a = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    std::string b = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    return a + b;
}

std::string Hex(const unsigned char* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

bool Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f.write(text.data(), std::streamsize(text.size()))) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, p, ec);
    return !ec;
}

bool Sign(const std::string& tool, const std::string& key, const std::filesystem::path& file) {
    DWORD pid = 0;
    HANDLE h = platform::SpawnProcess(tool, {"sign", "--private", key, file.string()}, &pid);
    if (!h) return false;
    WaitForSingleObject(h, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return code == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: zimss_mkbases FOLDER [TVGSIGN KEYFILE]\n");
        return 1;
    }
    std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);

    const std::string eicar = Eicar();
    const std::string name = "EICAR-Test-File";
    if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) return 1;
    unsigned char md5[16];
    unsigned int len = sizeof md5;
    if (!cl_hash_data("md5", eicar.data(), eicar.size(), md5, &len)) return 1;
    std::string hdb = Hex(md5, 16) + ":" + std::to_string(eicar.size()) + ":" + name + "\n";
    // The body signature covers the distinctive part, so the file is also found
    // inside mail attachments and archives and with a trailing line end.
    std::string body = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE";
    std::string ndb =
        name + ":0:*:" + Hex(reinterpret_cast<const unsigned char*>(body.data()), body.size()) +
        "\n";

    const std::vector<std::pair<std::string, std::string>> files = {{"zimss.hdb", hdb},
                                                                    {"zimss.ndb", ndb}};
    for (const auto& [file, text] : files) {
        if (!Write(dir / file, text)) {
            std::fprintf(stderr, "zimss_mkbases: cannot write into %s\n", dir.c_str());
            return 1;
        }
    }
    // The count published is the count libclamav reads from the listed files.
    unsigned loaded = 0;
    {
        cl_engine* engine = cl_engine_new();
        if (!engine) return 1;
        for (const auto& f : files) {
            if (cl_load((dir / f.first).c_str(), engine, &loaded, CL_DB_STDOPT) != CL_SUCCESS) {
                std::fprintf(stderr, "zimss_mkbases: libclamav refuses %s\n", f.first.c_str());
                cl_engine_free(engine);
                return 1;
            }
        }
        cl_engine_free(engine);
    }

    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char date[32];
    std::snprintf(date, sizeof date, "%02d%02d%04d %02d%02d", tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
    std::string master =
        std::string("<?xml version=\"1.0\"?>\n<UpdateFiles UpdateDate=\"") + date + "\">\n";
    for (const auto& [file, text] : files) {
        unsigned char sha[32];
        unsigned int shaLen = sizeof sha;
        if (!cl_hash_data("sha256", text.data(), text.size(), sha, &shaLen)) return 1;
        master += "  <File Name=\"" + file + "\" SHA256=\"" + Hex(sha, 32) + "\"/>\n";
    }
    master += "</UpdateFiles>\n";
    std::string zimset =
        "<?xml version=\"1.0\"?>\n<UpdateFiles>\n"
        "  <UpdateSettings Name=\"Updater/av_records\" Value=\"" +
        std::to_string(loaded) + "\"/>\n</UpdateFiles>\n";

    if (!Write(dir / "master.xml", master) || !Write(dir / "zimset.xml", zimset)) {
        std::fprintf(stderr, "zimss_mkbases: cannot write into %s\n", dir.c_str());
        return 1;
    }
    std::string tool, key;
    if (argc == 4) {
        tool = argv[2];
        key = argv[3];
    } else {
        std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
        tool = (self.parent_path() / "tvgsign").string();
        key = (self.parent_path() / "tvgsign.key").string();
    }
    if (!Sign(tool, key, dir / "master.xml") || !Sign(tool, key, dir / "zimset.xml")) {
        std::fprintf(stderr, "zimss_mkbases: signing failed\n");
        return 1;
    }
    return 0;
}

// tvgmkupdate: makes a signed update set from signature files, in the layout an update
// source serves (the set of a kind in the source's folder "av/" or "as/"): the files,
// master.xml with the date and every file's SHA-256 digest, and for the anti-virus set
// zimset.xml with the number of signatures libclamav loads from them; the information
// files are signed with tvgsign and the given private key (by default the tool and the
// build's key beside this program).
//
//   tvgmkupdate av|as SOURCE FILE... [--date "ddMMyyyy HHmm"] [--sign TVGSIGN KEYFILE]
//
// The set's folder is made anew. Exit code 0 on success; 1 with a message on standard
// error otherwise.
#include <clamav.h>
#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "setnames.h"

namespace {

namespace fs = std::filesystem;

int Fail(const std::string& why) {
    std::fprintf(stderr, "tvgmkupdate: %s\n", why.c_str());
    return 1;
}

bool ReadFile(const fs::path& p, std::string* out) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

bool WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    return f.write(text.data(), std::streamsize(text.size())) && f.flush();
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += hex[d[i] >> 4];
        s += hex[d[i] & 15];
    }
    return s;
}

bool Sign(const std::string& tool, const std::string& key, const fs::path& file) {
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
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: tvgmkupdate av|as SOURCE FILE... [--date \"ddMMyyyy HHmm\"] "
                     "[--sign TVGSIGN KEYFILE]\n");
        return 1;
    }
    const std::string kindText = argv[1];
    if (kindText != "av" && kindText != "as") return Fail("the kind is av or as");
    const updater::SetKind kind =
        kindText == "av" ? updater::SetKind::AntiVirus : updater::SetKind::ContentFiltering;
    const fs::path dir = fs::path(argv[2]) / updater::SetFolderName(kind);
    std::vector<fs::path> files;
    std::string date, tool, key;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--date" && i + 1 < argc) {
            date = argv[++i];
        } else if (a == "--sign" && i + 2 < argc) {
            tool = argv[++i];
            key = argv[++i];
        } else {
            files.emplace_back(a);
        }
    }
    if (files.empty()) return Fail("no signature files given");
    if (date.empty()) {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02d%02d%04d %02d%02d", tm.tm_mday, tm.tm_mon + 1,
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
        date = buf;
    }
    if (date.size() != 13 || date.find_first_not_of("0123456789 ") != std::string::npos)
        return Fail("the date is \"ddMMyyyy HHmm\"");
    if (tool.empty()) {
        std::error_code ec;
        fs::path self = fs::canonical("/proc/self/exe", ec).parent_path();
        tool = (self / "tvgsign").string();
        key = (self / "tvgsign.key").string();
    }

    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) return Fail("cannot make " + dir.string());
    std::string master = "<?xml version=\"1.0\"?>\n<UpdateFiles UpdateDate=\"" + date + "\">\n";
    for (const fs::path& f : files) {
        const std::string name = f.filename().string();
        if (!updater::UsableSetFileName(kind, name))
            return Fail(name + " is no name a set of this kind may list");
        std::string bytes;
        if (!ReadFile(f, &bytes)) return Fail("cannot read " + f.string());
        if (bytes.size() > updater::kMaxSetFile) return Fail(name + " is too large");
        if (!WriteFile(dir / name, bytes)) return Fail("cannot write into " + dir.string());
        master += "  <File Name=\"" + name + "\" SHA256=\"" + Sha256Hex(bytes) + "\"/>\n";
    }
    master += "</UpdateFiles>\n";
    if (!WriteFile(dir / updater::kMasterFile, master)) return Fail("cannot write master.xml");
    if (!Sign(tool, key, dir / updater::kMasterFile)) return Fail("signing master.xml failed");

    if (kind == updater::SetKind::AntiVirus) {
        // The count published is the count libclamav reads from the set's files.
        if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) return Fail("libclamav does not start");
        cl_engine* engine = cl_engine_new();
        if (!engine) return Fail("libclamav does not start");
        unsigned loaded = 0;
        for (const fs::path& f : files) {
            if (cl_load((dir / f.filename()).c_str(), engine, &loaded, CL_DB_STDOPT) !=
                CL_SUCCESS) {
                cl_engine_free(engine);
                return Fail("libclamav refuses " + f.filename().string());
            }
        }
        cl_engine_free(engine);
        std::string zimset =
            "<?xml version=\"1.0\"?>\n<UpdateFiles>\n"
            "  <UpdateSettings Name=\"Updater/av_records\" Value=\"" +
            std::to_string(loaded) + "\"/>\n</UpdateFiles>\n";
        if (!WriteFile(dir / updater::kRecordsFile, zimset)) return Fail("cannot write zimset.xml");
        if (!Sign(tool, key, dir / updater::kRecordsFile)) return Fail("signing zimset.xml failed");
    }
    return 0;
}

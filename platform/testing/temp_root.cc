#include "testing/temp_root.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// From the platform library when the test program links it (almost all do); a program
// without it makes no shared objects of a root.
namespace platform {
std::string MachineToken() __attribute__((weak));
std::size_t RemoveStaleNamedObjects() __attribute__((weak));
std::size_t RemoveStaleSections() __attribute__((weak));
}  // namespace platform

namespace platform::testing {
namespace {
std::string g_root;
}

const std::string& TestRoot() {
    return g_root;
}

std::string BinDir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return exe.parent_path().string();
}

std::string WriteFile(const std::string& relative, const std::string& bytes) {
    fs::path p = fs::path(g_root) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
}

std::string ReadFile(const std::string& absolute) {
    std::ifstream in(absolute, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// The suite's ledger, when ctest's setup opened one: the tokens of the machine roots
// the tests used, for the check after the suite.
std::string LedgerFolder() {
    std::error_code ec;
    fs::path ledger = fs::path(BinDir()).parent_path() / "test-ledger" / "roots";
    return fs::is_directory(ledger, ec) ? ledger.string() : std::string();
}

void Record(const std::string& token, const std::string& root) {
    const std::string ledger = LedgerFolder();
    if (ledger.empty() || token.empty()) return;
    std::ofstream(ledger + "/" + token, std::ios::trunc) << root;
}

// The test's root and the roots made below it (the end-to-end tests give each case an
// installed root of its own): a folder that holds a registry or named objects.
std::vector<std::string> RootsOf(const std::string& top) {
    std::vector<std::string> roots{top};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             top, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it.depth() >= 2) it.disable_recursion_pending();
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        if (fs::exists(it->path() / "registry.db", ec) || fs::exists(it->path() / "kobj", ec))
            roots.push_back(it->path().string());
    }
    return roots;
}

// As the run command does when it stops: the shared objects of the test's roots that
// no live process holds any more (those of processes the test killed) go.
void RemoveLeftSharedObjects(const std::string& top, bool remove) {
    if (!platform::MachineToken) return;
    for (const auto& root : RootsOf(top)) {
        setenv("TVG_ROOT", root.c_str(), 1);
        Record(platform::MachineToken(), root);
        if (!remove) continue;
        if (platform::RemoveStaleNamedObjects) platform::RemoveStaleNamedObjects();
        if (platform::RemoveStaleSections) platform::RemoveStaleSections();
    }
    setenv("TVG_ROOT", top.c_str(), 1);
}

// What an engine host started for one of this test's roots (its environment names the
// root) and still running as the test ends will leave: its folder goes into the ledger,
// for the check after the suite.
void RecordLiveEngineFolder(const std::string& name, long pid, const std::string& top) {
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string wanted = "TVG_ROOT=" + top;
    for (std::string var; std::getline(environ, var, '\0');) {
        if (var.rfind(wanted, 0) != 0) continue;
        const std::string ledger = LedgerFolder();
        if (ledger.empty()) return;
        std::error_code ec;
        fs::create_directories(ledger + "/../engines", ec);
        std::ofstream(ledger + "/../engines/" + name, std::ios::trunc) << var.substr(9);
        return;
    }
}

// The private temporary folders of engine hosts of this account that have ended (a
// test that kills an engine host leaves its folder, as any killed host does).
void RemoveEndedEngineFolders(const std::string& top) {
    constexpr char kPrefix[] = "tvg-zimss-";
    DIR* dir = opendir("/dev/shm");
    if (!dir) return;
    std::vector<std::string> ended;
    while (dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, kPrefix, sizeof kPrefix - 1) != 0) continue;
        char* end = nullptr;
        long pid = std::strtol(e->d_name + sizeof kPrefix - 1, &end, 10);
        if (pid <= 0 || !end || *end != '-') continue;
        std::string path = std::string("/dev/shm/") + e->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            continue;
        if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) {
            RecordLiveEngineFolder(e->d_name, pid, top);
            continue;
        }
        ended.push_back(std::move(path));
    }
    closedir(dir);
    for (const auto& d : ended) {
        std::error_code ec;
        fs::remove_all(d, ec);
    }
}

}  // namespace

}  // namespace platform::testing

namespace {
pid_t g_mainPid = 0;

// Runs after the exit handlers of everything the tests made (registered before them,
// it runs after them): what the platform releases as the process ends still finds the
// root, and nothing makes the root again once it is gone.
void CleanUpAtExit() {
    if (getpid() != g_mainPid) return;  // a child of fork() that exits: not its root
    const std::string& root = platform::testing::TestRoot();
    // TVG_TEST_KEEP_ROOT keeps everything for a look afterwards (and the check after
    // the suite lists it).
    const bool keep = std::getenv("TVG_TEST_KEEP_ROOT") != nullptr;
    platform::testing::RemoveLeftSharedObjects(root, !keep);
    if (keep) return;
    platform::testing::RemoveEndedEngineFolders(root);
    std::error_code ec;
    fs::remove_all(root, ec);
}
}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char tmpl[] = "/tmp/tvgtest.XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    platform::testing::g_root = tmpl;
    setenv("TVG_ROOT", tmpl, 1);
    // Recorded before the tests run, so that a test that ends the program is checked too.
    if (platform::MachineToken) platform::testing::Record(platform::MachineToken(), tmpl);
    g_mainPid = getpid();
    std::atexit(&CleanUpAtExit);
    return RUN_ALL_TESTS();
}

// OpenSSL keeps a per-thread error state that only its thread-exit handler frees; an
// engine's thread still running when a test program ends leaves it behind, and the
// leak check, which cannot see that thread's dynamic thread-local block here, reports
// it as lost. It is no fault of the system's code.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:CRYPTO_zalloc\n";
}

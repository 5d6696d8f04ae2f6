#include "testing/temp_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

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

}  // namespace platform::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char tmpl[] = "/tmp/tvgtest.XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    platform::testing::g_root = tmpl;
    setenv("TVG_ROOT", tmpl, 1);
    int rc = RUN_ALL_TESTS();
    if (!std::getenv("TVG_TEST_KEEP_ROOT")) {
        std::error_code ec;
        fs::remove_all(tmpl, ec);
    }
    return rc;
}

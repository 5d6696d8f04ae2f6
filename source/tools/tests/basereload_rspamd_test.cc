// basereload against rspamd started through the product's launcher in the machine
// root's folder "rspamd", as TVGRspamd runs it: the daemon reloads (new workers, its
// log shows the tool's lines beside its own) and the exit code says so; with the
// daemon stopped the tool exits with the code for "not running".
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon.h"
#include "platform/root.h"
#include "processes.h"
#include "rspamd_daemon.h"
#include "testing/temp_root.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int BaseReload(const std::vector<std::string>& args) {
    return e2e::RunProgram(platform::testing::BinDir() + "/basereload", args);
}

TEST(BaseReloadRspamd, TheRunningDaemonReloadsAndAStoppedOneIsNotRunning) {
    const std::string folder = platform::MachineRoot() + "/rspamd";
    const std::string log = folder + "/log/rspamd.log";
    tvg_rspamd::Daemon daemon;
    ASSERT_TRUE(daemon.Start(TVG_RSPAMD_CONF, folder)) << daemon.Log();

    const pid_t main = spamdaemon::MainProcess();
    ASSERT_GT(main, 0);
    const std::vector<pid_t> before = spamdaemon::Workers(main);
    ASSERT_FALSE(before.empty());

    // A command line other than "reload" does nothing and logs nothing (rspamd itself
    // may add lines meanwhile).
    const std::size_t logSize = ReadAll(log).size();
    EXPECT_EQ(BaseReload({"Reload"}), 2);
    EXPECT_EQ(BaseReload({}), 2);
    EXPECT_EQ(BaseReload({"reload", "now"}), 2);
    EXPECT_EQ(ReadAll(log).find("BASERELOAD", logSize), std::string::npos);

    EXPECT_EQ(BaseReload({"reload"}), 0) << ReadAll(log);
    EXPECT_EQ(spamdaemon::MainProcess(), main);
    const std::vector<pid_t> after = spamdaemon::Workers(main);
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](pid_t w) {
        return std::find(before.begin(), before.end(), w) == before.end();
    })) << "no new worker after the reload";
    const std::string text = ReadAll(log).substr(logSize);
    EXPECT_NE(text.find("BASERELOAD: service query results: status 3, count: "), std::string::npos)
        << text;
    EXPECT_NE(text.find("BASERELOAD: service reloaded 0"), std::string::npos) << text;
    // The reloaded daemon read its configuration again and still answers.
    EXPECT_NE(text.find("rspamd_config_post_load"), std::string::npos) << text;
    EXPECT_NE(tvg_rspamd::Request(daemon.Port(), "GET /ping HTTP/1.0\r\n\r\n", 10000).find("pong"),
              std::string::npos);

    daemon.Stop();
    EXPECT_EQ(BaseReload({"reload"}), 1);
    EXPECT_NE(ReadAll(log).find("BASERELOAD: service is not running"), std::string::npos);
}

}  // namespace

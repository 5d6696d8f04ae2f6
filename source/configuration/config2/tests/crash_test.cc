// A process killed with SIGKILL in the middle of a burst of commits leaves a
// configuration file that loads, each item holding one complete committed value.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "config/cfgmgr.h"
#include "configuration/config2/cfgcom.h"
#include "configuration/config2/cfgfilestore.h"
#include "platform/text.h"
#include "testing/temp_root.h"

extern char** environ;

namespace {

TEST(ConfigCrash, KilledMidBurstLeavesALoadableFileWithWholeItems) {
    const std::string helper = platform::testing::BinDir() + "/config2_commitburst";
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string name = "burst" + std::to_string(attempt);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string arg = "C:\\conf\\" + name + ".conf";
        char* argv[] = {const_cast<char*>(helper.c_str()), arg.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        // Let some rounds reach the file, then kill at a point that varies per attempt.
        FILE* f = fdopen(out[0], "r");
        unsigned last = 0;
        const unsigned stopAt = 20 + 17 * attempt;
        char line[64];
        while (last < stopAt && std::fgets(line, sizeof line, f)) last = unsigned(std::stoul(line));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // The helper does not wait for this reader: on a busy machine it may finish more
        // rounds before the kill lands, and their lines are still in the pipe.
        while (std::fgets(line, sizeof line, f)) last = unsigned(std::stoul(line));
        std::fclose(f);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_GE(last, stopAt);

        auto clock = std::make_shared<Config::ManualCfgClock>(0);
        Config::CCfgFileStore store(clock);
        platform::Bstr p(platform::ToUtf16(arg));
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = p.get();
        ASSERT_EQ(store.Open(&v), S_OK);
        // The kill may have left a save's temporary file: opening the store removes it.
        for (const auto& entry :
             std::filesystem::directory_iterator(platform::testing::TestRoot() + "/c/conf"))
            EXPECT_EQ(entry.path().extension(), ".conf") << entry.path();
        const std::string text = platform::testing::ReadFile(platform::testing::TestRoot() +
                                                             "/c/conf/" + name + ".conf");
        // Every item element holds one whole value.
        std::regex item(
            "<item guid=\"[0-9a-f-]{36}\" timestamp=\"[0-9/ :]+\"><subset><Value "
            "v=\"v([0-9]+)\"/></subset></item>");
        size_t items = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), item);
             it != std::sregex_iterator(); ++it) {
            ++items;
            EXPECT_LE(std::stoul((*it)[1]), last + 1);
        }
        EXPECT_EQ(items, 3u) << text;
    }
}

}  // namespace

// Each library brings the cross-process tables of the interfaces it calls or serves:
// a process that loads nothing but that library can marshal them. This test itself
// includes no table header (the identifiers are written out), so whatever table it
// finds came from the library just loaded, each in a fresh child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/module.h"
#include "platform/rpc.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

struct Table {
    const char* name;
    GUID iid;
};

struct Case {
    const char* library;
    std::vector<Table> tables;
};

const Table kWatchdog{"IWatchdog", platform::MakeGuid("1693d450-0f8c-475f-9d17-3f4831c94cc6")};
const Table kCfgMgr{"ICfgMgr", platform::MakeGuid("a439e64b-0a5a-4adf-b5ca-1f6dd86de753")};
const Table kScanMgrCfg{"IScanMgrCfg", platform::MakeGuid("43cbe8f1-b68e-4ecb-84d9-adf9b06bd1dd")};
const Table kBlobStoreCfg{"IBlobStoreCfg",
                          platform::MakeGuid("92ca80e7-e599-47b2-b134-5c1e72b87bca")};
const Table kUpdStatCfg{"IUpdStatCfg", platform::MakeGuid("0684989c-3a25-4b53-84b9-3914add4f672")};
const Table kAvEngineSubset{"IAvEngineSubset",
                            platform::MakeGuid("C7717283-A539-44C6-A331-4E157F5C7135")};
const Table kEngineHost{"IEngineHost", platform::MakeGuid("45AAC046-0726-43FA-B07B-32B17BCE59B0")};
const Table kEngineScan{"IEngineScan", platform::MakeGuid("BA6D08FA-04F8-48E1-B57E-6E480A55833E")};

// Loads the library in a child and answers the names of the tables still missing.
std::string MissingAfterLoading(const Case& c) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        std::string missing;
        std::string path = platform::testing::BinDir() + "/" + c.library;
        if (!LoadLibraryW(platform::ToUtf16(path).c_str())) {
            missing = "(not loaded)";
        } else {
            for (const Table& t : c.tables)
                if (!platform::rpc::FindInterface(t.iid)) missing += std::string(t.name) + " ";
        }
        if (!missing.empty() && write(pipeFds[1], missing.data(), missing.size()) < 0) _exit(2);
        _exit(0);
    }
    close(pipeFds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "(child failed)";
    return out;
}

TEST(LibraryTables, EachLibraryRegistersWhatItCallsAndServes) {
    const Case cases[] = {
        {"libScanner.so",
         {kWatchdog, kCfgMgr, kScanMgrCfg, kAvEngineSubset, kUpdStatCfg, kEngineHost, kEngineScan}},
        {"libBlobStore.so", {kWatchdog, kCfgMgr, kBlobStoreCfg}},
        {"libOutsideSections.so", {kScanMgrCfg, kBlobStoreCfg, kAvEngineSubset}},
    };
    // The test process itself knows none of them.
    for (const Case& c : cases)
        for (const Table& t : c.tables)
            ASSERT_EQ(platform::rpc::FindInterface(t.iid), nullptr) << t.name;
    for (const Case& c : cases) EXPECT_EQ(MissingAfterLoading(c), "") << c.library;
}

}  // namespace

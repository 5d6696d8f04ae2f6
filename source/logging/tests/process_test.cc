// Two processes: a change of the logger section announced by the service's log object
// reaches the log client of another process, which then applies the new rules.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/fileutils.h"
#include "logging/logclient_service.h"
#include "logging/logfile.h"
#include "logtext.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/wintime.h"
#include "testing/temp_root.h"

namespace {

using logtest::Utf16File;

TEST(LogPostProcesses, ChangedSectionReachesAnotherProcess) {
    ASSERT_EQ(CreateDirectoryTree(u"C:\\ipc"), S_OK);
    ASSERT_EQ(WriteFileBytes(u"C:\\ipc\\section.txt", "0", 1), S_OK);
    DWORD pid = 0;
    HANDLE child = platform::SpawnProcess(platform::testing::BinDir() + "/logpost_child", {}, &pid);
    ASSERT_NE(child, nullptr);
    // Generous guards against a hang; the child is normally ready within a second.
    bool ready = false;
    for (int i = 0; i < 6000 && !ready; ++i) {
        ready = GetFileAttributesW(u"C:\\ipc\\child-ready-0") != INVALID_FILE_ATTRIBUTES;
        if (!ready && WaitForSingleObject(child, 10) == WAIT_OBJECT_0) break;
    }
    ASSERT_TRUE(ready);

    ASSERT_EQ(WriteFileBytes(u"C:\\ipc\\section.txt", "4", 1), S_OK);
    logclient::CServiceLog service;
    EXPECT_EQ(service.Reload(), E_UNEXPECTED);  // no manager here: only the announcement

    ASSERT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
    DWORD code = 99;
    ASSERT_TRUE(GetExitCodeProcess(child, &code));
    CloseHandle(child);
    ASSERT_EQ(code, 0u);

    std::u16string raw = Utf16File(
        logclient::CLogFile::FileName(u"C:\\childlogs", u"logpost_child.raw",
                                      logclient::CLogFile::DateKeyOf(platform::NowTicks()), 0));
    EXPECT_NE(raw.find(u"\t1\t0x40100001\t<after-reload>\r\n"), std::u16string::npos);
}

// Two plug-in processes start their log clients on one section: the second raw file
// writer takes "_1". The section changes and the service announces it: both apply the
// new rules and log the event that the old rules filtered out.
TEST(LogPostProcesses, ChangedSectionReachesOtherProcesses) {
    ASSERT_EQ(CreateDirectoryTree(u"C:\\ipc"), S_OK);
    ASSERT_EQ(WriteFileBytes(u"C:\\ipc\\section.txt", "0", 1), S_OK);
    // A ready mark left by an earlier child of this root must not stand for this one.
    DeleteFileW(u"C:\\ipc\\child-ready-0");
    DeleteFileW(u"C:\\ipc\\child-ready-1");
    HANDLE children[2] = {};
    for (int n = 0; n < 2; ++n) {
        DWORD pid = 0;
        children[n] = platform::SpawnProcess(platform::testing::BinDir() + "/logpost_child",
                                             {std::to_string(n)}, &pid);
        ASSERT_NE(children[n], nullptr);
        // Generous guards against a hang; a child is normally ready within a second.
        std::u16string ready = u"C:\\ipc\\child-ready-" + std::u16string(1, char16_t(u'0' + n));
        bool seen = false;
        for (int i = 0; i < 6000 && !seen; ++i) {
            seen = GetFileAttributesW(ready.c_str()) != INVALID_FILE_ATTRIBUTES;
            if (!seen && WaitForSingleObject(children[n], 10) == WAIT_OBJECT_0) break;
        }
        ASSERT_TRUE(seen) << n;
    }

    ASSERT_EQ(WriteFileBytes(u"C:\\ipc\\section.txt", "4", 1), S_OK);
    logclient::CServiceLog service;
    EXPECT_EQ(service.Reload(), E_UNEXPECTED);  // no manager here: only the announcement

    for (HANDLE child : children) {
        ASSERT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
        DWORD code = 99;
        ASSERT_TRUE(GetExitCodeProcess(child, &code));
        CloseHandle(child);
        EXPECT_EQ(code, 0u);
    }

    ULONGLONG today = logclient::CLogFile::DateKeyOf(platform::NowTicks());
    for (int seq : {0, 1}) {
        std::u16string raw = Utf16File(
            logclient::CLogFile::FileName(u"C:\\childlogs", u"logpost_child.raw", today, seq));
        EXPECT_NE(raw.find(u"\t1\t0x40100001\t<after-reload>\r\n"), std::u16string::npos)
            << "file " << seq;
    }
}

}  // namespace

// The tvgreg and tvgevents commands against this test's machine root.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "platform/eventlog.h"
#include "platform/hresult.h"
#include "platform/registry.h"
#include "testing/temp_root.h"

namespace {

// Runs a command of the build folder with the arguments given (already quoted for
// the shell) and returns its exit code; standard output goes to *out.
int RunTool(const std::string& tool, const std::string& args, std::string* out = nullptr) {
    std::string cmd = platform::testing::BinDir() + "/" + tool + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[512];
    // The pipe is read to its end before pclose, because closing it early could end a tool that is
    // still writing and so change its exit code.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    // pclose gives a wait status, not an exit code, so the code has to be unpacked. A command that
    // did not exit normally gives -1, which no test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each case goes in through set and comes back through get, so it covers both the parsing in Set
// and the printing in Format. The shown text is the printed form: 0x23 returns as 35 with eight
// hex digits, and '00 ff 10' loses its spaces.
TEST(Tvgreg, SetsGetsDumpsAndDeletes) {
    struct Case {
        std::string args, shown;
    } cases[] = {
        {"Name sz 'Проверка связи'", "sz:Проверка связи"},
        {"Path expand_sz '%TEMP%\\x'", "expand_sz:%TEMP%\\x"},
        {"Threads dword 0x23", "dword:35 (0x00000023)"},
        {"Size qword 4294967296", "qword:4294967296 (0x0000000100000000)"},
        {"Blob binary '00 ff 10'", "binary:00ff10"},
        {"List multi_sz one two", "multi_sz:one|two"},
    };
    // The single quotes keep the backslashes and the space from the shell, so the tool gets the
    // key as one argument.
    const std::string key = "'HKLM\\Software\\Tool Test'";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_EQ(RunTool("tvgreg", "set " + key + " " + c.args), 0);
        // The value name is the part of args before the first space, so no name in the table may
        // contain one.
        std::string name = c.args.substr(0, c.args.find(' '));
        std::string out;
        ASSERT_EQ(RunTool("tvgreg", "get " + key + " " + name, &out), 0);
        EXPECT_EQ(out, c.shown + "\n");
    }
    // What the tool wrote is what the API reads.
    EXPECT_EQ(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Tool Test", u"Threads"), 35u);
    EXPECT_EQ(platform::reg::GetString(HKEY_LOCAL_MACHINE, u"Software\\Tool Test", u"Name"),
              u"Проверка связи");

    // Written through HKCR but looked for below under HKLM\Software\Classes: both must show the
    // same keys. The empty name is the default value, which dump prints as @.
    ASSERT_EQ(platform::reg::SetString(HKEY_CLASSES_ROOT, u"Sub\\Deeper", u"", u"d"),
              ERROR_SUCCESS);
    std::string dump;
    ASSERT_EQ(RunTool("tvgreg", "dump 'HKEY_LOCAL_MACHINE\\Software'", &dump), 0);
    EXPECT_NE(dump.find("[HKEY_LOCAL_MACHINE\\Software\\Tool Test]\n"), std::string::npos);
    EXPECT_NE(dump.find("\"Threads\"=dword:35 (0x00000023)\n"), std::string::npos);
    EXPECT_NE(dump.find("[HKEY_LOCAL_MACHINE\\Software\\Classes\\Sub\\Deeper]\n@=sz:d\n"),
              std::string::npos);

    // With a name, delete removes just that value, so the get after it fails with 1; without one
    // it removes Sub together with Deeper.
    EXPECT_EQ(RunTool("tvgreg", "delete " + key + " Threads"), 0);
    EXPECT_FALSE(platform::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Tool Test", u"Threads"));
    EXPECT_EQ(RunTool("tvgreg", "get " + key + " Threads"), 1);
    EXPECT_EQ(RunTool("tvgreg", "delete 'HKCR\\Sub'"), 0);
    EXPECT_TRUE(platform::reg::SubKeys(HKEY_CLASSES_ROOT, u"Sub").empty());
    EXPECT_EQ(RunTool("tvgreg", "get 'HKCR\\Sub' ''"), 1);
}

TEST(Tvgreg, RejectsBadUsage) {
    // The empty entry runs the tool with no arguments. frobnicate comes with a valid root, so it
    // passes ParseKey and is turned down at the end of main; delete HKLM is refused because its
    // path is empty.
    const char* bad[] = {"",
                         "frobnicate HKLM",
                         "get NOSUCHROOT\\x",
                         "set HKLM\\Software\\T v dword 4294967296",
                         "set HKLM\\Software\\T v dword -1",
                         "set HKLM\\Software\\T v binary 0g",
                         "set HKLM\\Software\\T v color red",
                         "delete HKLM"};
    for (const char* args : bad) EXPECT_EQ(RunTool("tvgreg", args), 2) << args;
    EXPECT_TRUE(platform::reg::SubKeys(HKEY_LOCAL_MACHINE, u"Software\\T").empty());
}

TEST(Tvgevents, ListsTheEntriesOfTheRoot) {
    HANDLE h = RegisterEventSourceW(nullptr, u"ZTR");
    ASSERT_NE(h, nullptr);
    LPCWSTR strings[] = {u"Запуск", u"второй"};
    ASSERT_TRUE(
        ReportEventW(h, EVENTLOG_WARNING_TYPE, 0, 0x81060006, nullptr, 2, 0, strings, nullptr));
    ASSERT_TRUE(
        ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, 0x01060003, nullptr, 0, 0, nullptr, nullptr));
    DeregisterEventSource(h);

    std::string out;
    ASSERT_EQ(RunTool("tvgevents", "", &out), 0);
    // The search text begins at the tab after the process id, since the record number, time and
    // process id are not known in advance.
    EXPECT_NE(out.find("\tZTR\twarning\t0\t0x81060006\tЗапуск | второй\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\tZTR\tinformation\t0\t0x01060003\t\n"), std::string::npos) << out;
    // RunTool replaces the old text in out, so the checks below see only the filtered list.
    ASSERT_EQ(RunTool("tvgevents", "--id 0x01060003", &out), 0);
    EXPECT_EQ(out.find("0x81060006"), std::string::npos);
    EXPECT_NE(out.find("0x01060003"), std::string::npos);
    EXPECT_EQ(RunTool("tvgevents", "--limit"), 2);
}

}  // namespace

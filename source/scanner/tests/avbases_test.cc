// The anti-virus bases information: reading the date and the record count from the
// signed bases files and publishing them into section UpdaterStat, and the date in
// a base-set file.
#include <gtest/gtest.h>

#include "platform/wintime.h"
#include "scanner/scannermgr.h"
#include "tests/fakeservice.h"
#include "tests/hostfixture.h"

namespace {

using namespace scantest;

// Checks the bases-reading functions against small files made on the spot. WriteBasesFile puts
// them under c/bases of the test root, which the scanner opens as C:\bases, and runs the signing
// tool on them unless a test asks for an unsigned file. Some tests call the readers directly and
// look at the returned values. The publishing test goes through the fake configuration manager and
// looks at what its commit left in S(). Files stay in place between steps, so a step rewrites only
// the file whose content it changes.
const char16_t kFolder[] = u"C:\\bases";

// Writes one bases file; signed with the build's key unless told otherwise.
void WriteBasesFile(const char* name, const std::string& xml, bool sign = true) {
    std::string path = platform::testing::WriteFile(std::string("c/bases/") + name, xml);
    if (sign) {
        const std::string bin = platform::testing::BinDir();
        // A fatal assertion needs a void function and returns from this helper only: when signing
        // fails, the failure is recorded but the calling test goes on.
        ASSERT_EQ(0, hosttest::RunProgram(bin + "/tvgsign",
                                          {"sign", "--private", bin + "/tvgsign.key", path}));
    }
}

// The date is day, month, year, then hour and minute: "30042004 1512" is 30 April 2004, 15:12.
std::string Master(const char* date) {
    return std::string("<?xml version=\"1.0\"?>\n<UpdateFiles UpdateDate=\"") + date + "\"/>\n";
}
// The unrelated setting with value 7 stands first, so a reader that took the first UpdateSettings
// without comparing names would return 7 and fail the tests.
std::string Zimset(const char* value) {
    return std::string(
               "<UpdateFiles><UpdateSettings Name=\"Other\" Value=\"7\"/>"
               "<UpdateSettings Name=\"Updater/av_records\" Value=\"") +
           value + "\"/></UpdateFiles>";
}

SYSTEMTIME AsSystemTime(const FILETIME& ft) {
    SYSTEMTIME st{};
    FileTimeToSystemTime(&ft, &st);
    return st;
}

TEST(AvBasesInfo, ReadsDateAndCount) {
    WriteBasesFile("master.xml", Master("30042004 1512"));
    WriteBasesFile("zimset.xml", Zimset("12abc"));
    FILETIME date{};
    DWORD count = 0;
    ASSERT_EQ(S_OK, scanner::ReadAvBasesInfo(kFolder, &date, &count));
    SYSTEMTIME st = AsSystemTime(date);
    EXPECT_EQ(2004, st.wYear);
    EXPECT_EQ(4, st.wMonth);
    EXPECT_EQ(30, st.wDay);
    EXPECT_EQ(15, st.wHour);
    EXPECT_EQ(12, st.wMinute);
    EXPECT_EQ(0, st.wSecond);
    EXPECT_EQ(12u, count);  // the leading digits

    // A value without leading digits still succeeds and counts as 0. The 12 left in count by the
    // first read shows that the output is really written.
    WriteBasesFile("zimset.xml", Zimset("none"));
    // The folder is also accepted with a trailing backslash.
    ASSERT_EQ(S_OK, scanner::ReadAvBasesInfo(u"C:\\bases\\", &date, &count));
    EXPECT_EQ(0u, count);
}

TEST(AvBasesInfo, RefusesBadFilesAndLeavesOutputs) {
    struct Case {
        const char* what;
        std::string master;
        bool signMaster;
        HRESULT hr;
    } cases[] = {
        {"month 13", Master("30132004 1512"), true, E_INVALIDARG},
        {"short date", Master("3004"), true, E_INVALIDARG},
        {"unsigned", Master("30042004 1512"), false, E_FAIL},
        {"not XML", "<UpdateFiles", true, E_FAIL},
    };
    // The count file stays good throughout, so each refusal below comes from master.xml.
    WriteBasesFile("zimset.xml", Zimset("5"));
    for (const auto& c : cases) {
        WriteBasesFile("master.xml", c.master, c.signMaster);
        // Recognisable starting values: a refused read must leave both outputs as they were.
        FILETIME date{1, 2};
        DWORD count = 99;
        EXPECT_EQ(c.hr, scanner::ReadAvBasesInfo(kFolder, &date, &count)) << c.what;
        EXPECT_EQ(1u, date.dwLowDateTime) << c.what;
        EXPECT_EQ(99u, count) << c.what;
    }
    FILETIME date{};
    DWORD count = 0;
    EXPECT_EQ(E_INVALIDARG, scanner::ReadAvBasesInfo(u"", &date, &count));
    EXPECT_EQ(E_INVALIDARG, scanner::ReadAvBasesInfo(kFolder, nullptr, &count));
    EXPECT_TRUE(FAILED(scanner::ReadAvBasesInfo(u"C:\\nowhere", &date, &count)));
}

TEST(AvBasesInfo, PublishesOnlyWhatVerifies) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    platform::ComPtr<CfgMgr> cfg;
    ASSERT_EQ(S_OK, CfgMgr::CreateObject(cfg.put()));
    {
        // The lock must end before the update runs: CommitObject takes the same mutex, which is
        // not recursive.
        std::lock_guard lock(S().mu);
        S().basesFolder = kFolder;
        S().commits = 0;
    }
    WriteBasesFile("zimset.xml", Zimset("42"));
    WriteBasesFile("master.xml", Master("30042004 1512"), false);  // signature check fails
    scanner::UpdateAvBasesInfo(cfg.get());
    EXPECT_EQ(0, S().commits);

    // Day and month are both valid either way round here, so this also catches a swap: 01022025
    // must give month 2 and day 1.
    WriteBasesFile("master.xml", Master("01022025 0304"));
    scanner::UpdateAvBasesInfo(cfg.get());
    std::lock_guard lock(S().mu);
    EXPECT_EQ(1, S().commits);
    EXPECT_EQ(42u, S().virusCount);
    SYSTEMTIME st = AsSystemTime(S().dbTime);
    EXPECT_EQ(2025, st.wYear);
    EXPECT_EQ(2, st.wMonth);
    EXPECT_EQ(1, st.wDay);
    EXPECT_EQ(3, st.wHour);
    EXPECT_EQ(4, st.wMinute);
}

TEST(AvBasesInfo, DateOfABaseSetFile) {
    // The explicit length of 37 keeps the text after the embedded zero byte; without it the string
    // would end at "head". The date must be found beyond that zero.
    platform::testing::WriteFile("c/bases/set.idn",
                                 std::string("head\0er Recent 17.12.26 10:20:30 tail", 37));
    FILETIME ft{};
    ASSERT_EQ(S_OK, scanner::ReadBasesDateFromSetFile(u"C:\\bases\\set.idn", &ft));
    SYSTEMTIME st = AsSystemTime(ft);
    // The two-digit year 26 is read as 2026.
    EXPECT_EQ(2026, st.wYear);
    EXPECT_EQ(12, st.wMonth);
    EXPECT_EQ(17, st.wDay);
    EXPECT_EQ(30, st.wSecond);
    platform::testing::WriteFile("c/bases/none.idn", "no date here");
    EXPECT_EQ(E_UNEXPECTED, scanner::ReadBasesDateFromSetFile(u"C:\\bases\\none.idn", &ft));
    // Here the word before the date is present but the date breaks off after the month, which is
    // refused like a missing date.
    platform::testing::WriteFile("c/bases/short.idn", "Recent 17.12");
    EXPECT_EQ(E_UNEXPECTED, scanner::ReadBasesDateFromSetFile(u"C:\\bases\\short.idn", &ft));
}

}  // namespace

// Both published reports opened in headless Chromium: the frame set loads with its
// three frames and nothing in the console, a screenshot of each report is kept as
// an artefact of the test run, and the sender address holding a script is shown as
// text and never runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "fixture.h"

namespace {

using namespace reporttest;

// The code stays -1 when the pipe cannot be opened or the shell does not exit normally, so one
// comparison with 0 covers those failures too.
struct BrowserOutput {
    int code = -1;
    std::vector<std::string> lines;
};

// Wraps a word in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'. The probe script below contains such
// quotes, and angle brackets as well.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The check runs bounded in time twice over: its own alarm, and `timeout` here.
BrowserOutput RunBrowserCheck(const std::vector<std::string>& args) {
    // TERM is sent after 180 seconds and KILL ten seconds later if the script is still there.
    std::string command =
        "timeout -k 10 180 " + Quote(TVG_PYTHON) + " " + Quote(TVG_DEVTOOLS_SCRIPT);
    for (const auto& a : args) command += " " + Quote(a);
    // Error output joins the same pipe, so a failed check can print it with the rest.
    command += " 2>&1";
    BrowserOutput out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    std::string text;
    char buf[4096];
    // The pipe is drained before pclose waits; a child with more output than the pipe holds would
    // otherwise never finish.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    const int status = pclose(p);
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.lines.push_back(line);
    return out;
}

// An absolute path begins with a slash, which gives the three slashes of a local file address.
// Spaces in the report folder's name are passed as they are.
std::string FileUrl(const fs::path& p) {
    return "file://" + fs::absolute(p).string();
}

class ReporterBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixed clock gives the same folder name in each run, so a report left by an earlier
        // run could pass for a new one.
        fs::remove_all(Host(u"C:\\Reports"));
        FakeCfg* c = nullptr;
        ASSERT_EQ(FakeCfg::CreateObject(&c), S_OK);
        cfg = ComPtr<FakeCfg>(c, false);
        clock.SetLocal(Local(2026, 3, 11, 7, 30, 0));
    }
    // Uses EXPECT because ASSERT cannot leave a function that returns a value. After a failure it
    // still returns the path, and the caller's check for index.htm ends the test.
    fs::path Publish(HRESULT (*create)(IReporter**), const std::u16string& name) {
        ComPtr<IReporter> r;
        EXPECT_EQ(create(r.put()), S_OK);
        ComPtr<IReporterInfo> info;
        EXPECT_EQ(r.As(&info), S_OK);
        EXPECT_EQ(info->SetConfig(static_cast<ICfgMgr*>(cfg.get())), S_OK);
        EXPECT_EQ(db.Connect(r.get()), S_OK);
        StartOptions o;
        o.from = FileTime(Local(2026, 3, 10));
        o.to = FileTime(Local(2026, 3, 10));
        o.name = name;
        EXPECT_EQ(Start(r.get(), o), S_OK);
        EXPECT_EQ(RunToEnd(r.get()).last, S_OK);
        // The path is computed rather than asked of the reporter: "Antivirus" with the clock at
        // 07:30:00 on 11 March gives "Antivirus 11.03.2026 07-30-00".
        return fs::path(Host(u"C:\\Reports\\" + name + u" 11.03.2026 07-30-00"));
    }

    // Declared first, so COM is running before StatDb's constructor creates the component and
    // until the other members are gone.
    ComInit com;
    ComPtr<FakeCfg> cfg;
    StatDb db;
    TestClock clock;
};

TEST_F(ReporterBrowser, ReportsOpenCleanlyAndShowHostileSendersAsText) {
    ASSERT_TRUE(fs::exists(TVG_CHROMIUM)) << "chromium is needed (scripts/packages.txt)";
    FillAvDay(db);
    FillAsDay(db);
    const fs::path av = Publish(&reporters::CreateExchAvReporter, u"Antivirus");
    const fs::path as = Publish(&reporters::CreateExchAsReporter, u"Antispam");
    ASSERT_TRUE(fs::exists(av / "index.htm"));
    ASSERT_TRUE(fs::exists(as / "index.htm"));

    const fs::path artefacts = TVG_ARTEFACTS;
    fs::create_directories(artefacts);
    const fs::path avShot = artefacts / "antivirus-report.png";
    const fs::path asShot = artefacts / "antispam-report.png";
    // Old screenshots go first, or the checks below could pass on them.
    fs::remove(avShot);
    fs::remove(asShot);
    // The address holds no single quote, so it fits the script's string literal unchanged.
    // innerText is the rendered text, so a match means the tag is displayed.
    const std::string probe =
        "JSON.stringify({scripts: document.scripts.length, ran: window.__xss === 1,"
        " shown: document.body.innerText.indexOf('" +
        kScriptSender + "') >= 0})";
    // The probes open the sender pages directly, because in index.htm `document` would be the
    // outer page without its frames' text.
    BrowserOutput out = RunBrowserCheck(
        {"--chromium", TVG_CHROMIUM, "--profile", platform::testing::TestRoot() + "/chromium",
         "--timeout", "150", "--page", FileUrl(av / "index.htm"), avShot.string(), "--page",
         FileUrl(as / "index.htm"), asShot.string(), "--eval", FileUrl(as / "excasr001.htm"), probe,
         "--eval", FileUrl(av / "excavr006.htm"), probe});
    std::string all;
    for (const auto& l : out.lines) all += l + "\n";
    ASSERT_EQ(out.code, 0) << all;

    std::vector<std::string> frames, errors, shots, evals;
    for (const auto& l : out.lines) {
        // rfind with position 0 matches at the start only: "FRAMES 4" leaves "4".
        if (l.rfind("FRAMES ", 0) == 0) frames.push_back(l.substr(7));
        if (l.rfind("ERROR ", 0) == 0) errors.push_back(l.substr(6));
        if (l.rfind("SHOT ", 0) == 0) shots.push_back(l.substr(5));
        if (l.rfind("EVAL ", 0) == 0) evals.push_back(l.substr(5));
    }
    EXPECT_TRUE(errors.empty()) << all;
    // The page and its three frames (header, navigation, report).
    EXPECT_EQ(frames, (std::vector<std::string>{"4", "4"})) << all;
    ASSERT_EQ(shots.size(), 2u) << all;
    for (const auto& shot : {avShot, asShot}) {
        const std::string png = ReadBytes(shot);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << shot;
        EXPECT_GT(png.size(), 10000u) << shot;  // a rendered page, not a blank one
    }
    // The probe's result is itself a JSON string and is printed quoted once more, hence the
    // escaped quotes.
    const std::string expected = "\"{\\\"scripts\\\":0,\\\"ran\\\":false,\\\"shown\\\":true}\"";
    EXPECT_EQ(evals, (std::vector<std::string>{expected, expected})) << all;
}

}  // namespace

// The console shell: who may use its page (against the running program), the console
// file kept byte for byte, and the roads from a person's input through the snap-in.
// The platform's headers come before the HTTP library's, whose resolver headers define
// DELETE as a macro.
#include "console.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "access.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "testing/temp_root.h"

// posix_spawn takes the child's environment explicitly. RunningConsole::Start passes this
// process's own, so the program under test sees the same settings as the test.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
// The same class ID in two forms: binary for CreateConsole in this process, text for the --snapin
// argument of the spawned program. Both must stay equal to kSnapin in testsnapin.cc, or the
// console will look for a class that the test library does not register.
constexpr CLSID kTestSnapin = platform::MakeGuid("74792be7-c97d-42a2-8845-db9a32e9b878");
const char* kTestSnapinText = "{74792BE7-C97D-42A2-8845-DB9A32E9B878}";

// Loads the snap-in's library and has it register itself, as regsvr32 would. The module is not
// freed here, so the library stays mapped for later tests. An ASSERT leaves this helper alone, not
// the test that called it, so a failure here is reported first and the caller then runs on.
void RegisterTestSnapin() {
    std::string lib = platform::testing::BinDir() + "/libtvgtestsnapin.so";
    HMODULE m = LoadLibraryW(platform::ToUtf16(lib).c_str());
    ASSERT_NE(m, nullptr);
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(m, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
}

// --- Who may use the page ------------------------------------------------------------------

TEST(ConsoleAccess, TokenCookieHostAndOrigin) {
    console::AccessRules rules{std::string(64, 'a'), {"127.0.0.1:8123", "localhost:8123"}};
    const std::string good = "tvgconsole=" + rules.token;
    // RequestView is filled by position: method, path, Host, optional Origin, Cookie header, the
    // token from the address, and the Sec-Fetch-Site value. A new field in the middle would shift
    // the values of the rows below.
    struct Case {
        const char* what;
        console::RequestView r;
        console::Access want;
    };
    // The token and the altered strings are named variables, not temporaries inside the table, so
    // a view that a case holds on them stays valid until the loop has run.
    std::string_view token = rules.token;
    std::string wrong(64, 'b');
    // The first 63 of the token's 64 characters, all of them right. A comparison that stopped at
    // the end of the shorter string would take it for the token.
    std::string shortToken = rules.token.substr(0, 63);
    std::string wrongCookie = "tvgconsole=" + wrong;
    const Case cases[] = {
        {"the cookie",
         {"GET", "/api/state", "127.0.0.1:8123", std::nullopt, good, "", ""},
         console::Access::Allow},
        {"the address's token",
         {"GET", "/", "localhost:8123", std::nullopt, "", token, "none"},
         console::Access::SetCookie},
        {"no token at all",
         {"GET", "/", "127.0.0.1:8123", std::nullopt, "", "", ""},
         console::Access::Deny},
        {"a wrong token",
         {"GET", "/", "127.0.0.1:8123", std::nullopt, "", wrong, ""},
         console::Access::Deny},
        {"a token cut short",
         {"GET", "/", "127.0.0.1:8123", std::nullopt, "", shortToken, ""},
         console::Access::Deny},
        {"a wrong cookie",
         {"GET", "/api/state", "127.0.0.1:8123", std::nullopt, wrongCookie, "", ""},
         console::Access::Deny},
        {"the token elsewhere than the page",
         {"GET", "/api/state", "127.0.0.1:8123", std::nullopt, "", token, ""},
         console::Access::Deny},
        {"a foreign Host",
         {"GET", "/api/state", "evil.example:8123", std::nullopt, good, "", ""},
         console::Access::Deny},
        {"another port",
         {"GET", "/api/state", "127.0.0.1:8124", std::nullopt, good, "", ""},
         console::Access::Deny},
        {"a foreign Origin",
         {"POST", "/api/input", "127.0.0.1:8123", std::string_view("http://evil.example"), good, "",
          ""},
         console::Access::Deny},
        {"the null Origin",
         {"POST", "/api/input", "127.0.0.1:8123", std::string_view("null"), good, "", ""},
         console::Access::Deny},
        {"its own Origin",
         {"POST", "/api/input", "127.0.0.1:8123", std::string_view("http://127.0.0.1:8123"), good,
          "", ""},
         console::Access::Allow},
        {"a cross-site fetch",
         {"GET", "/api/state", "127.0.0.1:8123", std::nullopt, good, "", "cross-site"},
         console::Access::Deny},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rest; c.what names the row
    // that failed.
    for (const Case& c : cases) EXPECT_EQ(console::CheckAccess(rules, c.r), c.want) << c.what;
    // The value ends at the semicolon and loses the space before it: "xyz " is read as "xyz".
    EXPECT_EQ(console::CookieValue("a=1; tvgconsole=xyz ; b=2", "tvgconsole"), "xyz");
    // The name has to match from its first letter. "xtvgconsole" merely ends with the wanted name
    // and gives an empty value.
    EXPECT_EQ(console::CookieValue("xtvgconsole=1", "tvgconsole"), "");
}

// Inputs as the page posts them, each with whether ParseInput takes it.
struct InputCase {
    const char* body;
    bool ok;
};
// Input and reason are made anew for each case, so nothing left over from one body can make the
// next one pass. The reason is printed with the body when the verdict is not the expected one.
void ExpectParsed(std::initializer_list<InputCase> cases) {
    for (const InputCase& c : cases) {
        console::Input in;
        std::string why;
        EXPECT_EQ(console::ParseInput(c.body, &in, &why), c.ok) << c.body << ": " << why;
    }
}

// The keys the page hands on: only those a dialog routes, named, with Shift as a flag.
TEST(ConsoleAccess, KeysAreTheOnesADialogRoutes) {
    // Key names are matched exactly, so "Escape" fails where "escape" passes, and a key code such
    // as 27 is not a name. Shift may be left out, but if present it must be a JSON boolean: 1 is
    // refused. A key without a window has nowhere to go and is refused too.
    ExpectParsed({
        {R"({"op":"key","window":"1a40","key":"escape"})", true},
        {R"({"op":"key","window":"1a40","key":"enter","shift":false})", true},
        {R"({"op":"key","window":"1a40","key":"tab","shift":true})", true},
        {R"({"op":"key","window":"1a40","key":"a"})", false},
        {R"({"op":"key","window":"1a40","key":"Escape"})", false},
        {R"({"op":"key","window":"1a40","key":27})", false},
        {R"({"op":"key","window":"1a40"})", false},
        {R"({"op":"key","window":"1a40","key":"tab","shift":1})", false},
        {R"({"op":"key","key":"escape"})", false},
    });
    console::Input in;
    // A caller that does not want the reason may pass null for it. The parser also fills in what
    // was left out, so later code can read args["shift"] without testing for its presence.
    ASSERT_TRUE(console::ParseInput(R"({"op":"key","window":"1a40","key":"tab"})", &in, nullptr));
    EXPECT_EQ(in.args["shift"], false) << "Shift not given is not held";
}

// What the page passes on from a browser document's frame: the external call's name,
// checked again here, and the frame's own document and policy.
TEST(ConsoleAccess, ExternalCallsAreCheckedAndTheFrameGetsItsOwnPolicy) {
    ExpectParsed({
        {R"({"op":"external","window":"1a40","name":"changeAction"})", true},
        {R"({"op":"external","window":"1a40","name":"$_x9"})", true},
        {R"({"op":"external","window":"1a40","name":"9lives"})", false},
        {R"({"op":"external","window":"1a40","name":"change.Action"})", false},
        {R"({"op":"external","window":"1a40","name":"</script>"})", false},
        {R"({"op":"external","window":"1a40","name":""})", false},
        {R"({"op":"external","window":"1a40"})", false},
        {R"({"op":"external","window":"0","name":"changeText"})", false},
        {R"({"op":"external","window":"1a40","name":7})", false},
    });
    console::Input in;
    std::string why;
    // The two sides of the length limit: a name of 64 characters is accepted and one of 65 is
    // refused.
    std::string longest = std::string(64, 'a'), longer = std::string(65, 'a');
    EXPECT_TRUE(console::ParseInput(
        R"({"op":"external","window":"1a40","name":")" + longest + "\"}", &in, &why));
    EXPECT_EQ(in.args["name"], longest);
    EXPECT_FALSE(console::ParseInput(
        R"({"op":"external","window":"1a40","name":")" + longer + "\"}", &in, &why));

    std::string policy = console::FramePolicy("http://127.0.0.1:8123");
    // rfind with position 0 is a test for the beginning of the string: it gives 0 on a match there
    // and npos otherwise. The sandbox allows scripts but must not allow the same origin, since
    // together they would let the framed document act with the console page's rights.
    EXPECT_EQ(policy.rfind("sandbox allow-scripts; default-src 'none';", 0), 0u) << policy;
    EXPECT_EQ(policy.find("allow-same-origin"), std::string::npos);
    EXPECT_EQ(policy.find("'self'"), std::string::npos) << "the frame reaches nothing";
    EXPECT_NE(policy.find("frame-ancestors http://127.0.0.1:8123"), std::string::npos);
    // A Host that tries to leave its place in the policy or the script stays in it.
    std::string hostile = "http://127.0.0.1:8123\";alert(1);//; script-src *";
    // The quote in this input would end the script's string and its semicolons would begin new
    // directives in the policy. The policy must come out without a script-src taken from it.
    EXPECT_EQ(console::FramePolicy(hostile).find("script-src *"), std::string::npos);
    std::string doc = console::FrameDocument("<p>x</p>", hostile);
    EXPECT_EQ(doc.find("alert(1)\""), std::string::npos);
    // What is left of the hostile address once the quote, semicolons, brackets, spaces and star
    // are dropped: 8123";alert(1);//; script-src * becomes 8123alert1//script-src. It is no usable
    // origin, but it stays inside its string.
    EXPECT_NE(doc.find("var parentOrigin = \"http://127.0.0.1:8123alert1//script-src\";"),
              std::string::npos);
    // The document ends with the caller's HTML unchanged; "<p>x</p>" is 8 characters long. The
    // frame's own script therefore stands before it.
    EXPECT_EQ(doc.substr(doc.size() - 8), "<p>x</p>");
}

// The program itself, started on a free port in the test's machine root.
class RunningConsole {
public:
    // Starts the program and waits until it has printed its address, which is the sign that it can
    // be reached. Returns false if the process could not be started or no address appeared within
    // 20 seconds. On success address, port and token are filled in; a test must not use them
    // before that.
    bool Start(const std::string& file) {
        std::string out = platform::testing::TestRoot() + "/console.out";
        std::string err = platform::testing::TestRoot() + "/console.err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child gets an empty input, and its output goes to files that can be read while it
        // runs, with no pipe to drain. Mode 0600 matters because the printed address carries the
        // token.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string prog = platform::testing::BinDir() + "/tvgconsole";
        std::vector<std::string> argv = {prog, "--snapin", kTestSnapinText, "--file", file};
        std::vector<char*> args;
        // The pointers refer to the strings inside argv, so argv must be complete before this loop
        // and must not change until posix_spawn returns. The list has to end with a null pointer.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            // The file is opened afresh on each pass, so the test sees what the child has written
            // since the last look.
            std::ifstream in(out);
            std::string line;
            if (std::getline(in, line) && line.find("?token=") != std::string::npos) {
                address = line.substr(line.find("http://"));
                port = std::stoi(address.substr(address.rfind(':') + 1));
                token = address.substr(address.find("?token=") + 7);
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Asks the program to end with SIGTERM, gives it 20 seconds, then kills it; in both cases
    // waitpid collects the process so that no zombie stays. Returns the exit code, or -1 if
    // nothing was running, the wait ran out or a signal ended the process. pid_ goes back to -1,
    // so a second call does nothing.
    int Stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        auto until = std::chrono::steady_clock::now() + 20s;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        // A process that simply died of SIGTERM gives -1 here. The value 0 that the test below
        // wants therefore means that the program caught the signal and left in its normal way.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Covers a test that an ASSERT ends early, before it reaches its own Stop: the program does
    // not outlive the object.
    ~RunningConsole() { Stop(); }
    std::string address, token;
    int port = 0;

private:
    pid_t pid_ = -1;
};

TEST(ConsoleAccess, TheRunningConsoleRefusesWhatIsNotItsOwnPage) {
    // Registration has to come before Start, because the child is told no more than the class ID
    // and must find the library through it.
    RegisterTestSnapin();
    RunningConsole con;
    ASSERT_TRUE(con.Start(platform::testing::TestRoot() + "/refuse.tvgc"));
    httplib::Client http("127.0.0.1", con.port);
    http.set_read_timeout(10, 0);
    std::string here = "127.0.0.1:" + std::to_string(con.port);
    std::string cookie = "tvgconsole=" + con.token;

    // No answer at all gives -1, so a dropped connection cannot pass for the expected 403.
    auto status = [&](const std::string& path, httplib::Headers h) {
        auto r = http.Get(path.c_str(), h);
        return r ? r->status : -1;
    };
    EXPECT_EQ(status("/", {}), 403) << "no token";
    EXPECT_EQ(status("/api/state", {}), 403) << "no token";
    EXPECT_EQ(status("/?token=" + std::string(64, '0'), {}), 403) << "a wrong token";
    EXPECT_EQ(status("/api/state", {{"Cookie", "tvgconsole=" + std::string(64, '0')}}), 403)
        << "a wrong cookie";
    EXPECT_EQ(
        status("/?token=" + con.token, {{"Host", "evil.example:" + std::to_string(con.port)}}), 403)
        << "a foreign Host";
    EXPECT_EQ(status("/api/state", {{"Cookie", cookie}, {"Host", "evil.example"}}), 403)
        << "a foreign Host";
    EXPECT_EQ(status("/api/state", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}), 403)
        << "a foreign Origin";
    auto post = http.Post("/api/input", {{"Cookie", cookie}, {"Origin", "http://evil.example"}},
                          R"({"op":"about"})", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 403) << "a foreign Origin";

    // The address's token gives the cookie once, and the page then answers.
    auto first = http.Get(("/?token=" + con.token).c_str());
    ASSERT_TRUE(first);
    // The client does not follow redirects unless told to, so the 303 itself can be examined.
    // HttpOnly keeps the cookie from scripts in the page, and SameSite=Strict keeps browsers from
    // sending it with requests that other sites start.
    EXPECT_EQ(first->status, 303);
    std::string set = first->get_header_value("Set-Cookie");
    EXPECT_NE(set.find(cookie), std::string::npos);
    EXPECT_NE(set.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
    auto page = http.Get("/", {{"Cookie", cookie}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
    EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin"));
    auto state = http.Get("/api/state", {{"Cookie", cookie}, {"Origin", "http://" + here}});
    ASSERT_TRUE(state);
    ASSERT_EQ(state->status, 200);
    json s = json::parse(state->body);
    // This is the name the test snap-in gives its root, so the answer shows that the child has
    // loaded the snap-in and asked it for its text.
    EXPECT_EQ(s["console"]["tree"]["name"], "Тестовая оснастка");
    // The cookie is good and no Origin is sent, so the request passes the access check. It fails
    // later, on "zz", which is not a hexadecimal window number; hence 400 and not 403.
    auto bad = http.Post("/api/input", {{"Cookie", cookie}}, R"({"op":"type","window":"zz"})",
                         "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    // A browser document's address: the console's own page only, and only a browser's.
    EXPECT_EQ(status("/view/1a40", {}), 403) << "no cookie";
    EXPECT_EQ(status("/view/1a40", {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}), 403)
        << "a frame's own request";
    // With a good cookie the answer changes from 403 to 404: access is settled first, and only
    // then is the view looked up.
    EXPECT_EQ(status("/view/1a40", {{"Cookie", cookie}}), 404) << "no such view";
    EXPECT_EQ(status("/view/zz", {{"Cookie", cookie}}), 404);
    // The console's frame is a real window with a valid handle, yet it is not a browser view, so
    // its number must not open anything either.
    std::string frame = s["console"]["frame"].get<std::string>();
    EXPECT_EQ(status("/view/" + frame, {{"Cookie", cookie}}), 404) << "a window that is no view";
    EXPECT_EQ(con.Stop(), 0);
}

// --- The console in this process -------------------------------------------------------------

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    MSG m;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
        else
            std::this_thread::sleep_for(1ms);
    }
    return true;
}

class ConsoleFixture : public ::testing::Test {
protected:
    // The console and its snap-in live on the test's own thread, so the thread enters a
    // single-threaded apartment before any COM object is made. The window classes and the
    // snap-in's registration must also be in place before Open.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        platform::ui::RegisterUiClasses();
        RegisterTestSnapin();
    }
    void TearDown() override {
        // The hooks capture local variables of the tests by reference. Clearing the hook here
        // covers a test that ended early, so that no later window calls into variables that are
        // gone.
        platform::ui::SetModalHook(nullptr);
        CoUninitialize();
    }
    // Returns null on failure, after recording it, so callers check the pointer before use. The
    // tests end the console with Close, not with delete.
    console::Console* Open() {
        console::Console* c = nullptr;
        std::string why;
        EXPECT_EQ(console::CreateConsole(kTestSnapin, &c, &why), S_OK) << why;
        return c;
    }
    static std::vector<BYTE> Bytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<BYTE>((std::istreambuf_iterator<char>(in)), {});
    }
    // Adds a server through the root's menu, answering the question with Yes.
    static void AddServer(console::Console* c) {
        int step = 0;
        // The hook runs for each window that waits for an answer. First comes the menu, where item
        // 1 is the snap-in's add command; that command then asks its question in a message box,
        // which gets Yes. The snapshot lists other windows as well, so the loop skips those that
        // are not w.
        platform::ui::SetModalHook([&](HWND w) {
            for (auto& v : platform::ui::Snapshot()) {
                if (v.hwnd != w) continue;
                if (v.kind == platform::ui::WindowKind::Menu) {
                    step = 1;
                    platform::ui::ChooseMenuItem(w, 1);
                } else if (v.kind == platform::ui::WindowKind::MessageBox) {
                    step = 2;
                    platform::ui::Click(GetDlgItem(w, IDYES));
                }
            }
        });
        // Node 1 is the root. Input returns after the menu and the question are done, so the hook
        // can be removed at once, and step 2 shows that both windows came up.
        ASSERT_TRUE(c->Input({{"op", "menu"}, {"node", 1}}));
        platform::ui::SetModalHook(nullptr);
        EXPECT_EQ(step, 2);
    }
};

TEST_F(ConsoleFixture, ConsoleFileIsSavedAndReadBackByteForByte) {
    std::string first = platform::testing::TestRoot() + "/first.tvgc";
    std::string second = platform::testing::TestRoot() + "/second.tvgc";
    console::Console* c = Open();
    ASSERT_NE(c, nullptr);
    // Expanding first hands the snap-in the root's handle. Without it the added servers would be
    // kept but not put into the tree.
    ASSERT_TRUE(c->Input({{"op", "expand"}, {"node", 1}}));
    AddServer(c);
    AddServer(c);
    EXPECT_TRUE(c->IsDirty());
    std::string why;
    ASSERT_EQ(c->SaveFile(first, &why), S_OK) << why;
    EXPECT_FALSE(c->IsDirty());
    json tree = c->State()["tree"];
    c->Close();

    std::vector<BYTE> file = Bytes(first);
    // The shell's header, then the snap-in's own layout: "Version", 4, two servers.
    std::vector<BYTE> state;
    ASSERT_TRUE(console::ReadConsoleFile(file, kTestSnapin, &state, &why)) << why;
    ASSERT_GE(state.size(), 16u);
    // The length is given because the marker's closing NUL belongs to the 8 bytes; a plain literal
    // would stop before it.
    EXPECT_EQ(std::string(state.begin(), state.begin() + 8), std::string("Version\0", 8));
    // Numbers are stored with the low byte first. The version takes bytes 8 to 11 and the count
    // bytes 12 to 15, so the first server's record begins at 16 with its length: 7 UTF-16 units of
    // 2 bytes make 14.
    EXPECT_EQ(state[8], 4);
    EXPECT_EQ(state[12], 2);
    EXPECT_EQ(state[16], 14) << "\"mail01\" and its NUL in UTF-16";

    c = Open();
    ASSERT_EQ(c->LoadFile(first, &why), S_OK) << why;
    ASSERT_TRUE(c->Input({{"op", "expand"}, {"node", 1}}));
    ASSERT_TRUE(c->Input({{"op", "select"}, {"node", 1}}));
    EXPECT_EQ(c->State()["tree"], tree) << "the same servers, in the same order";
    ASSERT_EQ(c->SaveFile(second, &why), S_OK) << why;
    c->Close();
    // This file was written from what was read out of the first one. Equal bytes mean that loading
    // lost nothing that saving writes, neither order nor lengths nor header.
    EXPECT_EQ(Bytes(second), file);
}

TEST(ConsoleFile, RefusesWhatIsNotOneOfItsFiles) {
    // The smallest valid state: the marker with its NUL, version 4 and a count of zero, 16 bytes
    // in all.
    std::vector<BYTE> state = {'V', 'e', 'r', 's', 'i', 'o', 'n', 0, 4, 0, 0, 0, 0, 0, 0, 0};
    std::vector<BYTE> good = console::MakeConsoleFile(kTestSnapin, state);
    std::vector<BYTE> out;
    std::string why;
    ASSERT_TRUE(console::ReadConsoleFile(good, kTestSnapin, &out, &why));
    EXPECT_EQ(out, state);
    // Each copy differs from the good file in one respect, so each refusal has one cause: a byte
    // missing at the end, a byte too many, a changed first byte, a changed byte 8. The length must
    // fit exactly, not merely suffice.
    auto cut = good;
    cut.pop_back();
    auto longer = good;
    longer.push_back(0);
    auto magic = good;
    magic[0] = 'X';
    auto version = good;
    version[8] = 2;
    const std::vector<BYTE>* bad[] = {&cut, &longer, &magic, &version};
    for (auto* b : bad) EXPECT_FALSE(console::ReadConsoleFile(*b, kTestSnapin, &out, &why));
    EXPECT_FALSE(console::ReadConsoleFile(good, GUID_NULL, &out, &why)) << "another snap-in's file";
    EXPECT_FALSE(console::ReadConsoleFile({}, kTestSnapin, &out, &why));
}

TEST_F(ConsoleFixture, PropertySheetRunsOnItsOwnThreadAndItsApplyReachesTheSnapin) {
    console::Console* c = Open();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Input({{"op", "expand"}, {"node", 1}}));
    AddServer(c);
    json tree = c->State()["tree"];
    ASSERT_EQ(tree["children"].size(), 3u);
    // The root's children are the log, the tasks and then the servers, so the first server has
    // index 2 and the size of 3 means one server.
    HSCOPEITEM server = tree["children"][2]["id"];
    ASSERT_TRUE(c->Input({{"op", "select"}, {"node", server}}));
    // Atomic because the hook writes them on the sheet's thread while this thread reads them.
    std::atomic<DWORD> sheetThread{0};
    std::atomic<int> refusals{0};
    // Clicking OK with an empty name makes the page open a message box, which calls this hook
    // again from inside the first call. The inner call counts the refusal and closes the box. The
    // outer one then goes on, types a real name into control 5 and clicks OK a second time.
    platform::ui::SetModalHook([&](HWND w) {
        for (auto& v : platform::ui::Snapshot()) {
            if (v.hwnd != w) continue;
            if (v.kind == platform::ui::WindowKind::MessageBox) {
                ++refusals;  // an empty name is refused by the page
                platform::ui::Click(GetDlgItem(w, IDOK));
                continue;
            }
            if (v.kind != platform::ui::WindowKind::PropertySheet) continue;
            sheetThread = GetCurrentThreadId();
            HWND page = reinterpret_cast<HWND>(SendMessageW(w, PSM_GETCURRENTPAGEHWND, 0, 0));
            platform::ui::TypeText(GetDlgItem(page, 5), u"");
            platform::ui::Click(GetDlgItem(w, IDOK));
            platform::ui::TypeText(GetDlgItem(page, 5), u"почта-1");
            platform::ui::Click(GetDlgItem(w, IDOK));
        }
    });
    ASSERT_TRUE(c->Input({{"op", "verb"}, {"verb", "properties"}, {"node", server}}));
    // The input merely opens the sheet. The new name comes back as a notification for this thread,
    // so messages must be pumped until the tree shows it.
    ASSERT_TRUE(PumpUntil([&] {
        json t = c->State()["tree"];
        return t["children"].size() == 3 && t["children"][2]["name"] == "Сервер почта-1";
    }));
    EXPECT_NE(sheetThread.load(), 0u);
    EXPECT_NE(sheetThread.load(), GetCurrentThreadId());
    EXPECT_EQ(refusals.load(), 1);
    EXPECT_TRUE(c->IsDirty());
    c->Close();
}

TEST_F(ConsoleFixture, OwnerDataListShowsOnlyTheRowsInView) {
    console::Console* c = Open();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Input({{"op", "expand"}, {"node", 1}}));
    json tree = c->State()["tree"];
    // The log is the first child that the snap-in inserts under its root.
    HSCOPEITEM log = tree["children"][0]["id"];
    ASSERT_TRUE(c->Input({{"op", "select"}, {"node", log}}));
    HWND list = nullptr;
    std::string hex = c->State()["list"];
    // The state gives window handles as hexadecimal text, hence base 16.
    list = reinterpret_cast<HWND>(std::stoull(hex, nullptr, 16));
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 100000);
    // Puts row 54321 at the top with 10 rows in view. Row numbers start at 0 and the shown text at
    // 1, so the first cell must read №54322. The snap-in makes that text when asked for the row.
    ASSERT_TRUE(platform::ui::ListScroll(list, 54321, 10));
    bool seen = PumpUntil([&] {
        for (auto& w : platform::ui::Snapshot())
            for (auto& ctl : w.controls)
                if (ctl.hwnd == list && !ctl.rows.empty() && ctl.rows[0].index == 54321)
                    return ctl.rows.size() == 10 && ctl.rows[0].cells[0] == u"№54322";
        return false;
    });
    EXPECT_TRUE(seen);
    c->Close();
}

}  // namespace

// The anti-spam filter behind the bridge: rspamd's answer and the setting text as the
// filter reads them; the categories a real rspamd (the product's configuration)
// gives through the bridge's exports; and what the filter does when the daemon is
// gone, silent, slow or talking nonsense, against a small scripted HTTP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer.h"
#include "enginehost/engineapi.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "rspamd_daemon.h"
#include "testing/temp_root.h"

namespace {

using namespace std::chrono_literals;

// ---- Parsers -------------------------------------------------------------------------

TEST(SpamEngineAnswer, ReadsTheActionAndTheGroupsOfItsSymbols) {
    // Each row pairs an answer with the category it must map to. For example, `add header` gives
    // 5, while `no action` with a `TVG_OBSCENE_` symbol gives 3. In rows with `ok` false the
    // category is a filler and is not compared.
    struct Case {
        const char* what;
        std::string json;
        bool ok;
        int category;
    } cases[] = {
        {"reject is spam", R"({"action":"reject","symbols":{"GTUBE":{"score":0}}})", true, 9},
        {"add header is suspicious", R"({"score":7.5,"action":"add header"})", true, 5},
        {"rewrite subject", R"({"action":"rewrite subject","symbols":{}})", true, 5},
        {"soft reject", R"({"action":"soft reject"})", true, 5},
        {"greylist is none of them", R"({"action":"greylist"})", true, 0},
        {"no action", R"({"action":"no action","symbols":{"MIME_GOOD":{"options":["a"]}}})", true,
         0},
        {"an obscene symbol", R"({"action":"no action","symbols":{"TVG_OBSCENE_WORDS":{}}})", true,
         3},
        {"a formal symbol", R"({"action":"no action","symbols":{"TVG_FORMAL_NULL_SENDER":{}}})",
         true, 1},
        {"obscene before formal",
         R"({"symbols":{"TVG_FORMAL_PRECEDENCE":{},"TVG_OBSCENE_WORDS":{}},"action":"no action"})",
         true, 3},
        {"spam before obscene", R"({"action":"reject","symbols":{"TVG_OBSCENE_WORDS":{}}})", true,
         9},
        {"a group prefix only in a description",
         R"({"action":"no action","symbols":{"X":{"description":"TVG_OBSCENE_WORDS"}}})", true, 0},
        {"an escaped name", R"({"action":"re\u006aect"})", true, 9},
        {"nested values are skipped",
         R"({"milter":{"a":[1,-2.5e3,true,false,null,{"b":[]}]},"action":"add header"})", true, 5},
        {"no action member", R"({"symbols":{"TVG_FORMAL_X":{}}})", false, 0},
        {"action not a string", R"({"action":9})", false, 0},
        {"symbols not an object", R"({"action":"reject","symbols":["TVG_OBSCENE_X"]})", false, 0},
        {"trailing text", R"({"action":"reject"} x)", false, 0},
        {"cut short", R"({"action":"reject","symbols":{"A":)", false, 0},
        {"a raw control character", std::string("{\"action\":\"re\x01ject\"}"), false, 0},
        {"a lone surrogate", R"({"action":"\udc00"})", false, 0},
        {"a leading zero", R"({"action":"reject","score":01})", false, 0},
        {"too deep",
         R"({"action":"reject","x":)" + std::string(100, '[') + std::string(100, ']') + "}", false,
         0},
        {"not an object", R"(["action","reject"])", false, 0},
        {"empty", "", false, 0},
    };
    // A fresh `Answer` for each row keeps symbols or an action from one case from leaking into the
    // next.
    for (const auto& c : cases) {
        spamfilter::Answer a;
        EXPECT_EQ(spamfilter::ParseAnswer(c.json, &a), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(spamfilter::CategoryOf(a), c.category) << c.what;
        }
    }
    // This text is well-formed JSON, so its length is what must get it refused: the padding alone
    // is `kMaxAnswer` bytes and the members around it add 28 more.
    spamfilter::Answer a;
    EXPECT_FALSE(spamfilter::ParseAnswer(
        R"({"action":"reject","pad":")" + std::string(spamfilter::kMaxAnswer, 'x') + "\"}", &a));
}

// ---- The launcher ----------------------------------------------------------------------

// What the launcher hands rspamd, with a stand-in that only exits: by default one normal
// worker per CPU this process may run on (at most 64), else the number asked for.
TEST(RspamdLauncher, RunsOneNormalWorkerPerCpuUnlessToldOtherwise) {
    // The expected count comes from the affinity mask, not from the number of CPUs in the machine.
    // The shell that `std::system` starts inherits this mask, so the test and the script count the
    // same CPUs even when the run is pinned to a few of them.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
    const int cpus = std::min(CPU_COUNT(&set), 64);
    const std::string work = platform::testing::TestRoot() + "/launcher";
    // Runs the script once in the shared work folder and returns its exit code with the text of
    // the configuration it wrote. `TVG_RSPAMD=/bin/true` applies to this one command, so no daemon
    // is left to stop afterwards.
    auto launch = [&](const std::string& workers) {
        // The cases share one folder, so the file of the previous run has to go first. Otherwise a
        // refused count such as `65` would seem to have written the configuration left by `64`.
        std::remove((work + "/rspamd.conf").c_str());
        // `workers` is deliberately outside the quotes: when it is empty the shell passes no third
        // argument at all, which is how the first case reaches the default.
        const std::string command = "TVG_RSPAMD=/bin/true '" TVG_RSPAMD_CONF "/tvg-rspamd.sh' '" +
                                    work + "' 1234 " + workers + " 2>/dev/null";
        const int status = std::system(command.c_str());
        // If the file is missing the stream does not open, inserting its buffer adds nothing, and
        // the returned text is empty. The refused cases rely on that.
        std::ifstream in(work + "/rspamd.conf");
        std::stringstream conf;
        conf << in.rdbuf();
        // A shell that was killed or could not be started gives -1, which matches no expected
        // code.
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, conf.str());
    };
    struct Case {
        std::string workers;
        int code;
        int count;  // 0: no configuration written
    } cases[] = {{"", 0, cpus}, {"3", 0, 3}, {"64", 0, 64}, {"0", 2, 0}, {"65", 2, 0}, {"x", 2, 0}};
    // Counts outside 1 to 64, and text that is no number, must end with code 2 before any
    // configuration is written.
    for (const Case& c : cases) {
        SCOPED_TRACE("workers '" + c.workers + "'");
        auto [code, conf] = launch(c.workers);
        EXPECT_EQ(c.code, code);
        if (c.count == 0) {
            EXPECT_EQ("", conf);
            continue;
        }
        // The closing semicolon matters: without it, an expected `count = 3` would also be found
        // in `count = 30`.
        EXPECT_NE(std::string::npos, conf.find("count = " + std::to_string(c.count) + ";")) << conf;
        EXPECT_NE(std::string::npos, conf.find("bind_socket = \"127.0.0.1:1234\";")) << conf;
        // The socket name carries the port, here 1234. The Unix socket test further down builds
        // the same name to find or replace the daemon's socket.
        EXPECT_NE(std::string::npos,
                  conf.find("bind_socket = \"" + work + "/run/normal-1234.sock mode=0600\";"))
            << conf;
    }
}

// Checks how the setting text becomes the URL to post to and the complete `Settings:` header line,
// and which texts are refused as a whole. A text with one bad part gives no partial setting.
TEST(SpamEngineSetting, NamesALoopbackDaemonAndItsThresholds) {
    // `checkUrl` and `header` are compared for accepted texts alone. The scores row shows the
    // rewriting: `-002.50` becomes `-2.50`, since JSON allows no leading zeros, and `reject` comes
    // before `add header` although the text names them the other way round.
    struct Case {
        const char* what;
        std::u16string text;
        bool ok;
        std::string checkUrl;
        std::string header;
    } cases[] = {
        {"empty: the default daemon", u"", true, "http://127.0.0.1:11333/checkv2", ""},
        {"all three", u"rspamd=127.0.0.1:11400; reject=15; add_header=6", true,
         "http://127.0.0.1:11400/checkv2", R"(Settings: {"actions":{"reject":15,"add header":6}})"},
        {"blanks, case, a trailing separator", u" RSPAMD = 127.1.2.3:80 ;Reject=7.5;", true,
         "http://127.1.2.3:80/checkv2", R"(Settings: {"actions":{"reject":7.5}})"},
        {"IPv6 loopback", u"rspamd=[::1]:11333", true, "http://[::1]:11333/checkv2", ""},
        {"localhost", u"rspamd=LocalHost:11333", true, "http://localhost:11333/checkv2", ""},
        {"scores as JSON wants them", u"add_header=-002.50;reject=0", true,
         "http://127.0.0.1:11333/checkv2",
         R"(Settings: {"actions":{"reject":0,"add header":-2.50}})"},
        {"not loopback", u"rspamd=10.0.0.1:11333", false, "", ""},
        {"a name to resolve", u"rspamd=mail.example.com:11333", false, "", ""},
        {"another IPv6 address", u"rspamd=[::2]:11333", false, "", ""},
        {"no port", u"rspamd=127.0.0.1", false, "", ""},
        {"port 0", u"rspamd=127.0.0.1:0", false, "", ""},
        {"port too large", u"rspamd=127.0.0.1:65536", false, "", ""},
        {"a short address", u"rspamd=127.1:11333", false, "", ""},
        {"a part over 255", u"rspamd=127.0.0.256:11333", false, "", ""},
        {"an unknown name", u"greylist=4", false, "", ""},
        {"twice", u"reject=5;reject=6", false, "", ""},
        {"no value", u"reject", false, "", ""},
        {"not a number", u"reject=1e3", false, "", ""},
        {"out of range", u"reject=10000.5", false, "", ""},
        {"a line break", u"rspamd=127.0.0.1:11333\r\nSettings: x", false, "", ""},
        {"not ASCII", u"rspamd=127.0.0.1:11333;reject=\u0661", false, "", ""},
    };
    for (const auto& c : cases) {
        spamfilter::Setting s;
        EXPECT_EQ(spamfilter::ParseSetting(c.text, &s), c.ok) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(s.checkUrl, c.checkUrl) << c.what;
        EXPECT_EQ(s.settingsHeader, c.header) << c.what;
    }
    // One character over the limit must be refused, even though blanks around the parts of a
    // setting are accepted.
    spamfilter::Setting s;
    EXPECT_FALSE(spamfilter::ParseSetting(std::u16string(spamfilter::kMaxSetting + 1, u' '), &s));
}

// ---- The bridge with the real filter -----------------------------------------------

// The engine subset the engine host hands over, with a text or a failure.
class FilterSubset final : public ISpamEngineSubset {
public:
    // Set by the fixture before the object is handed to the engine; each `getFilterSetting` call
    // copies whatever it holds at that moment.
    std::u16string text;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // Both interfaces share the one object pointer. No reference is counted here, in line with
        // the constant `AddRef` and `Release` below.
        if (riid == IID_IUnknown || riid == IID_ISpamEngineSubset) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The object is a member of the test fixture, so its lifetime does not follow references. The
    // constant results mean that no `Release` by the engine can destroy it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Reserved() override { return E_NOTIMPL; }
    // Each call allocates a new string that the caller has to free, as usual for a COM out
    // parameter. The explicit length avoids relying on a terminator.
    HRESULT getFilterSetting(BSTR* out) override {
        *out = SysAllocStringLen(text.data(), UINT(text.size()));
        return S_OK;
    }
};

// What one check gave, whichever export ran it: the return code, the two numbers from the result
// structure, and the time the call took.
struct Check {
    int rc;
    DWORD status;
    DWORD verdict;
    std::chrono::milliseconds took;
};

// Drives the bridge library through its exports, as a host would. `SetUp` loads it and calls
// `init`; a test then names a daemon with `UseSetting` or `UseDaemon` and runs checks with `Mem`,
// `Stream` or `File`, which all end in `Done`; `TearDown` calls `shutdown`. The engine is given
// the address of `subset_`, which as a fixture member is still there during `shutdown`.
class SpamEngineFilter : public ::testing::Test {
protected:
    void SetUp() override {
        lib_ = LoadLibraryW(
            platform::FromHostPath(platform::testing::BinDir() + "/libSpamEngineBridge.so")
                .c_str());
        ASSERT_NE(lib_, nullptr);
        // The cast takes its target type from the member being filled, so each export is called
        // with the signature declared for that member. `fn` is a reference, hence the
        // `remove_reference_t`.
        auto bind = [&](auto& fn, const char* name) {
            fn =
                reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(lib_, name));
            ASSERT_NE(reinterpret_cast<void*>(fn), nullptr) << name;
        };
        bind(init_, "init");
        bind(shutdown_, "shutdown");
        bind(setSubset_, "setSubset");
        bind(reloadBases_, "reloadBases");
        bind(processMem_, "processMem");
        bind(processStream_, "processStream");
        bind(checkFileW_, "checkFileW");
        ASSERT_EQ(init_(), 0);
    }
    void TearDown() override {
        // When loading failed, `SetUp` returned before any export was bound, so there is nothing
        // to shut down and `shutdown_` must not be called.
        if (lib_) {
            EXPECT_EQ(shutdown_(), 0);
        }
    }

    // The text is stored before `setSubset` is called, so the engine reads the new one even if it
    // asks for it during that call.
    void UseSetting(const std::u16string& text) {
        subset_.text = text;
        ASSERT_EQ(setSubset_(kSpamEngineSubsetId, &subset_), 0);
    }
    void UseDaemon(int port, const std::string& more = "") {
        UseSetting(platform::ToUtf16("rspamd=127.0.0.1:" + std::to_string(port) + more));
    }

    // `limit` is the time limit of the check in milliseconds. `r` starts as null so that `Done`
    // can tell whether the bridge handed out a result.
    Check Mem(const std::string& message, DWORD limit = 30000) {
        ScanResultT* r = nullptr;
        auto start = std::chrono::steady_clock::now();
        int rc = processMem_(DWORD(message.size()), message.data(), 0, 0, 9, limit, &r);
        return Done(rc, r, start);
    }
    // The stream is made before the clock starts, so `took` covers the check and not the
    // preparation.
    Check Stream(const std::string& message) {
        platform::ComPtr<IStream> s;
        EXPECT_EQ(platform::CreateMemoryStream(message.data(), message.size(), s.put()), S_OK);
        ScanResultT* r = nullptr;
        auto start = std::chrono::steady_clock::now();
        int rc = processStream_(s.get(), 9, 30000, &r);
        return Done(rc, r, start);
    }
    Check File(const std::string& message) {
        // The counter gives each message a file of its own (`mail/1`, `mail/2` and so on), so a
        // check cannot meet the content of an earlier one.
        static int n = 0;
        std::string path = platform::testing::WriteFile("mail/" + std::to_string(++n), message);
        ScanResultT* r = nullptr;
        auto start = std::chrono::steady_clock::now();
        int rc = checkFileW_(platform::FromHostPath(path).c_str(), 9, 30000, &r);
        return Done(rc, r, start);
    }
    // Turns the outcome of an export into a `Check` and releases the result, so callers must not
    // touch `r` afterwards. The time is taken first, before any freeing.
    static Check Done(int rc, ScanResultT* r, std::chrono::steady_clock::time_point start) {
        // 0xEEEE stays in place when no result was handed out. A test that expects verdict 0 after
        // a failed check therefore also proves that the bridge filled in a result.
        Check c{rc, 0xEEEE, 0xEEEE,
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)};
        if (r) {
            c.status = r->dwStatus;
            c.verdict = r->dwVerdict;
            // The string hangs off the structure, so it is freed first; once the structure is gone
            // its pointer could not be read.
            SysFreeString(r->bsObjectName);
            CoTaskMemFree(r);
        }
        return c;
    }

    HMODULE lib_ = nullptr;
    FilterSubset subset_;
    engineapi::InitFn init_;
    engineapi::ShutdownFn shutdown_;
    engineapi::SetSubsetFn setSubset_;
    engineapi::ReloadBasesFn reloadBases_;
    engineapi::ProcessMemFn processMem_;
    engineapi::ProcessStreamFn processStream_;
    engineapi::CheckFileWFn checkFileW_;
};

// The current time as a mail `Date` value. `gmtime_r` gives UTC, which is why the zone can be the
// fixed text `+0000`.
std::string Now() {
    char buf[64];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

// The envelope lines that precede a message, closed by the `DATA` line; the mail itself is
// appended directly after it. Passing `<>` as `from` gives the null sender of a delivery report.
std::string Envelope(const std::string& from, const std::string& rcpt = "bob@example.org") {
    return "HELO: 192.0.2.10\nHELONAME: mail.example.com\nMAIL FROM: " + from +
           "\nRCPT TO: " + rcpt + "\nDATA\n";
}

// A message of about 5 KiB of ordinary business text.
std::string Ham() {
    std::string body;
    for (int i = 0; body.size() < 5000; ++i)
        body += "Item " + std::to_string(i) +
                ": the delivery of the spare parts is planned for the next week.\r\n";
    // The headers are those of ordinary mail, and the date is taken at run time, so the message
    // does not age into one that rspamd scores for an old date.
    return "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\nSubject: Delivery plan\r\n"
           "Date: " +
           Now() +
           "\r\nMessage-ID: <plan-1@example.com>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n\r\nHello Bob,\r\n\r\n" +
           body + "\r\nRegards,\r\nAlice\r\n";
}

// Carries the GTUBE test line, which spam filters recognise by its exact text. It must stay on one
// line and unchanged, or the tests that expect category 9 lose their trigger.
std::string Gtube() {
    return "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\nSubject: test\r\nDate: " +
           Now() +
           "\r\nMessage-ID: <gtube-1@example.com>\r\n\r\n"
           "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";
}

// Scores between rspamd's "add header" (6) and "reject" (15) thresholds with nothing
// that depends on the clock or the network: no date, no message id, a shouting subject,
// undisclosed recipients, an HTML-only body with a link to a bare address.
std::string Suspicious() {
    // The visible link text names one host while the link itself leads to a bare address. Changing
    // any part of this message can move its score, and the threshold checks need it to be at least
    // 10 but below 15.
    return "From: \"Account Service\" <service@verify.example.com>\r\n"
           "To: undisclosed-recipients:;\r\nSubject: URGENT ACCOUNT VERIFICATION REQUIRED NOW\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n"
           "<html><body><a href=\"http://192.168.10.10/login.php\">https://bank.example.com/login"
           "</a> Dear customer, you have WON $1,000,000!!! Click here to verify your account."
           "</body></html>\r\n";
}

// Ordinary mail except for `Auto-Submitted: auto-replied`, the header that is meant to earn the
// formal category 1.
std::string AutoReply() {
    return "From: Bob <bob@example.org>\r\nTo: alice@example.com\r\nSubject: Out of office\r\n"
           "Date: " +
           Now() +
           "\r\nMessage-ID: <ooo-1@example.org>\r\nAuto-Submitted: auto-replied\r\n"
           "\r\nI am away until Monday.\r\n";
}

// The subject is a base64 encoded word and the body raw UTF-8 bytes under an 8bit transfer
// encoding, so the message holds non-ASCII text in both forms. The escapes keep the bytes
// independent of how this source is saved.
std::string Obscene() {
    return "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\nSubject: =?UTF-8?B?"
           "0J/RgNC40LLQtdGC?=\r\nDate: " +
           Now() +
           "\r\nMessage-ID: <o-1@example.com>\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\n"
           "\xD0\x9D\xD1\x83 \xD1\x82\xD1\x8B \xD0\xB8 \xD0\xBC\xD1\x83\xD0\xB4\xD0\xB0\xD0\xBA, "
           "\xD1\x87\xD0\xB5\xD1\x81\xD1\x82\xD0\xBD\xD0\xBE\xD0\xB5 "
           "\xD1\x81\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xBE.\r\n";
}

// `Precedence: bulk` is the mark that makes this formal mail; the envelope used with it has a
// normal sender, so the null sender rule cannot be what matches.
std::string Bulk() {
    return "From: List <list@example.org>\r\nTo: alice@example.com\r\nSubject: Weekly digest\r\n"
           "Date: " +
           Now() +
           "\r\nMessage-ID: <digest-7@example.org>\r\nPrecedence: bulk\r\n\r\n"
           "This week's digest.\r\n";
}

TEST_F(SpamEngineFilter, ARealRspamdGivesEveryCategory) {
    tvg_rspamd::Daemon d;
    // Everything below needs a daemon that answers, so a failed start ends the test here with the
    // daemon's log as the message. The destructor stops the daemon when the test leaves its scope.
    ASSERT_TRUE(d.Start(TVG_RSPAMD_CONF, platform::testing::TestRoot() + "/rspamd")) << d.Log();
    UseDaemon(d.Port());
    struct Case {
        const char* what;
        std::string message;
        DWORD verdict;
    } cases[] = {
        {"GTUBE", Envelope("alice@example.com") + Gtube(), 9},
        {"5 KiB of ham", Envelope("alice@example.com") + Ham(), 0},
        {"over the suspicious threshold", Envelope("service@verify.example.com") + Suspicious(), 5},
        {"an auto-reply", Envelope("bob@example.org", "alice@example.com") + AutoReply(), 1},
        {"bulk mail", Envelope("list@example.org", "alice@example.com") + Bulk(), 1},
        {"a delivery report's null sender", Envelope("<>") + Ham(), 1},
        {"obscene words", Envelope("alice@example.com") + Obscene(), 3},
        // Without an envelope the message goes as it is; the envelope's null sender is
        // then unknown, not formal.
        {"no envelope", Ham(), 0},
    };
    // The return code and the status are the same for every row, spam included: the category
    // travels in `dwVerdict`, while `dwStatus` stays at the clean value.
    for (const auto& c : cases) {
        Check r = Mem(c.message);
        EXPECT_EQ(r.rc, 0) << c.what << "\n" << d.Log();
        EXPECT_EQ(r.status, DWORD(sresultAvClean)) << c.what;
        EXPECT_EQ(r.verdict, c.verdict) << c.what;
    }
    // The other two forms of a check reach the same daemon.
    Check s = Stream(Envelope("alice@example.com") + Gtube());
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.verdict, 9u);
    Check f = File(Envelope("bob@example.org", "alice@example.com") + AutoReply());
    EXPECT_EQ(f.rc, 0);
    EXPECT_EQ(f.verdict, 1u);

    // The setting's thresholds are the daemon's for the checks that carry them.
    UseDaemon(d.Port(), "; reject=10; add_header=6");
    // The same message gave 5 under the daemon's own thresholds. With `reject` lowered to 10 it
    // must become 9, and with `add_header` raised to 50 it must drop to 0, which shows that the
    // numbers in the setting decide.
    EXPECT_EQ(Mem(Envelope("service@verify.example.com") + Suspicious()).verdict, 9u);
    UseDaemon(d.Port(), "; reject=100; add_header=50");
    EXPECT_EQ(Mem(Envelope("service@verify.example.com") + Suspicious()).verdict, 0u);
    EXPECT_EQ(reloadBases_(), 0);
    EXPECT_EQ(Mem(Envelope("alice@example.com") + Gtube()).verdict, 9u);  // rspamd forces it
}

TEST_F(SpamEngineFilter, TheMachineRootsDaemonIsAskedOverItsUnixSocket) {
    // The machine root's daemon: its socket, named by its port, beside its pid file.
    tvg_rspamd::Daemon d;
    // The daemon keeps its sockets in `run` below this folder, so the test can reach them by name.
    const std::string work = platform::testing::TestRoot() + "/rspamd";
    ASSERT_TRUE(d.Start(TVG_RSPAMD_CONF, work)) << d.Log();
    const std::string gtube = Envelope("alice@example.com") + Gtube();
    // Named after a port where nothing listens, the socket alone can answer the check.
    const int silent = tvg_rspamd::FreePort();
    // A listening Unix socket stays bound when its file is renamed: connecting through the new
    // name still reaches the daemon. The file now carries a port with no listener, so a check that
    // succeeds must have come through it.
    const std::string socket = work + "/run/normal-" + std::to_string(silent) + ".sock";
    ASSERT_EQ(std::rename((work + "/run/normal-" + std::to_string(d.Port()) + ".sock").c_str(),
                          socket.c_str()),
              0);
    UseDaemon(silent);
    Check r = Mem(gtube);
    EXPECT_EQ(r.rc, 0) << d.Log();
    EXPECT_EQ(r.verdict, 9u);
    // A socket that nothing listens on any more (left by a daemon that ended): the
    // check goes to the port, where the daemon of the setting answers.
    const std::string stale = work + "/run/normal-" + std::to_string(d.Port()) + ".sock";
    // The rename above freed the daemon's own socket name, so it can be bound again. Binding
    // without `listen` and then closing leaves the file behind, and connecting to such a file is
    // refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // `sun_path` is a short fixed array (108 bytes on Linux) and a longer path would be cut, so
    // the test root has to be short.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    UseDaemon(d.Port());
    r = Mem(gtube);
    EXPECT_EQ(r.rc, 0) << d.Log();
    EXPECT_EQ(r.verdict, 9u);
    std::remove(stale.c_str());
    // A socket of another user is none of the daemon's: the check goes to the port,
    // where nothing listens.
    UseDaemon(silent);
    // Giving a file to another user takes privilege, so this step needs the test to run as root.
    // The daemon still listens behind this socket, so the failure expected next shows that the
    // check did not use it.
    ASSERT_EQ(::chown(socket.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Mem(gtube).rc, HRESULT_FROM_WIN32(1225));
    std::remove(socket.c_str());
}

TEST_F(SpamEngineFilter, ADaemonThatStopsFailsChecksUntilItIsBack) {
    tvg_rspamd::Daemon d;
    const std::string work = platform::testing::TestRoot() + "/rspamd";
    ASSERT_TRUE(d.Start(TVG_RSPAMD_CONF, work)) << d.Log();
    UseDaemon(d.Port());
    const std::string gtube = Envelope("alice@example.com") + Gtube();
    ASSERT_EQ(Mem(gtube).verdict, 9u);

    // Kept for the restart below: the engine's setting still names this port, so the daemon has to
    // come back on the same one.
    const int port = d.Port();
    d.Stop();
    // Several checks in a row, because the first failure and the later ones may take different
    // ways through the bridge. Each must give a zeroed result and end within 5 seconds, far below
    // the 30 second limit passed in.
    for (int i = 0; i < 3; ++i) {
        Check r = Mem(gtube);
        EXPECT_LT(r.rc, 0) << i;
        EXPECT_EQ(r.verdict, 0u) << i;
        EXPECT_EQ(r.status, 0u) << i;
        EXPECT_LT(r.took, 5s) << i;
    }
    // With a port given, `Start` makes one attempt and does not move to another port. No new
    // setting is sent, so the check that follows shows that the engine finds the daemon again by
    // itself.
    ASSERT_TRUE(d.Start(TVG_RSPAMD_CONF, work, port)) << d.Log();
    Check r = Mem(gtube);
    EXPECT_EQ(r.rc, 0) << d.Log();
    EXPECT_EQ(r.verdict, 9u);

    // Another address where nothing listens: the first check finds out, the next one
    // does not get as far as the filter,
    UseDaemon(tvg_rspamd::FreePort());
    EXPECT_EQ(Mem(gtube).rc, HRESULT_FROM_WIN32(1225));
    EXPECT_EQ(Mem(gtube).rc, E_FAIL);
    // and a daemon named anew is asked by the check after.
    UseDaemon(port);
    EXPECT_EQ(Mem(gtube).verdict, 9u);
}

// A scripted stand-in for rspamd on a loopback port: it answers /ping with "pong",
// records each /checkv2 request, and answers it as told.
class ScriptedServer {
public:
    // `Answer` sends the scripted status and body. `Hang` still answers `/ping` and records the
    // check, but sends nothing back for it. `Silent` accepts connections and leaves their data
    // unread.
    enum class Mode { Answer, Hang, Silent };

    // Sets how later checks are answered, until the next call. The server thread reads the mode
    // once per round and the other two when it builds an answer, so call this between checks.
    void Script(Mode mode, const std::string& status, const std::string& body) {
        std::lock_guard lock(mu_);
        mode_ = mode;
        status_ = status;
        body_ = body;
    }

    ScriptedServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // `sin_port` is still zero at this point, so the kernel picks a free port in `bind` and
        // `getsockname` reads it back.
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 16);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, when the socket listens, the port is known and every member is
        // constructed. `mu_` and the script fields are declared after `thread_`, so starting it in
        // an initialiser would let `Run` use them too early.
        thread_ = std::jthread([this] { Run(); });
    }
    ~ScriptedServer() {
        // `Run` notices the flag after at most one 50 ms poll when idle. The join comes before the
        // close so that the thread does not poll a descriptor that is already closed.
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int Port() const { return port_; }
    // Returns a copy made under the lock, so a test can examine it while the server goes on
    // recording. Later requests need a new call.
    std::vector<std::string> Requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    // One thread serves every connection. `conns[i]` and `pending[i]` belong together, the
    // descriptor and its unprocessed bytes, so they are added to and erased from in step.
    void Run() {
        std::vector<int> conns;
        std::vector<std::string> pending;
        while (!stop_) {
            // Rebuilt each round: entry 0 is the listening socket and connection `i` sits at `i +
            // 1`. The 50 ms time-out lets the loop look at `stop_` again.
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (int c : conns) fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            Mode mode;
            {
                std::lock_guard lock(mu_);
                mode = mode_;
            }
            // Taken before a new connection is accepted. That one has no entry in `fds` yet, so it
            // is first looked at in the next round.
            const std::size_t polled = fds.size() - 1;
            if (fds[0].revents & POLLIN) {
                int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns.push_back(c);
                    pending.emplace_back();
                }
            }
            // `seen` walks the poll results and `i` the connections, which shrink when one closes.
            // With A, B and C open, closing B at `i` 1 moves C to index 1; `i` steps back and
            // forward again to 1 while `seen` goes on to 2, whose entry is C's.
            for (std::size_t i = 0, seen = 0; seen < polled; ++i, ++seen) {
                if (!(fds[seen + 1].revents & (POLLIN | POLLHUP))) continue;
                if (mode == Mode::Silent) {  // accepted, never read nor answered
                    // The unread data makes `poll` return at once each time, so without this pause
                    // the thread would spin at full speed.
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                char buf[65536];
                ssize_t n = ::recv(conns[i], buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(conns[i]);
                    conns.erase(conns.begin() + long(i));
                    pending.erase(pending.begin() + long(i));
                    // At index 0 this wraps to the largest `size_t`, and the loop's `++i` brings
                    // it back to 0, which is well defined for an unsigned type.
                    --i;
                    continue;
                }
                // A request may arrive in several pieces, so bytes are gathered here and `Serve`
                // takes out what is complete.
                pending[i].append(buf, std::size_t(n));
                Serve(conns[i], &pending[i], mode);
            }
        }
        for (int c : conns) ::close(c);
    }

    // Answers every whole request in the buffer.
    void Serve(int c, std::string* in, Mode mode) {
        for (;;) {
            auto end = in->find("\r\n\r\n");
            if (end == std::string::npos) return;
            // A request without the header counts as having no body. A match past `end` is ignored
            // because it lies in the body; 16 is the length of `Content-Length: `, so the number
            // starts right after it.
            std::size_t length = 0;
            auto cl = in->find("Content-Length: ");
            if (cl != std::string::npos && cl < end) length = std::stoul(in->substr(cl + 16));
            // With the header block ending at 100 and a length of 20, 124 bytes are needed. Until
            // then the buffer is left as it is and the next `recv` adds to it.
            if (in->size() < end + 4 + length) return;
            std::string request = in->substr(0, end + 4 + length);
            in->erase(0, end + 4 + length);
            std::string out;
            if (request.rfind("GET /ping", 0) == 0) {
                out = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong";
            } else {
                // Held to the end of this branch, as it covers the recorded requests as well as
                // the scripted status and body. The `send` below happens after it is released.
                std::lock_guard lock(mu_);
                requests_.push_back(request);
                // The request is recorded but gets no reply, and the connection stays open, so the
                // client has to run into its own time limit.
                if (mode == Mode::Hang) continue;
                // The length tells the client where the answer ends, since the server does not
                // close the connection after it.
                out = "HTTP/1.1 " + status_ +
                      "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
            }
            ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
    }

    int listen_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while `Run` reads it without taking `mu_`.
    std::atomic<bool> stop_{false};
    std::jthread thread_;
    // Guards the four fields below, which the test thread and the server thread share.
    std::mutex mu_;
    Mode mode_ = Mode::Answer;
    std::string status_ = "200 OK";
    std::string body_ = R"({"action":"no action","symbols":{}})";
    // Checks in order of arrival; `/ping` requests are left out, so a test can count checks
    // exactly.
    std::vector<std::string> requests_;
};

TEST_F(SpamEngineFilter, TheEnvelopeTravelsInHeadersAndNeverAsHeaderLines) {
    ScriptedServer server;
    UseDaemon(server.Port(), "; reject=12");
    // Two values hide a bare carriage return followed by text that looks like a header. The
    // envelope is split at line feeds, so such a value arrives whole and would add a header line
    // of its own if copied into the request.
    std::string message =
        "HELO: 192.0.2.10\nHELONAME: relay\rInjected: helo\nMAIL FROM: <a@x.example>\n"
        "RCPT TO: b@y.example\nRCPT TO: c@y.example\rInjected: rcpt\nRCPT TO: d@y.example\n"
        "DATA\nSubject: hi\r\n\r\nbody\r\n";
    ASSERT_EQ(Mem(message).rc, 0);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& r = requests[0];
    EXPECT_EQ(r.rfind("POST /checkv2 HTTP/1.1\r\n", 0), 0u) << r;
    for (const char* line :
         {"\r\nHostname: unknown\r\n", "\r\nIP: 192.0.2.10\r\n", "\r\nFrom: <a@x.example>\r\n",
          "\r\nRcpt: b@y.example\r\n", "\r\nRcpt: d@y.example\r\n",
          "\r\nSettings: {\"actions\":{\"reject\":12}}\r\n"})
        EXPECT_NE(r.find(line), std::string::npos) << line << "\n" << r;
    // The suspect values are dropped entirely, not trimmed: there is no `Helo:` header at all,
    // while the recipients before and after the bad one are still sent.
    EXPECT_EQ(r.find("Injected"), std::string::npos) << r;
    EXPECT_EQ(r.find("Helo:"), std::string::npos) << r;
    // The body is the message after the DATA line.
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "Subject: hi\r\n\r\nbody\r\n");

    // The null sender is sent as such.
    ASSERT_EQ(Mem("MAIL FROM: \nDATA\nx\n").rc, 0);
    // The earlier vector is a copy, so the second request appears only after asking again.
    requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("\r\nFrom: <>\r\n"), std::string::npos) << requests[1];
    // This envelope had no `HELO` line, so no address may be made up for it or carried over from
    // the check before.
    EXPECT_EQ(requests[1].find("\r\nIP:"), std::string::npos) << requests[1];
}

TEST_F(SpamEngineFilter, ADaemonThatIsSlowOrTalksNonsenseFailsTheCheck) {
    ScriptedServer server;
    UseDaemon(server.Port());
    const std::string message = Envelope("alice@example.com") + Gtube();
    // A daemon that answered a moment ago is not asked /ping first: a silent one is then
    // found out by the check's own time-out, else by the ping (E_FAIL from the bridge).
    constexpr int kAnyFailure = 1;
    struct Case {
        const char* what;
        ScriptedServer::Mode mode;
        std::string status, body;
        int rc;
    } cases[] = {
        {"a good answer", ScriptedServer::Mode::Answer, "200 OK", R"({"action":"reject"})", 0},
        {"no answer within the time limit", ScriptedServer::Mode::Hang, "", "", TVG_HR(0x800705B4)},
        {"an HTTP error", ScriptedServer::Mode::Answer, "500 Internal Server Error", "{}",
         HRESULT_FROM_WIN32(58)},
        {"an answer that is no JSON", ScriptedServer::Mode::Answer, "200 OK", "<html>",
         HRESULT_FROM_WIN32(58)},
        {"an answer without an action", ScriptedServer::Mode::Answer, "200 OK", R"({"symbols":{}})",
         HRESULT_FROM_WIN32(58)},
        {"accepted but never answered, not even /ping", ScriptedServer::Mode::Silent, "", "",
         kAnyFailure},
    };
    for (const auto& c : cases) {
        // The script is in place before the check starts, so the answer cannot be that of the
        // previous row.
        server.Script(c.mode, c.status, c.body);
        Check r = Mem(message, 1000);
        // `kAnyFailure` is 1, which cannot be mistaken for a failure code since those are
        // negative; it asks for any of them.
        if (c.rc == kAnyFailure) {
            EXPECT_LT(r.rc, 0) << c.what;
        } else {
            EXPECT_EQ(r.rc, c.rc) << c.what;
        }
        EXPECT_EQ(r.verdict, c.rc == 0 ? 9u : 0u) << c.what;
        EXPECT_LT(r.took, 5s) << c.what;
        // The check has to use up its 1000 ms limit here. A much earlier return would mean that it
        // failed for some other reason; 900 ms leaves room for coarse timers.
        if (c.mode == ScriptedServer::Mode::Hang) {
            EXPECT_GE(r.took, 900ms) << c.what;
        }
    }
    // A frozen real daemon is no different. (A new address reaches the engine when its
    // host restarts or reloads it, as it does after every failed check.)
    tvg_rspamd::Daemon d;
    ASSERT_TRUE(d.Start(TVG_RSPAMD_CONF, platform::testing::TestRoot() + "/rspamd")) << d.Log();
    UseDaemon(d.Port());
    ASSERT_EQ(reloadBases_(), 0);
    ASSERT_EQ(Mem(message).verdict, 9u);
    // The engine's status waits a fifth of the time limit of the check before.
    ASSERT_EQ(Mem(message, 2000).verdict, 9u);
    // The kernel still completes TCP connections for a stopped process, so the check can connect
    // and then hears nothing, unlike with a daemon that has ended.
    d.Freeze();
    Check r = Mem(message, 2000);
    // Thawed right after the check, before the results are judged, so the daemon can answer the
    // last check of the test.
    d.Thaw();
    EXPECT_LT(r.rc, 0);
    EXPECT_EQ(r.verdict, 0u);
    EXPECT_LT(r.took, 6s);
    // The reload after the failed check lets the engine reach the thawed daemon again, and the
    // next verdict must be 9 with no restart of the daemon.
    ASSERT_EQ(reloadBases_(), 0);
    EXPECT_EQ(Mem(message).verdict, 9u);
}

}  // namespace

// basereload's reload routine over the anti-spam libraries' five functions, doubled:
// each state the service can report, with what is logged at which level, whether the
// libraries are released, and the outcome with its exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"
#include "reload.h"

namespace {

using basereload::Outcome;

// Holds the answers the doubled library gives and records what it was asked. The defaults describe
// a successful reload, so a case changes only what differs from that.
struct Fake {
    HRESULT init = S_OK;
    HRESULT query = S_OK;
    int status = 3;
    DWORD count = 2;
    HRESULT reinit = S_OK;
    std::vector<std::string> calls;
    std::vector<std::pair<int, std::string>> log;
};
// The functions in FakeApi capture nothing and find the current Fake through this pointer. It must
// point to a live Fake before any of them is called.
Fake* g_fake = nullptr;

// The entries are matched by position: initialise, query, reinitialise, release, log. The first
// four add their name to calls, which lets a test check their order; log messages go to a list of
// their own, with their level.
basereload::SpamApi FakeApi() {
    return {
        [] {
            g_fake->calls.push_back("init");
            return int(g_fake->init);
        },
        [](int* status, void* count) {
            g_fake->calls.push_back("query");
            // The routine must hand in zeroed results, so a query that fails without writing
            // cannot leave it with stray values.
            EXPECT_EQ(*status, 0);
            EXPECT_EQ(*static_cast<DWORD*>(count), 0u);
            *status = g_fake->status;
            *static_cast<DWORD*>(count) = g_fake->count;
            return int(g_fake->query);
        },
        [] {
            g_fake->calls.push_back("reinit");
            return int(g_fake->reinit);
        },
        [] {
            g_fake->calls.push_back("release");
            return 0;
        },
        [](int level, const WCHAR* message) {
            g_fake->log.emplace_back(level, platform::ToUtf8(message));
        },
    };
}

using Log = std::vector<std::pair<int, std::string>>;
// The line logged at level 6 after a query that succeeds with the default status and count.
const std::pair<int, std::string> kQueried{6,
                                           "BASERELOAD: service query results: status 3, count: 2"};

// Runs the reload routine once per row and compares the result, the exit code, the exact sequence
// of library calls and the exact log. Comparing whole lists also catches an extra call or message.
TEST(BaseReload, EveryStateOfTheService) {
    struct Case {
        const char* name;
        Fake fake;
        HRESULT hr;
        Outcome outcome;
        int exitCode;
        std::vector<std::string> calls;
        Log log;
    };
    // Builds a Fake from the defaults and applies one edit, so each row shows just its deviation.
    auto fake = [](auto edit) {
        Fake f;
        edit(f);
        return f;
    };
    // Release is expected only after reinit was called, even when reinit failed; the other rows
    // end after init or query. Statuses 0, 2 and 5 are logged as not reloadable, whereas 7 and -1
    // give E_INVALIDARG with no message beyond the query line. Error codes appear in the log as
    // signed decimals: E_ACCESSDENIED, 0x80070005, reads -2147024891.
    const Case cases[] = {
        {"reloaded",
         Fake{},
         S_OK,
         Outcome::Reloaded,
         0,
         {"init", "query", "reinit", "release"},
         {kQueried, {6, "BASERELOAD: service reloaded 0"}}},
        {"reload failed",
         fake([](Fake& f) { f.reinit = E_ACCESSDENIED; }),
         E_ACCESSDENIED,
         Outcome::ReloadFailed,
         7,
         {"init", "query", "reinit", "release"},
         {kQueried, {2, "BASERELOAD: failed to reload service -2147024891"}}},
        {"not running",
         fake([](Fake& f) { f.status = 1, f.count = 0; }),
         1,
         Outcome::NotRunning,
         1,
         {"init", "query"},
         {{6, "BASERELOAD: service query results: status 1, count: 0"},
          {6, "BASERELOAD: service is not running"}}},
        {"starting",
         fake([](Fake& f) { f.status = 2; }),
         E_FAIL,
         Outcome::NotReloadable,
         3,
         {"init", "query"},
         {{6, "BASERELOAD: service query results: status 2, count: 2"},
          {2, "BASERELOAD: service is not in a reloadable state: status 2"}}},
        {"status 0",
         fake([](Fake& f) { f.status = 0; }),
         E_FAIL,
         Outcome::NotReloadable,
         3,
         {"init", "query"},
         {{6, "BASERELOAD: service query results: status 0, count: 2"},
          {2, "BASERELOAD: service is not in a reloadable state: status 0"}}},
        {"status 5",
         fake([](Fake& f) { f.status = 5; }),
         E_FAIL,
         Outcome::NotReloadable,
         3,
         {"init", "query"},
         {{6, "BASERELOAD: service query results: status 5, count: 2"},
          {2, "BASERELOAD: service is not in a reloadable state: status 5"}}},
        {"status 7",
         fake([](Fake& f) { f.status = 7; }),
         E_INVALIDARG,
         Outcome::InvalidStatus,
         4,
         {"init", "query"},
         {{6, "BASERELOAD: service query results: status 7, count: 2"}}},
        {"negative status",
         fake([](Fake& f) { f.status = -1; }),
         E_INVALIDARG,
         Outcome::InvalidStatus,
         4,
         {"init", "query"},
         {{6, "BASERELOAD: service query results: status -1, count: 2"}}},
        {"query failed",
         fake([](Fake& f) { f.query = E_UNEXPECTED; }),
         E_UNEXPECTED,
         Outcome::QueryFailed,
         6,
         {"init", "query"},
         {{3, "BASERELOAD: service query failed -2147418113"}}},
        {"init failed",
         fake([](Fake& f) { f.init = E_OUTOFMEMORY; }),
         E_OUTOFMEMORY,
         Outcome::InitFailed,
         5,
         {"init"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const and the run records into its Fake, so each case works on a copy.
        Fake f = c.fake;
        g_fake = &f;
        basereload::Result r = basereload::ReloadSpamBases(FakeApi());
        // Cleared before the checks, since f goes out of scope at the end of this pass.
        g_fake = nullptr;
        EXPECT_EQ(r.hr, c.hr);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(basereload::ExitCode(r.outcome), c.exitCode);
        EXPECT_EQ(f.calls, c.calls);
        EXPECT_EQ(f.log, c.log);
    }
}

// A 5000-character message passes through the formatting logger and must arrive as one entry cut
// to 4095 characters, not split or dropped.
TEST(BaseReload, MessagesStopAt4095Characters) {
    Fake f;
    g_fake = &f;
    const std::string longText(5000, 'x');
    basereload::SpamSyslog(FakeApi(), 6, "%s", longText.c_str());
    g_fake = nullptr;
    // Fatal on purpose: the next line reads log[0], which exists only if something was logged.
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_EQ(f.log[0].second, std::string(4095, 'x'));
}

}  // namespace

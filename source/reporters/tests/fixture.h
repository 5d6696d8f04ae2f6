// Test support of the report generators: the real statistics component (its
// library registered in the test's root) with its database filled by the test, a
// configuration manager that serves the two sections a run reads, and helpers to
// run a report to its end and read what it wrote.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/cfgmgr.h"
#include "outsidecfg/reportbuildercfg.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "reporter.h"
#include "reporterevents.h"
#include "sections/noticecfg.h"
#include "testing/temp_root.h"
#include "tvgstat/istatmgr.h"

namespace reporttest {

namespace fs = std::filesystem;
using platform::ComPtr;

// Owns one string. SysFreeString accepts null, so an empty Bstr needs no special case; copying is
// off because two owners would free the same string twice.
struct Bstr {
    BSTR p = nullptr;
    Bstr() = default;
    explicit Bstr(const std::u16string& s) : p(SysAllocStringLen(s.data(), UINT(s.size()))) {}
    ~Bstr() { SysFreeString(p); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
};

// ---- configuration ----------------------------------------------------------------

struct BuilderValues {
    // One set of values serves both fake sections, which hold a pointer to it and read it at the
    // time of the call. A test can therefore change a limit after a section was handed out.
    LONG maxLines = 1000;
    DWORD maxLinesEnabled = 1;
    std::u16string notificationAddr = u"reports@tvg.test";
    bool available = true;  // false: the sections cannot be had
};

class BuilderSection final
    : public platform::ComObject<BuilderSection,
                                 platform::DispatchImpl<BuilderSection, IReportBuilderCfg>> {
public:
    explicit BuilderSection(const BuilderValues* v) : m_v(v) {}
    // The table is empty, so this section offers no members by name; callers use the interface's
    // methods directly.
    static std::span<const platform::DispMember<BuilderSection>> DispatchMembers() { return {}; }
    HRESULT getMaxLinesEnabled(DWORD* v) override {
        *v = m_v->maxLinesEnabled;
        return S_OK;
    }
    HRESULT setMaxLinesEnabled(DWORD) override { return E_NOTIMPL; }
    HRESULT getMaxLines(LONG* v) override {
        *v = m_v->maxLines;
        return S_OK;
    }
    HRESULT setMaxLines(LONG) override { return E_NOTIMPL; }

private:
    // Not owned: it points into the FakeCfg that made the section, so that object has to outlive
    // it.
    const BuilderValues* m_v;
};

class NoticeSection final
    : public platform::ComObject<NoticeSection, platform::DispatchImpl<NoticeSection, INoticeCfg>> {
public:
    explicit NoticeSection(const BuilderValues* v) : m_v(v) {}
    static std::span<const platform::DispMember<NoticeSection>> DispatchMembers() { return {}; }
    HRESULT addNotification(NotifyItemT) override { return E_NOTIMPL; }
    HRESULT delNotification(GUID) override { return E_NOTIMPL; }
    HRESULT setNotification(GUID, NotifyItemT) override { return E_NOTIMPL; }
    HRESULT getNotifications(UINT*, NotifyItemT**) override { return E_NOTIMPL; }
    HRESULT getNotificationsByType(NotifyTypeT, UINT*, NotifyItemT**) override { return E_NOTIMPL; }
    // Allocates a new string at each call, which the caller frees, as usual for a BSTR out
    // parameter.
    HRESULT getNotificationAddr(BSTR* out) override {
        *out = SysAllocStringLen(m_v->notificationAddr.data(), UINT(m_v->notificationAddr.size()));
        return S_OK;
    }
    HRESULT setNotificationAddr(BSTR) override { return E_NOTIMPL; }

private:
    const BuilderValues* m_v;
};

class FakeCfg final : public platform::ComObject<FakeCfg, ICfgMgr> {
public:
    // Picks the section by interface id alone; the name, the flag and the time are ignored, and
    // the time is not written.
    HRESULT RequestObject(BSTR, REFIID subset, BOOL, IUnknown** section, FILETIME*) override {
        // Counted before the availability check, so refused requests are included.
        ++requests;
        if (!values.available) return E_FAIL;
        if (subset == IID_IReportBuilderCfg) {
            // Nothing is released here, so the new object's reference passes to the caller. The
            // cast selects the interface that was asked for before it is stored as IUnknown.
            BuilderSection* s = nullptr;
            BuilderSection::CreateObject(&s, &values);
            *section = static_cast<IReportBuilderCfg*>(s);
            return S_OK;
        }
        if (subset == IID_INoticeCfg) {
            NoticeSection* s = nullptr;
            NoticeSection::CreateObject(&s, &values);
            *section = static_cast<INoticeCfg*>(s);
            return S_OK;
        }
        return E_FAIL;
    }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override { return E_NOTIMPL; }
    HRESULT CommitObject(BSTR, IUnknown*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT UnregNotification(DWORD) override { return E_NOTIMPL; }

    BuilderValues values;
    int requests = 0;
};

// ---- statistics -------------------------------------------------------------------

inline SYSTEMTIME Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    // The day of the week stays 0; the conversion to FILETIME ignores that field.
    SYSTEMTIME st{};
    st.wYear = WORD(y);
    st.wMonth = WORD(mo);
    st.wDay = WORD(d);
    st.wHour = WORD(h);
    st.wMinute = WORD(mi);
    st.wSecond = WORD(s);
    st.wMilliseconds = WORD(ms);
    return st;
}

// Only changes the representation and shifts no zone, so a local time stays local. A date that
// cannot be converted fails the test but still returns a value, as a non-void function cannot use
// ASSERT.
inline FILETIME FileTime(const SYSTEMTIME& st) {
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return ft;
}

inline SYSTEMTIME SystemTime(const FILETIME& ft) {
    SYSTEMTIME st{};
    EXPECT_TRUE(FileTimeToSystemTime(&ft, &st));
    return st;
}

// An OLE date counts days from 30 December 1899 with the time as the fraction: noon on 10 March
// 2026 is 46091.5.
inline DATE OleDate(SYSTEMTIME st) {
    DATE d = 0;
    EXPECT_TRUE(SystemTimeToVariantTime(&st, &d));
    return d;
}

// An empty optional is stored as NULL, which is not the same as an empty string.
struct ScanRow {
    SYSTEMTIME at;
    int verdict;
    std::optional<std::string> virus;
    std::optional<std::string> sender;
};

// category goes to the column sclrate, action to appliedaction and saved to issaved.
struct SpamRow {
    SYSTEMTIME at;
    int category;
    int action;
    int saved;
    std::optional<std::string> sender;
};

// The statistics component's classes (the component itself and the command class
// the generators create by its ProgID), registered from its own library.
inline void RegisterStatistics() {
    // The library is not unloaded, since the registered classes live in it. A failed ASSERT leaves
    // only this function; StatDb's constructor goes on, and its own check of CoCreateInstance
    // reports the consequence.
    HMODULE lib = LoadLibraryW(u"tvgstat");
    ASSERT_NE(lib, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(lib, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
}

// A configuration manager without sections: the component takes its defaults.
class FakeNoSections final : public platform::ComObject<FakeNoSections, ICfgMgr> {
public:
    HRESULT RequestObject(BSTR, REFIID, BOOL, IUnknown**, FILETIME*) override { return E_FAIL; }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override { return E_NOTIMPL; }
    HRESULT CommitObject(BSTR, IUnknown*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT UnregNotification(DWORD) override { return E_NOTIMPL; }
};

// COM for the test's thread.
struct ComInit {
    // S_FALSE would mean that COM is already initialised on this thread, so a second ComInit
    // living beside the first fails this check.
    ComInit() { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    ~ComInit() { CoUninitialize(); }
};

// The statistics component with the database it keeps (in its default place, as
// the test's configuration has no "StatMgr" section), which the test fills directly.
class StatDb {
public:
    // The order matters: the classes are registered before one is created, and Init runs before
    // the path is asked for. Nothing here creates tables, so the rows rely on those the component
    // provides.
    StatDb() {
        RegisterStatistics();
        EXPECT_EQ(CoCreateInstance(CLSID_StatMgr, nullptr, CLSCTX_INPROC_SERVER, IID_IStatMgr,
                                   manager.put_void()),
                  S_OK);
        // Leaves db null. Connect then answers E_FAIL, and the destructor still works, as
        // sqlite3_close accepts null.
        if (!manager) return;
        FakeNoSections* none = nullptr;
        FakeNoSections::CreateObject(&none);
        ComPtr<FakeNoSections> cfg(none, false);
        EXPECT_EQ(manager->Init(static_cast<ICfgMgr*>(cfg.get()), cfg.get()), S_OK);
        // Asking the component for the path makes the test write to the very file the reports
        // read. The string belongs to the caller and is freed once converted.
        BSTR p = nullptr;
        EXPECT_EQ(manager->GetDatabasePath(&p), S_OK);
        path = platform::ToHostPath(std::u16string_view(p, SysStringLen(p)));
        SysFreeString(p);
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // Another connection to the same file may hold a lock; SQLite then retries for up to five
        // seconds instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
    }
    ~StatDb() {
        // sqlite3_close refuses to close a connection that still has prepared statements, so they
        // go first.
        Finalize();
        sqlite3_close(db);
        if (manager) manager->Term();
    }
    StatDb(const StatDb&) = delete;
    StatDb& operator=(const StatDb&) = delete;

    // One transaction spares a separate commit for each of several hundred rows. Other connections
    // do not see the rows before Commit, so it has to come before a report runs.
    void Begin() { sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr); }
    void Commit() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }

    void Add(const ScanRow& r) {
        // Prepared at the first row and reused until Finalize. The object size is fixed at 100 and
        // issaved at 0.
        if (!scan)
            sqlite3_prepare_v2(db,
                               "INSERT INTO scanstat(timestamper, senderaddr, virusname, verdict,"
                               " issaved, objsize) VALUES(?1,?2,?3,?4,0,100)",
                               -1, &scan, nullptr);
        // A statement that has been stepped must be reset before SQLite accepts new bindings.
        sqlite3_reset(scan);
        sqlite3_bind_double(scan, 1, OleDate(r.at));
        Text(scan, 2, r.sender);
        Text(scan, 3, r.virus);
        sqlite3_bind_int(scan, 4, r.verdict);
        // Also catches a failed prepare: the statement is then null and the step answers
        // SQLITE_MISUSE.
        EXPECT_EQ(sqlite3_step(scan), SQLITE_DONE);
    }
    void Add(const SpamRow& r) {
        if (!spam)
            sqlite3_prepare_v2(db,
                               "INSERT INTO asscanstat(timestamper, senderaddr, sclrate,"
                               " appliedaction, issaved, msgsize) VALUES(?1,?2,?3,?4,?5,100)",
                               -1, &spam, nullptr);
        sqlite3_reset(spam);
        sqlite3_bind_double(spam, 1, OleDate(r.at));
        Text(spam, 2, r.sender);
        sqlite3_bind_int(spam, 3, r.category);
        sqlite3_bind_int(spam, 4, r.action);
        sqlite3_bind_int(spam, 5, r.saved);
        EXPECT_EQ(sqlite3_step(spam), SQLITE_DONE);
    }
    // Clearing the pointers makes the next Add prepare anew and lets this run twice, as it does
    // from Connect and again from the destructor. Finalizing null does nothing.
    void Finalize() {
        sqlite3_finalize(scan);
        sqlite3_finalize(spam);
        scan = spam = nullptr;
    }

    // Gives the generator its connection the way the report manager has it done.
    HRESULT Connect(IReporter* reporter) {
        Finalize();
        ComPtr<IStatConnectionSource> source;
        // The component passes the connection to the reporter itself; the test never handles it
        // here.
        if (!manager || FAILED(manager.As(&source))) return E_FAIL;
        return source->ConnectReporter(reporter);
    }

    ComPtr<IStatMgr> manager;
    std::string path;
    // Public so that a test can prepare statements of its own on the same connection.
    sqlite3* db = nullptr;

private:
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the row may be gone before the
    // statement is next used.
    static void Text(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
        if (v)
            sqlite3_bind_text(st, i, v->c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, i);
    }
    sqlite3_stmt* scan = nullptr;
    sqlite3_stmt* spam = nullptr;
};

// ---- the day of statistics the report tests share ------------------------------------

// A sender address that would run script if it reached a page as markup.
inline const std::string kScriptSender = "<script>window.__xss=1</script>@evil.test";

// 2026-03-10: 432 scanned objects. Verdicts: 398 clean, 6 cured, 16 infected, 5
// suspicious, 2 damaged and one each of 6, 7, 8, 9 and the unknown 12. The 22 cured
// or infected objects: EICAR-Test-File 9, Trojan.Agent 6, no name 4, Worm.Mydoom 3;
// from the script sender 10, alice 7, bob 5. Five objects share 10:00:00, every
// other one has its own second.
inline void FillAvDay(StatDb& db) {
    db.Begin();
    int second = 0;
    auto next = [&] {
        ++second;  // from 00:00:01 on, skipping 10:00:00
        // 36000 seconds is 10:00:00, kept for the shared peak. The 427 calls made here end at
        // 00:07:07, so the skip takes effect only if the counts grow a great deal.
        if (second == 36000) ++second;
        return Local(2026, 3, 10, second / 3600, (second / 60) % 60, second % 60);
    };
    // Names and senders run over the same index but change at different places. The script sender
    // has 0 to 9, thus nine EICAR-Test-File and one Trojan.Agent; bob has 17 to 21, two without a
    // name and three Worm.Mydoom.
    std::vector<std::optional<std::string>> names;
    for (int i = 0; i < 9; ++i) names.push_back("EICAR-Test-File");
    for (int i = 0; i < 6; ++i) names.push_back("Trojan.Agent");
    for (int i = 0; i < 4; ++i) names.push_back(std::nullopt);
    for (int i = 0; i < 3; ++i) names.push_back("Worm.Mydoom");
    for (int i = 0; i < 22; ++i) {
        const std::string sender = i < 10   ? kScriptSender
                                   : i < 17 ? "alice@corp.test"
                                            : "bob@corp.test";
        db.Add(ScanRow{next(), i < 6 ? 2 : 3, names[std::size_t(i)], sender});
    }
    const std::pair<int, int> others[] = {{1, 398}, {4, 5}, {5, 2}, {6, 1},
                                          {7, 1},   {8, 1}, {9, 1}, {12, 1}};
    int peak = 0;
    for (auto [verdict, count] : others)
        for (int i = 0; i < count; ++i) {
            // peak runs on across the verdicts, so the first five objects, of verdict 1, share the
            // second. The busiest second of the day therefore holds five.
            SYSTEMTIME at = peak < 5 ? Local(2026, 3, 10, 10, 0, 0) : next();
            ++peak;
            db.Add(ScanRow{at, verdict, {}, {"carol@corp.test"}});
        }
    // Outside the day.
    db.Add(ScanRow{Local(2026, 3, 9, 23, 59, 59), 3, {"Outside"}, {"early@corp.test"}});
    // Midnight is the first moment after the day. With verdict 3 and a name of its own, a row let
    // in by a wrong bound would show in the virus list and in the counts.
    db.Add(ScanRow{Local(2026, 3, 11, 0, 0, 0), 3, {"Outside"}, {"late@corp.test"}});
    db.Commit();
}

// 2026-03-10: 100 classified messages: 50 clean, 30 spam, 10 suspicious, 6 obscene,
// 4 formal. The 50 others than clean come from: the script sender 20 (spam), zzz 15
// (spam 10, suspicious 5), yyy 8 (suspicious 5, obscene 3), no sender 3 (obscene),
// bbb 2 (formal), aaa 2 (formal). Their actions: 25 to junk, 15 rejected, 6 deleted,
// 3 passed, 1 unknown (7). 12 of them were backed up; 4 more on the day before.
// Seven messages share 12:00:00.
inline void FillAsDay(StatDb& db) {
    db.Begin();
    int second = 0;
    auto next = [&] {
        ++second;
        // 43200 seconds is 12:00:00, the second shared by the first seven messages.
        if (second == 43200) ++second;
        return Local(2026, 3, 10, second / 3600, (second / 60) % 60, second % 60);
    };
    struct Group {
        std::optional<std::string> sender;
        int category;
        int count;
    };
    // bbb stands before aaa with the same count, so a list that breaks ties by name has to reverse
    // the order of insertion.
    const Group groups[] = {{kScriptSender, 9, 20}, {"zzz@x.test", 9, 10}, {"zzz@x.test", 5, 5},
                            {"yyy@x.test", 5, 5},   {"yyy@x.test", 3, 3},  {std::nullopt, 3, 3},
                            {"bbb@x.test", 1, 2},   {"aaa@x.test", 1, 2}};
    // These counts must add up to the 50 messages of the groups, because the flat list is indexed
    // by message number. Messages 0 to 24 get action 3, 25 to 39 action 1, and the last one, 49,
    // action 7.
    const std::pair<int, int> actions[] = {{3, 25}, {1, 15}, {2, 6}, {0, 3}, {7, 1}};
    std::vector<int> actionOf;
    for (auto [a, n] : actions)
        for (int i = 0; i < n; ++i) actionOf.push_back(a);
    // i runs on over the groups while k restarts. Messages 0 to 11 are the backed-up ones, so they
    // belong to the script sender.
    int i = 0, peak = 0;
    for (const auto& g : groups)
        for (int k = 0; k < g.count; ++k, ++i) {
            SYSTEMTIME at = peak < 7 ? Local(2026, 3, 10, 12, 0, 0) : next();
            ++peak;
            db.Add(SpamRow{at, g.category, actionOf[std::size_t(i)], i < 12 ? 1 : 0, g.sender});
        }
    // Clean messages carry action 0 like the three passed ones. A count of actions that did not
    // leave out category 0 would find 53 instead of 3.
    for (int k = 0; k < 50; ++k) db.Add(SpamRow{next(), 0, 0, 0, {"clean@x.test"}});
    // Saved, but outside the day: a total over the whole table finds 16 backups, the day only 12.
    for (int k = 0; k < 4; ++k)
        db.Add(SpamRow{Local(2026, 3, 9, 8, 0, k), 9, 3, 1, {"before@x.test"}});
    db.Commit();
}

// ---- runs -------------------------------------------------------------------------

struct StartOptions {
    // The defaults publish to a folder and send no mail. from and to start at zero, so a test of a
    // given day sets both.
    DWORD period = 2;
    DWORD recentCount = 0;
    DWORD recentType = 0;
    FILETIME from{};
    FILETIME to{};
    DWORD publish = 1;
    std::u16string publishDir = u"C:\\Reports";
    DWORD sendByEmail = 0;
    // Unset reaches the reporter as a null pointer, while an empty text arrives as an allocated
    // empty string; a test can tell the two cases apart.
    std::optional<std::u16string> to_list;
    std::optional<std::u16string> cc;
    std::u16string name = u"Weekly";
};

// Calls Start with the options' strings alive for the call.
inline HRESULT Start(IReporter* r, const StartOptions& o) {
    // The settings carry bare pointers to these strings, which are freed on return. Whatever a
    // reporter needs in a later Run it must have copied during Start.
    Bstr dir(o.publishDir), name(o.name);
    Bstr to, cc;
    if (o.to_list) to.p = SysAllocString(o.to_list->c_str());
    if (o.cc) cc.p = SysAllocString(o.cc->c_str());
    ReportStartSettings s{};
    s.ReportPeriod = o.period;
    s.RecentCount = o.recentCount;
    s.ReportRecentType = o.recentType;
    s.From = o.from;
    s.To = o.to;
    s.Publish = o.publish;
    s.PublishDir = dir.p;
    s.SendByEmail = o.sendByEmail;
    s.bsTo = to.p;
    s.bsCC = cc.p;
    s.Name = name.p;
    return r->Start(s);
}

// results keeps the answers in the order of the calls, so its size equals calls and its final
// entry equals last.
struct RunResult {
    int calls = 0;
    HRESULT last = S_OK;
    std::vector<HRESULT> results;
};

// Runs until a call answers anything but S_FALSE (with a bound against a loop).
inline RunResult RunToEnd(IReporter* r, int limit = 100) {
    // Run is called at least once. At the limit last is still S_FALSE, so a reporter that never
    // finishes fails the caller's comparison with S_OK instead of hanging the test.
    RunResult out;
    do {
        out.last = r->Run();
        out.results.push_back(out.last);
        ++out.calls;
    } while (out.last == S_FALSE && out.calls < limit);
    return out;
}

inline std::string Host(const std::u16string& platformPath) {
    return platform::ToHostPath(platformPath);
}

// Binary mode keeps line ends and image bytes unchanged. A file that cannot be opened gives an
// empty string, so callers see a mismatch and no exception.
inline std::string ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The folders directly below a host folder.
inline std::vector<fs::path> Folders(const fs::path& parent) {
    std::vector<fs::path> out;
    // With an error code a missing folder gives an empty list instead of an exception.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(parent, ec))
        if (e.is_directory()) out.push_back(e.path());
    return out;
}

inline std::vector<std::string> FileNames(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets a test compare against a fixed list. Subfolders
    // are listed too.
    std::sort(out.begin(), out.end());
    return out;
}

// Every event reported while it lives.
class EventLog {
public:
    // The observer is registered by address, so it is a member and lives as long as the log. The
    // destructor clears the registration and restores no earlier one, which allows for one log at
    // a time.
    EventLog() {
        m_observer = [this](DWORD id, const std::vector<std::u16string>& args) {
            std::lock_guard lock(m_mu);
            events.emplace_back(id, args);
        };
        reporters::SetEventObserverForTesting(&m_observer);
    }
    ~EventLog() { reporters::SetEventObserverForTesting(nullptr); }
    // Copies the matching argument lists under the lock, so the caller can read them while further
    // events arrive.
    std::vector<std::vector<std::u16string>> Of(DWORD id) {
        std::lock_guard lock(m_mu);
        std::vector<std::vector<std::u16string>> out;
        for (auto& [i, a] : events)
            if (i == id) out.push_back(a);
        return out;
    }
    std::vector<std::pair<DWORD, std::vector<std::u16string>>> events;

private:
    std::mutex m_mu;
    reporters::EventObserver m_observer;
};

// Local time in a zone without summer time, and a clock the test sets.
class TestClock {
public:
    TestClock() {
        const char* old = std::getenv("TZ");
        // Remembers whether TZ was set at all, since an empty TZ and a missing one are restored
        // differently.
        m_had = old != nullptr;
        if (old) m_old = old;
        // The sign in a POSIX zone is reversed: MSK-3 is three hours ahead of UTC. No summer time
        // rule follows, so the offset is the same all year. tzset makes the C library take it up.
        setenv("TZ", "MSK-3", 1);
        tzset();
        m_previous = platform::SetClockForTesting(&m_clock);
    }
    ~TestClock() {
        // The previous clock returns before m_clock is destroyed, so the platform is not left
        // pointing at a dead object.
        platform::SetClockForTesting(m_previous);
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Sets "now" to a local time of the zone.
    void SetLocal(const SYSTEMTIME& local) {
        // The conversion uses the zone set by the constructor: 07:30 local is stored as 04:30 UTC.
        FILETIME lft = FileTime(local), utc{};
        LocalFileTimeToFileTime(&lft, &utc);
        m_clock.Set(platform::FileTimeToTicks(utc));
    }
    void Advance(ULONGLONG ticks) { m_clock.Advance(ticks); }

private:
    platform::ManualClock m_clock;
    platform::Clock* m_previous = nullptr;
    bool m_had = false;
    std::string m_old;
};

}  // namespace reporttest

// Event log entries, debug output and the computer's names.
#include "platform/eventlog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/computer.h"
#include "platform/debugout.h"
#include "platform/handle.h"
#include "platform/hresult.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

namespace ev = platform::eventlog;

// The high half is widened to 64 bits before the shift, because shifting a 32-bit DWORD by 32 is
// undefined. A high half of 1 and a low half of 2 give 4294967298.
std::int64_t Ticks(FILETIME ft) {
    return (std::int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::int64_t NowTicks() {
    FILETIME ft;
    std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // Nanoseconds become 100 ns ticks, then the distance from 1601 to 1970 is added: one second
    // after the Unix epoch gives 116444736010000000. The division truncates, so a time taken
    // before a report is not rounded up past the report's own stamp.
    std::int64_t t = ns / 100 + 116444736000000000LL;
    ft.dwLowDateTime = DWORD(t);
    ft.dwHighDateTime = DWORD(t >> 32);
    return Ticks(ft);
}

// The check for exactly two records relies on the log being empty when the test begins. The first
// report fills the optional parts and the second leaves them out, so both forms are read back.
TEST(EventLog, ReportedEntriesReadBackWithEveryField) {
    HANDLE src = RegisterEventSourceW(nullptr, u"ZTR");
    ASSERT_NE(src, nullptr);
    std::int64_t before = NowTicks();
    LPCWSTR strings[] = {u"Сервис запущен", u"0x80004005"};
    // The zero in the middle shows that the data is taken by its byte count and does not end at a
    // zero byte.
    BYTE raw[] = {1, 2, 0, 255};
    ASSERT_TRUE(ReportEventW(src, EVENTLOG_ERROR_TYPE, 3, 0xC1060001, nullptr, 2, sizeof raw,
                             strings, raw));
    ASSERT_TRUE(ReportEventW(src, EVENTLOG_INFORMATION_TYPE, 0, 0x410B0001, nullptr, 0, 0, nullptr,
                             nullptr));
    std::int64_t after = NowTicks();
    ASSERT_TRUE(DeregisterEventSource(src));

    auto all = ev::Read();
    ASSERT_EQ(all.size(), 2u);
    const ev::Record& e = all[0];
    EXPECT_EQ(e.source, u"ZTR");
    EXPECT_EQ(e.type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(e.category, 3);
    EXPECT_EQ(e.eventId, 0xC1060001u);
    EXPECT_EQ(e.strings, (std::vector<std::u16string>{u"Сервис запущен", u"0x80004005"}));
    EXPECT_EQ(e.data, std::vector<BYTE>(raw, raw + sizeof raw));
    EXPECT_EQ(e.processId, DWORD(getpid()));
    // The two clock readings bracket both reports, so the stored time can be checked without
    // knowing it exactly.
    EXPECT_GE(Ticks(e.timeWritten), before);
    EXPECT_LE(Ticks(e.timeWritten), after);
    EXPECT_EQ(all[1].eventId, 0x410B0001u);
    EXPECT_TRUE(all[1].strings.empty());
    EXPECT_TRUE(all[1].data.empty());
    EXPECT_LT(all[0].recordNumber, all[1].recordNumber);
}

// The four entries overlap on purpose: event id 2 occurs under both sources, and ZTR has three
// different types. A filter that ignored one of its fields would therefore return a different
// list.
TEST(EventLog, ReadFiltersBySourceIdTypeAndPosition) {
    struct Entry {
        const char16_t* source;
        WORD type;
        DWORD id;
    } entries[] = {{u"ZTR", EVENTLOG_SUCCESS, 1},
                   {u"Other", EVENTLOG_WARNING_TYPE, 2},
                   {u"ZTR", EVENTLOG_WARNING_TYPE, 2},
                   {u"ZTR", EVENTLOG_AUDIT_FAILURE, 3}};
    for (const Entry& e : entries) {
        // An empty server name means the local computer, as the null pointer does in the other
        // tests.
        HANDLE h = RegisterEventSourceW(u"", e.source);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(ReportEventW(h, e.type, 0, e.id, nullptr, 0, 0, nullptr, nullptr));
        ASSERT_TRUE(DeregisterEventSource(h));
    }
    auto ids = [](const ev::Filter& f) {
        std::vector<DWORD> out;
        for (const auto& r : ev::Read(f)) out.push_back(r.eventId);
        return out;
    };
    ev::Filter bySource;
    bySource.source = u"ztr";
    // The source is registered as ZTR and asked for as ztr, so the match must ignore case. The
    // list also fixes the order, oldest first.
    EXPECT_EQ(ids(bySource), (std::vector<DWORD>{1, 2, 3}));
    ev::Filter byId;
    byId.eventId = 2;
    EXPECT_EQ(ev::Read(byId).size(), 2u);
    ev::Filter byType;
    byType.type = EVENTLOG_WARNING_TYPE;
    byType.source = u"ZTR";
    // Two entries are warnings and three come from ZTR, but one is both: filter fields narrow the
    // result together.
    EXPECT_EQ(ids(byType), std::vector<DWORD>{2});
    auto all = ev::Read();
    ASSERT_EQ(all.size(), 4u);
    ev::Filter tail;
    tail.afterRecord = all[1].recordNumber;
    tail.limit = 1;
    EXPECT_EQ(ids(tail), std::vector<DWORD>{2});
    // The record at the given position has event id 2 as well, so the id alone can't tell whether
    // that position is excluded. The source can: the record at the position is from Other, the one
    // after it from ZTR.
    EXPECT_EQ(ev::Read(tail)[0].source, u"ZTR");
}

// The log keeps to its maximum size: the oldest entries make room, the newest are
// all there, and record numbers go on. Texts a client reports are bounded too.
TEST(EventLog, KeepsToItsMaximumSizeByOverwritingTheOldest) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ev::kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD max = 1000;  // below the minimum: counts as 64 KB
    ASSERT_EQ(RegSetValueExW(key, u"MaxSize", 0, REG_DWORD, reinterpret_cast<BYTE*>(&max), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
    HANDLE src = RegisterEventSourceW(nullptr, u"ZTR");
    ASSERT_NE(src, nullptr);
    const std::u16string text(1000, u'x');  // a record of 1,000 + 4 + 1 + 64 bytes
    for (DWORD i = 0; i < 300; ++i) {
        std::u16string n = platform::ToUtf16(std::to_string(i));
        LPCWSTR strings[] = {text.c_str(), n.c_str()};
        // The low bits of the event id carry the loop counter, so the ids alone show later which
        // records were dropped and whether a gap was left.
        ASSERT_TRUE(ReportEventW(src, EVENTLOG_WARNING_TYPE, 0, 0x80000000 | i, nullptr, 2, 0,
                                 strings, nullptr))
            << i;
    }
    auto all = ev::Read();
    ASSERT_FALSE(all.empty());
    std::size_t bytes = 0;
    // Counts what the log counts: 3 for the source ZTR, each text with one byte for its
    // terminator, and 64 for the fixed part. A record with a three-digit number takes 3 + 1000 + 3
    // + 2 + 64 = 1072 bytes, so 61 of them (65,392 bytes) fit into 64 KB.
    for (const auto& r : all) bytes += 3 + r.strings[0].size() + r.strings[1].size() + 2 + 64;
    EXPECT_LE(bytes, std::size_t(ev::kMinMaxSize));
    // The allowance of 1200 is a little more than one record. If the log dropped even a couple of
    // records too many, the total would fall below this bound.
    EXPECT_GT(bytes, std::size_t(ev::kMinMaxSize) - 1200);  // only as many as needed went
    // What is left is the newest run, without gaps.
    EXPECT_EQ(all.back().eventId, 0x80000000u | 299);
    // Together with the check of the last id, steps of exactly one prove that the survivors are an
    // unbroken run ending at 299.
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(all[i].eventId, all[i - 1].eventId + 1);
        EXPECT_GT(all[i].recordNumber, all[i - 1].recordNumber);
    }

    // An insertion string over the platform's limit, and a record the log cannot hold.
    const std::u16string huge(31840, u'y');
    LPCWSTR one[] = {huge.c_str()};
    EXPECT_FALSE(ReportEventW(src, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
    EXPECT_EQ(GetLastError(), 1734u);
    // 70,000 bytes are more than the whole 64 KB, so removing older records could not make room
    // either.
    std::vector<BYTE> data(70000, 1);
    EXPECT_FALSE(ReportEventW(src, EVENTLOG_ERROR_TYPE, 0, 2, nullptr, 0, DWORD(data.size()),
                              nullptr, data.data()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // A refused record must not cost the log anything: the newest entry is still the last one
    // accepted.
    EXPECT_EQ(ev::Read().back().eventId, 0x80000000u | 299);
    DeregisterEventSource(src);
}

// Error and audit-failure records outlive the others: a quarter of the maximum size
// is theirs and no information record pushes them out; past their share they go
// oldest first with the rest.
TEST(EventLog, ErrorRecordsKeepTheirShareOfTheMaximumSize) {
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, ev::kSettingsKey, u"MaxSize", 0),
              ERROR_SUCCESS);
    // This second write is the one in force while the test reports, so the sizes below are
    // measured against kMinMaxSize.
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, ev::kSettingsKey, u"MaxSize",
                                      DWORD(ev::kMinMaxSize)),
              ERROR_SUCCESS);
    HANDLE src = RegisterEventSourceW(nullptr, u"ZTR");
    ASSERT_NE(src, nullptr);
    const std::u16string text(1000, u'x');  // a record of about 1,070 bytes
    auto report = [&](WORD type, DWORD id) {
        std::u16string n = platform::ToUtf16(std::to_string(id));
        LPCWSTR strings[] = {text.c_str(), n.c_str()};
        return ReportEventW(src, type, 0, id, nullptr, 2, 0, strings, nullptr);
    };
    auto count = [](WORD type) {
        ev::Filter f;
        f.type = type;
        return ev::Read(f).size();
    };
    // The sum indexes two strings in each record and takes 3 for the source, so it holds only
    // while the log contains nothing but what the report lambda wrote.
    auto logBytes = [] {
        std::size_t bytes = 0;
        for (const auto& r : ev::Read())
            bytes += 3 + r.strings[0].size() + r.strings[1].size() + 2 + 64;
        return bytes;
    };
    // With 64 KB the share is 16,384 bytes, which is room for about 15 of these records.
    const std::size_t share = std::size_t(ev::kMinMaxSize) / 4;

    // A crash, a failed check and an error, then an hour's worth of information: the
    // three are still there, the information fills the rest.
    ASSERT_TRUE(report(EVENTLOG_ERROR_TYPE, 1));
    ASSERT_TRUE(report(EVENTLOG_AUDIT_FAILURE, 2));
    ASSERT_TRUE(report(EVENTLOG_ERROR_TYPE, 3));
    // These 300 records come to about 320,000 bytes, nearly five times the maximum, so the log has
    // to make room again and again while the three protected records stay well below their share.
    for (DWORD i = 100; i < 400; ++i) ASSERT_TRUE(report(EVENTLOG_INFORMATION_TYPE, i)) << i;
    EXPECT_EQ(count(EVENTLOG_ERROR_TYPE), 2u);
    EXPECT_EQ(count(EVENTLOG_AUDIT_FAILURE), 1u);
    EXPECT_LE(logBytes(), std::size_t(ev::kMinMaxSize));
    EXPECT_GT(logBytes(), std::size_t(ev::kMinMaxSize) - 1200);
    auto all = ev::Read();
    // By age alone, record 1 would have been the first to go. Finding it at the front, with 399 at
    // the back, shows that the information records between them were dropped instead.
    EXPECT_EQ(all.front().eventId, 1u);
    EXPECT_EQ(all.back().eventId, 399u);

    // Errors beyond their share: the oldest of them go, with the older information,
    // until the errors hold their share; then information makes room for more.
    for (DWORD i = 1000; i < 1100; ++i) ASSERT_TRUE(report(EVENTLOG_ERROR_TYPE, i)) << i;
    // The 100 errors just written take 1,073 bytes each and exceed the whole log on their own. The
    // information records that follow must push them back to their share, and no further.
    for (DWORD i = 2000; i < 2300; ++i) ASSERT_TRUE(report(EVENTLOG_INFORMATION_TYPE, i)) << i;
    ev::Filter errors;
    errors.type = EVENTLOG_ERROR_TYPE;
    auto kept = ev::Read(errors);
    ASSERT_FALSE(kept.empty());
    std::size_t keptBytes = 0;
    for (const auto& r : kept) keptBytes += 3 + r.strings[0].size() + r.strings[1].size() + 2 + 64;
    // Records go whole, so the errors can end up to one record above or below the exact share. The
    // 1200 on either side allows for that.
    EXPECT_LE(keptBytes, share + 1200);
    EXPECT_GT(keptBytes, share - 1200);
    EXPECT_EQ(kept.back().eventId, 1099u);  // the newest errors are the ones kept
    for (std::size_t i = 1; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].eventId, kept[i - 1].eventId + 1);
    EXPECT_EQ(ev::Read().back().eventId, 2299u);
    EXPECT_LE(logBytes(), std::size_t(ev::kMinMaxSize));

    // A log of errors only still keeps to its size.
    for (DWORD i = 3000; i < 3100; ++i) ASSERT_TRUE(report(EVENTLOG_ERROR_TYPE, i)) << i;
    // The share protects errors from other records, not from each other: with nothing else left to
    // drop, older errors make room for newer ones.
    EXPECT_LE(logBytes(), std::size_t(ev::kMinMaxSize));
    EXPECT_EQ(ev::Read().back().eventId, 3099u);
    DeregisterEventSource(src);
}

TEST(EventLog, RefusesBadHandlesSourcesAndServers) {
    LPCWSTR one[] = {u"x"};
    // Clearing the last error first makes sure that the code checked below was set by this call
    // and is not left over from earlier.
    SetLastError(0);
    EXPECT_FALSE(ReportEventW(nullptr, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Another computer's name is refused with its own error, so a caller can tell it from a
    // missing source name.
    EXPECT_EQ(RegisterEventSourceW(u"\\\\SOMEWHERE-ELSE", u"ZTR"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);

    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
    // On the way in, the size counts room for the terminator. On success it holds the length
    // without it, which is why the name can be built from the pointer and size below.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(name, &size));
    // The local computer's name with two leading backslashes is accepted, although the same form
    // with a different name was refused above.
    std::u16string local = u"\\\\" + std::u16string(name, size);
    HANDLE h = RegisterEventSourceW(local.c_str(), u"ZTR");
    ASSERT_NE(h, nullptr);
    // One string is announced but the array is null, so the call must fail on its arguments before
    // it reads the array.
    EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(DeregisterEventSource(h));
    // After deregistering, the handle no longer works for reporting, nor can it be deregistered a
    // second time.
    EXPECT_FALSE(ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, one, nullptr));
    EXPECT_FALSE(DeregisterEventSource(h));
    // None of the refused calls may leave a record behind, not even a partial one.
    EXPECT_TRUE(ev::Read().empty());
}

// A batch is written in its order, with every field; an entry the log refuses is left
// out alone and the call says so with that entry's error.
TEST(EventLog, ABatchIsWrittenInOrderAndARefusedEntryAlone) {
    HANDLE src = RegisterEventSourceW(nullptr, u"ZTR");
    ASSERT_NE(src, nullptr);
    std::vector<ev::Entry> batch;
    for (DWORD i = 0; i < 300; ++i)
        batch.push_back({EVENTLOG_INFORMATION_TYPE,
                         WORD(i % 3),
                         0x200u + i,
                         {u"запись " + platform::ToUtf16(std::to_string(i))}});
    // Entries with two texts and with none stand among entries with one. This checks that each
    // record gets its own texts back when neighbouring entries differ in their number.
    batch[7].strings = {u"a", u"b"};
    batch[8].strings.clear();
    ASSERT_TRUE(ev::ReportEvents(src, batch.data(), batch.size()));
    auto all = ev::Read();
    ASSERT_EQ(all.size(), batch.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].eventId, batch[i].eventId);
        EXPECT_EQ(all[i].category, batch[i].category);
        EXPECT_EQ(all[i].type, EVENTLOG_INFORMATION_TYPE);
        EXPECT_EQ(all[i].strings, batch[i].strings);
        if (i) {
            EXPECT_LT(all[i - 1].recordNumber, all[i].recordNumber);
        }
    }

    // The entry that is too long stands between two good ones, so stopping at the first failure
    // would lose the third, and undoing the batch would lose the first.
    std::vector<ev::Entry> refused = {
        {EVENTLOG_ERROR_TYPE, 0, 0x301, {u"before"}},
        {EVENTLOG_ERROR_TYPE, 0, 0x302, {std::u16string(40000, u'x')}},
        {EVENTLOG_ERROR_TYPE, 0, 0x303, {u"after"}}};
    SetLastError(0);
    EXPECT_FALSE(ev::ReportEvents(src, refused.data(), refused.size()));
    // The third entry succeeds after the failure, yet the error seen by the caller is still that
    // of the refused one.
    EXPECT_EQ(GetLastError(), 1734u);  // RPC_S_INVALID_BOUND
    ev::Filter f;
    // Record numbers go on rising, so starting after the last record of the first batch leaves
    // just what this batch added.
    f.afterRecord = all.back().recordNumber;
    auto rest = ev::Read(f);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].eventId, 0x301u);
    EXPECT_EQ(rest[1].eventId, 0x303u);

    // A null array is accepted with a count of zero and refused with a count of one: an empty
    // batch counts as success.
    EXPECT_TRUE(ev::ReportEvents(src, nullptr, 0));
    EXPECT_FALSE(ev::ReportEvents(src, nullptr, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(DeregisterEventSource(src));
    EXPECT_FALSE(ev::ReportEvents(src, refused.data(), 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A row the database itself refuses (here a trigger another connection put on the
// table) fails alone also when the rows of its batch go in statements of several: the
// others are written, in their order, and the log's size counts only them.
TEST(EventLog, ARowTheDatabaseRefusesFailsAloneWithinAManyRowStatement) {
    HANDLE src = RegisterEventSourceW(nullptr, u"ZTR");
    ASSERT_NE(src, nullptr);
    LPCWSTR first[] = {u"first"};
    // This first report creates the database. The connection opened next does not pass
    // SQLITE_OPEN_CREATE and would fail without the file.
    ASSERT_TRUE(
        ReportEventW(src, EVENTLOG_INFORMATION_TYPE, 0, 0x100, nullptr, 1, 0, first, nullptr));
    const std::string file = platform::testing::TestRoot() + "/eventlog.db";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 10000);
    // RAISE(ABORT) undoes the whole statement that fired the trigger, including rows it had
    // already inserted. The neighbours of row 777 in a many-row INSERT can therefore survive only
    // if they are written again without it.
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.event_id = 777"
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Reads the running total that the log keeps in its own table. The result stays -1 if the
    // query fails, and finalizing a null statement does nothing.
    auto size = [&] {
        sqlite3_stmt* st = nullptr;
        std::int64_t n = -1;
        if (sqlite3_prepare_v2(other, "SELECT total FROM events_size", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    const std::int64_t before = size();
    std::vector<ev::Entry> batch;
    for (DWORD i = 0; i < 40; ++i)
        batch.push_back({EVENTLOG_INFORMATION_TYPE, 0, i == 21 ? 777u : 0x1000u + i, {u"x"}});
    SetLastError(0);
    EXPECT_FALSE(ev::ReportEvents(src, batch.data(), batch.size()));
    EXPECT_NE(GetLastError(), DWORD(ERROR_SUCCESS));
    ev::Filter after;
    // The oldest record is the one reported before the trigger existed, so this filter leaves only
    // the batch.
    after.afterRecord = ev::Read().front().recordNumber;
    std::vector<DWORD> ids;
    for (const auto& r : ev::Read(after)) ids.push_back(r.eventId);
    std::vector<DWORD> expected;
    for (DWORD i = 0; i < 40; ++i)
        if (i != 21) expected.push_back(0x1000u + i);
    EXPECT_EQ(ids, expected);
    // Each of the 39 counts its source, one text and the fixed part.
    EXPECT_EQ(size() - before, 39 * (3 + 2 + 64));
    sqlite3_close_v2(other);
    ASSERT_TRUE(DeregisterEventSource(src));
}

// Bytes the log counts for its records, for records with ASCII texts and no data.
std::int64_t LogBytes() {
    std::int64_t bytes = 0;
    for (const auto& r : ev::Read()) {
        // A ZTR record with one text of 1,000 letters counts 3 + 64 + 1000 + 1 = 1068 bytes.
        // String sizes are in UTF-16 units and equal the stored bytes only for ASCII.
        bytes += std::int64_t(r.source.size()) + 64;
        for (const auto& s : r.strings) bytes += std::int64_t(s.size()) + 1;
    }
    return bytes;
}

// Sets the log's maximum size from a process of its own.
void SetMaxSizeElsewhere(DWORD max) {
    // The child opens a database connection of its own, since Connect drops one inherited across
    // fork(). It leaves through _Exit so that the parent's exit handlers and buffered output do
    // not run a second time, and its exit code carries the result.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        std::_Exit(platform::reg::SetDword(HKEY_LOCAL_MACHINE, ev::kSettingsKey, u"MaxSize", max) ==
                           ERROR_SUCCESS
                       ? 0
                       : 1);
    int status = 0;
    // Waiting for the child guarantees that the new setting is stored before the caller reports
    // its next record.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
}

BOOL ReportText(HANDLE src, DWORD id, const std::u16string& text) {
    LPCWSTR strings[] = {text.c_str()};
    return ReportEventW(src, EVENTLOG_INFORMATION_TYPE, 0, id, nullptr, 1, 0, strings, nullptr);
}

// Another process finds a record as soon as ReportEventW has returned: the reporter
// tells after each record, and the reader looks at once.
TEST(EventLog, ARecordIsInTheLogForOtherProcessesOnceReported) {
    // The counter travels as a single byte, so the number of records must stay below 0xFF, which
    // marks a failed report.
    constexpr int kRecords = 60;
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(told[0]);
        HANDLE src = RegisterEventSourceW(nullptr, u"ZTR");
        for (unsigned char i = 0; i < kRecords; ++i) {
            unsigned char sent = ReportText(src, 0x100u + i, u"reported") ? i : 0xFF;
            if (write(told[1], &sent, 1) != 1 || sent == 0xFF) std::_Exit(1);
        }
        std::_Exit(0);
    }
    // The parent must give up its writing end: otherwise a read would block forever after the
    // child died, instead of returning 0 and failing the test.
    close(told[1]);
    for (int i = 0; i < kRecords; ++i) {
        unsigned char got = 0;
        ASSERT_EQ(read(told[0], &got, 1), 1);
        ASSERT_EQ(got, i) << "the reporter failed";
        ev::Filter f;
        // Each record has its own id, so exactly one match means that this very record was visible
        // when the child announced it.
        f.eventId = 0x100u + DWORD(i);
        EXPECT_EQ(ev::Read(f).size(), 1u) << i;
    }
    close(told[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Threads reporting at once share commits, yet every one of their records is in the
// log (another connection finds it) when its call returns, each thread's records keep
// their order, and a record that cannot be written fails alone with its error.
TEST(EventLog, ConcurrentReportersAreAllRecordedInTheirOrder) {
    constexpr int kThreads = 8, kEach = 150;
    HANDLE src = RegisterEventSourceW(nullptr, u"ZTR");
    ASSERT_NE(src, nullptr);
    // The readers below open the file read-only and cannot create it, and they need the events
    // table to prepare their query.
    ASSERT_TRUE(ReportText(src, 0xFFFF, u"first"));  // the database exists from here on
    const std::string file = platform::testing::TestRoot() + "/eventlog.db";
    // The test leaves MaxSize alone, so one byte more than the default maximum is enough to make a
    // record that cannot fit.
    const std::vector<BYTE> tooLarge(std::size_t(ev::kDefaultMaxSize) + 1, 0);
    // Each thread writes only to its own slot and the vector is not resized, so no lock is needed.
    // The slots are read after the threads have been joined.
    std::vector<std::string> problems(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            sqlite3* other = nullptr;
            sqlite3_stmt* find = nullptr;
            if (sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
                sqlite3_prepare_v2(other, "SELECT count(*) FROM events WHERE event_id = ?1", -1,
                                   &find, nullptr) != SQLITE_OK) {
                problems[t] = "no reading connection";
                sqlite3_close_v2(other);
                return;
            }
            sqlite3_busy_timeout(other, 10000);
            const std::u16string text = u"thread " + platform::ToUtf16(std::to_string(t));
            for (int i = 0; i < kEach && problems[t].empty(); ++i) {
                // The upper 16 bits hold the thread number from 1 and the lower 16 the record's
                // index: thread 2, record 5 gives 0x30005. Counting from 1 keeps these ids clear
                // of 0xFFFF and 0xBAD.
                const DWORD id = (DWORD(t + 1) << 16) | DWORD(i);
                if (!ReportText(src, id, text)) {
                    problems[t] = "record " + std::to_string(i) + " failed";
                    break;
                }
                sqlite3_bind_int64(find, 1, id);
                if (sqlite3_step(find) != SQLITE_ROW || sqlite3_column_int(find, 0) != 1)
                    problems[t] = "record " + std::to_string(i) + " not found on return";
                // Resetting ends the read transaction, so the next step sees the database as it is
                // then and not an old snapshot. It is also required before the parameter can be
                // bound again.
                sqlite3_reset(find);
                // Thread 0 slips in 15 records that must be refused while the others are
                // reporting, so a failure that spread to records sharing its commit would show up
                // in their threads.
                if (t == 0 && i % 10 == 0) {
                    SetLastError(0);
                    if (ReportEventW(src, EVENTLOG_ERROR_TYPE, 0, 0xBAD, nullptr, 0,
                                     DWORD(tooLarge.size()), nullptr,
                                     const_cast<BYTE*>(tooLarge.data())) ||
                        GetLastError() != DWORD(ERROR_INVALID_PARAMETER))
                        problems[t] = "a record larger than the log was not refused";
                }
            }
            sqlite3_finalize(find);
            sqlite3_close_v2(other);
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
    ASSERT_TRUE(DeregisterEventSource(src));

    std::map<DWORD, std::vector<DWORD>> byThread;
    // The id is split back into thread and index. A 0xBAD record that had been written after all
    // would appear under key 0 and make the map one entry too large.
    for (const auto& r : ev::Read())
        if (r.eventId != 0xFFFF) byThread[r.eventId >> 16].push_back(r.eventId & 0xFFFF);
    ASSERT_EQ(byThread.size(), std::size_t(kThreads));
    std::vector<DWORD> expected(kEach);
    for (int i = 0; i < kEach; ++i) expected[i] = DWORD(i);
    // Records of different threads may interleave freely, but within a thread the indexes must run
    // from 0 to 149 without gaps, repeats or swaps.
    for (const auto& [thread, ids] : byThread) EXPECT_EQ(ids, expected) << "thread " << thread;
}

// The maximum size is the setting of the moment, whichever process changed it.
TEST(EventLog, KeepsToTheMaximumSizeAsTheSettingChanges) {
    HANDLE src = RegisterEventSourceW(nullptr, u"ZTR");
    ASSERT_NE(src, nullptr);
    const std::u16string text(1000, u'x');
    DWORD next = 0;
    auto fill = [&](int records) {
        for (int i = 0; i < records; ++i) ASSERT_TRUE(ReportText(src, next++, text)) << next;
    };
    // Each step writes enough 1,068-byte records to reach its limit. The third reports just one:
    // the log holds about 122 records by then, and that single report must shrink it to 61.
    const struct Step {
        DWORD max;
        bool elsewhere;
        int records;
        std::int64_t expected;
    } steps[] = {{DWORD(ev::kMinMaxSize), false, 100, ev::kMinMaxSize},
                 {DWORD(2 * ev::kMinMaxSize), true, 100, 2 * ev::kMinMaxSize},
                 {DWORD(ev::kMinMaxSize), true, 1, ev::kMinMaxSize},
                 {DWORD(3 * ev::kMinMaxSize), false, 200, 3 * ev::kMinMaxSize}};
    for (const Step& s : steps) {
        if (s.elsewhere)
            SetMaxSizeElsewhere(s.max);
        else
            ASSERT_EQ(
                platform::reg::SetDword(HKEY_LOCAL_MACHINE, ev::kSettingsKey, u"MaxSize", s.max),
                ERROR_SUCCESS);
        fill(s.records);
        const std::int64_t bytes = LogBytes();
        EXPECT_LE(bytes, s.expected) << s.max;
        // 1,100 is just above the size of one record, so the log may stop short of its maximum by
        // less than one more record.
        EXPECT_GT(bytes, s.expected - 1100) << s.max;  // only as many as needed went
        EXPECT_EQ(ev::Read().back().eventId, next - 1);
    }
    DeregisterEventSource(src);
}

// A log that cannot be written reports the failure with its error.
TEST(EventLog, AnUnwritableLogFailsTheReport) {
    const std::string root = platform::testing::TestRoot();
    const std::string broken = root + "/broken-root";
    std::filesystem::create_directories(broken + "/eventlog.db");  // a folder in the way
    HANDLE src = RegisterEventSourceW(nullptr, u"ZTR");
    ASSERT_NE(src, nullptr);
    // Connect compares TVG_ROOT with the setting its connection was opened under. The change
    // therefore takes effect at the next report, which fails because it meets a folder where the
    // database file should be.
    setenv("TVG_ROOT", broken.c_str(), 1);
    SetLastError(0);
    EXPECT_FALSE(ReportText(src, 1, u"lost"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CANTOPEN));
    setenv("TVG_ROOT", root.c_str(), 1);
    EXPECT_TRUE(ReportText(src, 2, u"kept"));
    // A failed record is gone: it is not kept back and written once the log works again.
    ASSERT_EQ(ev::Read().size(), 1u);
    EXPECT_EQ(ev::Read()[0].eventId, 2u);
    DeregisterEventSource(src);
}

TEST(DebugOutput, GoesToTheCaptureSinkOrTheRootLog) {
    std::vector<std::string> seen;
    platform::debugout::SetCapture([&](std::string_view t) { seen.emplace_back(t); });
    OutputDebugStringW(u"Журнал: старт");
    OutputDebugStringW(u"\n");
    OutputDebugStringA("plain");
    OutputDebugStringW(nullptr);
    // The sink refers to the local vector, so it has to be removed before the test ends. The call
    // hands back the sink it replaces.
    auto previous = platform::debugout::SetCapture(nullptr);
    EXPECT_TRUE(previous);
    // A null pointer adds nothing, texts arrive as UTF-8, and no line break is added to them.
    EXPECT_EQ(seen, (std::vector<std::string>{"Журнал: старт", "\n", "plain"}));

    unsetenv("TVG_DEBUG_STDERR");
    OutputDebugStringW(u"first\n");
    OutputDebugStringA("second\n");
    EXPECT_EQ(platform::testing::ReadFile(platform::testing::TestRoot() + "/debug.log"),
              "first\nsecond\n");
    EXPECT_EQ(seen.size(), 3u);
}

// The debug file stays open between lines, yet a line never goes into a file that
// was removed or moved away meanwhile, nor into the file of a previous machine root.
TEST(DebugOutput, FollowsTheFileWhenItIsRemovedOrRotated) {
    unsetenv("TVG_DEBUG_STDERR");
    const std::string root = platform::testing::TestRoot();
    const std::string log = root + "/debug.log";
    struct Case {
        const char* name;
        void (*change)(const std::string& log);
        const char* movedTo;  // where the earlier line is now, if anywhere
    } cases[] = {
        {"removed", [](const std::string& f) { std::remove(f.c_str()); }, nullptr},
        {"rotated", [](const std::string& f) { std::rename(f.c_str(), (f + ".1").c_str()); },
         "/debug.log.1"},
    };
    for (const Case& c : cases) {
        std::remove(log.c_str());
        OutputDebugStringA("before\n");
        // On POSIX a removed or renamed file can still be written through a descriptor that is
        // already open. Without a check before each line, the next one would vanish or land in the
        // rotated file.
        c.change(log);
        OutputDebugStringA("after\n");
        OutputDebugStringA("again\n");
        EXPECT_EQ(platform::testing::ReadFile(log), "after\nagain\n") << c.name;
        if (c.movedTo) {
            EXPECT_EQ(platform::testing::ReadFile(root + c.movedTo), "before\n") << c.name;
        }
    }

    const std::string other = root + "/other-root";
    std::filesystem::create_directories(other);
    setenv("TVG_ROOT", other.c_str(), 1);
    OutputDebugStringA("elsewhere\n");
    setenv("TVG_ROOT", root.c_str(), 1);
    OutputDebugStringA("back\n");
    EXPECT_EQ(platform::testing::ReadFile(other + "/debug.log"), "elsewhere\n");
    // The first two lines are left from the rotated case. Coming back to this root must append to
    // the existing file and not start it afresh.
    EXPECT_EQ(platform::testing::ReadFile(log), "after\nagain\nback\n");
}

TEST(ComputerName, ComesFromTheRegistryOrTheHostName) {
    const char16_t* key = u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
    WCHAR name[64];
    DWORD size = 64;
    // This part has to come before the registry value is set below, because a configured name
    // takes precedence over the host name.
    ASSERT_TRUE(GetComputerNameW(name, &size));
    // gethostname may leave out the terminator when it truncates. The zeroed array and the size
    // reduced by one guarantee there is one.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // Without a dot, find returns npos and the whole name is kept; a host called mx1.lan gives MX1
    // in the end.
    std::string label = std::string(host).substr(0, std::string(host).find('.'));
    std::u16string expected = platform::AsciiUpper(platform::ToUtf16(label)).substr(0, 15);
    EXPECT_EQ(std::u16string(name, size), expected);

    struct Case {
        const char16_t* configured;
        const char16_t* expected;
    } cases[] = {{u"MAILGATE", u"MAILGATE"}, {u"A-VERY-LONG-SERVER-NAME", u"A-VERY-LONG-SER"}};
    for (const Case& c : cases) {
        ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, key, u"ComputerName", c.configured),
                  ERROR_SUCCESS);
        size = 64;
        ASSERT_TRUE(GetComputerNameW(name, &size));
        EXPECT_EQ(std::u16string(name, size), c.expected);
        // The size is both input and output and has to be set again before each call. Left at 8
        // after MAILGATE, it would be too small for the same name with its terminator.
        size = 64;
        ASSERT_TRUE(GetComputerNameExW(ComputerNameNetBIOS, name, &size));
        EXPECT_EQ(std::u16string(name, size), c.expected);
    }
}

TEST(ComputerName, TooSmallBuffersReportTheSizeNeeded) {
    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE,
                                 u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                                 u"ComputerName", u"MAILGATE"),
        ERROR_SUCCESS);
    WCHAR name[16];
    DWORD size = 8;  // "MAILGATE" needs 9 with its terminator
    EXPECT_FALSE(GetComputerNameW(name, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    // On failure the size includes the terminator; on success, as checked below, it does not. So
    // the same name gives 9 here and 8 there.
    EXPECT_EQ(size, 9u);
    size = 9;
    EXPECT_TRUE(GetComputerNameW(name, &size));
    EXPECT_EQ(size, 8u);

    // A null buffer of size 0 asks for the length needed. This function signals that with
    // ERROR_MORE_DATA, where GetComputerNameW uses ERROR_BUFFER_OVERFLOW.
    size = 0;
    EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsFullyQualified, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    std::vector<WCHAR> fq(size);
    DWORD needed = size;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsFullyQualified, fq.data(), &size));
    EXPECT_EQ(size + 1, needed);
    // ComputerNameMax marks the end of the list of name kinds and is not itself a kind that can be
    // asked for.
    EXPECT_FALSE(GetComputerNameExW(ComputerNameMax, name, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace

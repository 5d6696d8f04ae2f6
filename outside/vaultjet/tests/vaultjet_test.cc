// The backup storage VaultJet with the real object store: stored records and their
// files (modes, byte-identical content), the console's queries (filters, mask, range,
// order, hostile texts and column names), deletion of one record and of blocks with
// progress and cancel, the size and age limits, the orphan sweep, and the record set
// and its content stream crossing a process boundary.
#include "vaultjet.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "backup/backupvault_rpc.h"
#include "fakes.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/rpc.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "streamstore/iblobstore.h"
#include "testing/temp_root.h"
#include "vault_fill.h"
#include "vaultquery.h"

namespace {

namespace fs = std::filesystem;
using namespace backuptest;
using platform::ComPtr;

// One day in FILETIME ticks of 100 ns: 86,400 seconds times 10,000,000.
constexpr ULONGLONG kDay = 864000000000ULL;

ULONGLONG Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return platform::FileTimeToTicks(ft);
}

// Gives a repeatable pattern, so a test can rebuild the expected bytes from size and seed. As 131
// is odd, a run passes through all 256 byte values before it repeats, and another seed shifts the
// start: seed 1 begins 7, 138, seed 2 begins 14, 145.
std::vector<BYTE> Content(std::size_t n, int seed) {
    std::vector<BYTE> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = BYTE((i * 131 + seed * 7) & 0xFF);
    return b;
}

// Records each progress call and can cancel the running delete from inside the callback, the way a
// console's cancel button would reach it.
class Progress : public platform::ComObject<Progress, IVaultBlockDeleteProgress> {
public:
    HRESULT OnProgress(LONG pos, LPCWSTR text) override {
        positions.push_back(pos);
        texts.push_back(text ? text : u"");
        // The call is counted before the comparison, so cancelAfter = 2 cancels during the second
        // callback. Zero turns cancelling off.
        if (cancelAfter && positions.size() == cancelAfter) rs->CancelBlockDelete();
        return S_OK;
    }
    std::vector<LONG> positions;
    std::vector<std::u16string> texts;
    std::size_t cancelAfter = 0;
    // A plain pointer without a reference, so the test must keep the record set alive for as long
    // as a delete may call back.
    IVaultRecordset* rs = nullptr;
};

class VaultJetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Both libraries register their classes here, before a case runs, because SetUp and Open
        // create the objects by CLSID and would find no class otherwise.
        for (const char* lib : {"libVaultJet.so", "libBlobStore.so"}) {
            HMODULE h =
                LoadLibraryW(platform::ToUtf16(platform::testing::BinDir() + "/" + lib).c_str());
            ASSERT_NE(h, nullptr) << lib;
            auto reg =
                reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(h, "DllRegisterServer"));
            ASSERT_EQ(reg(), S_OK) << lib;
        }
    }
    // Prepares the object store and the settings but does not open the storage, so that a case can
    // still change the settings before it calls Open.
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_INPROC_SERVER, IID_IBlobStore,
                                   blobs_.put_void()),
                  S_OK);
        FakeCfgMgr::CreateObject(cfg_.put());
        // Each case its own files, also when the cases share one machine root.
        std::u16string base =
            u"C:\\ProgramData\\vaultjet\\" +
            platform::ToUtf16(::testing::UnitTest::GetInstance()->current_test_info()->name());
        cfg_->vault.mdbPath = base + u"\\ztrvault.dat";
        cfg_->vault.folder = base + u"\\vault";
        // The cases run with limit type 0 unless they choose otherwise; the limits case switches
        // to 1 for size and then to 2 for age.
        cfg_->vault.limitType = 0;
        // The configured folder is a Windows path. The file checks work on the host's file system
        // and need the translated one.
        folder_ = platform::ToHostPath(cfg_->vault.folder);
    }
    void TearDown() override {
        // The interfaces are released before CoUninitialize, since COM must still be up while its
        // objects go away.
        jet_.reset();
        blobs_.reset();
        CoUninitialize();
    }
    // Creates a new storage object and initialises it from cfg_ and blobs_. A case may call it
    // again after Term and reset to go through the opening work a second time on the same files.
    void Open() {
        ASSERT_EQ(CoCreateInstance(CLSID_VaultJet, nullptr, CLSCTX_INPROC_SERVER, IID_IVaultInit,
                                   jet_.put_void()),
                  S_OK);
        ASSERT_EQ(jet_->Init(static_cast<ICfgMgr*>(cfg_.get()), blobs_.get()), S_OK);
    }
    // Puts one object the way the front end hands it over, and checks the store's copy
    // is left to the caller.
    GUID Put(const std::vector<BYTE>& bytes, const WCHAR* name, const WCHAR* from, DWORD status,
             DWORD item, ULONGLONG putTs, ULONGLONG msgTs, HRESULT expect = S_OK) {
        // This helper returns a value, and gtest's ASSERT macros need a void function, so failures
        // here are reported with EXPECT and the run goes on.
        ComPtr<IBlobStream> blob;
        EXPECT_EQ(blobs_->CreateObject(0, DWORD(bytes.size()), blob.put()), S_OK);
        ComPtr<IStream> s;
        EXPECT_EQ(blob.As(&s), S_OK);
        ULONG w = 0;
        EXPECT_EQ(s->Write(bytes.data(), ULONG(bytes.size()), &w), S_OK);
        GUID id{};
        blob->GetId(&id);
        // Zero-initialised, so fields not set below reach the storage as null or zero. The first
        // test relies on this when it expects msg_cc to read back as null.
        BackupItem it{};
        // A null name is passed on as a null BSTR, not as an empty string, which is how a message
        // without a file name is stored.
        it.source_file_name = name ? SysAllocString(name) : nullptr;
        it.status = status;
        it.put_ts = platform::TicksToFileTime(putTs);
        it.reason = status >= 32 ? 1 : 0;
        it.item_type = item;
        it.msg_from = SysAllocString(from);
        it.msg_to = SysAllocString(u"rcpt@example.org");
        it.msg_subject = SysAllocString(u"Тема письма");
        it.msg_ts = platform::TicksToFileTime(msgTs);
        ComPtr<IVaultPut> put;
        EXPECT_EQ(jet_.As(&put), S_OK);
        EXPECT_EQ(put->Put(id, &it), expect);
        for (BSTR b : {it.source_file_name, it.msg_from, it.msg_to, it.msg_subject})
            SysFreeString(b);
        // The caller still owns the store's object after Put and deletes it here. Whatever a test
        // reads back later must therefore come from the storage's own copy.
        blobs_->DeleteObject(id);
        return id;
    }
    // Runs the query and checks its result code. When a refusal is expected the returned pointer
    // is of no use, so such callers ignore it.
    ComPtr<IVaultRecordset> Query(std::vector<QueryCondition>& conds, const FieldOrder* order,
                                  HRESULT expect = S_OK) {
        ComPtr<IVaultGetter> getter;
        EXPECT_EQ(jet_.As(&getter), S_OK);
        ComPtr<IVaultRecordset> rs;
        EXPECT_EQ(getter->GetRecordset(conds.empty() ? nullptr : conds.data(), ULONG(conds.size()),
                                       order, rs.put()),
                  expect);
        return rs;
    }
    // Turns a field into text that can be compared directly. Failures, nulls and other types
    // become marked strings such as <fail>, <null> or <vt7> for a date, so a mismatch shows in the
    // test output what came back.
    static std::u16string Text(IVaultRecordset* rs, const char16_t* field) {
        VARIANT v;
        VariantInit(&v);
        BSTR n = SysAllocString(field);
        HRESULT hr = rs->GetFieldValue(n, &v);
        SysFreeString(n);
        std::u16string out = hr != S_OK        ? u"<fail>"
                             : v.vt == VT_NULL ? u"<null>"
                             : v.vt == VT_BSTR
                                 ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal))
                                 : u"<vt" + platform::ToUtf16(std::to_string(v.vt)) + u">";
        VariantClear(&v);
        return out;
    }
    // Reads on from the stream's current position until a call fails or gives no bytes. A short
    // read does not end the loop, because only n == 0 counts as the end.
    static std::vector<BYTE> ReadAll(IStream* s) {
        std::vector<BYTE> out;
        BYTE buf[1024];
        ULONG n = 0;
        while (SUCCEEDED(s->Read(buf, sizeof buf, &n)) && n) out.insert(out.end(), buf, buf + n);
        return out;
    }
    // Builds a condition whose two values are empty. The name is allocated here, and the test has
    // to give it back through Free.
    static QueryCondition Cond(const char16_t* name, DWORD kind) {
        QueryCondition c{};
        c.bsName = SysAllocString(name);
        VariantInit(&c.varValue);
        VariantInit(&c.varMaxValue);
        c.dwKind = kind;
        return c;
    }
    // Changes the storage's database behind its back, from a connection of its own.
    void ExecOnDatabase(const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(platform::ToHostPath(cfg_->vault.mdbPath).c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
    }
    // One condition: the column's text contains `text`.
    static std::vector<QueryCondition> Contains(const char16_t* column, const char16_t* text) {
        auto c = Cond(column, kQueryValue);
        c.varValue.vt = VT_BSTR;
        c.varValue.bstrVal = SysAllocString(text);
        return {c};
    }
    // Clearing the vector after the strings are released keeps a later Free on the same vector
    // from releasing them twice.
    static void Free(std::vector<QueryCondition>& cs) {
        for (auto& c : cs) platform::rpc::Codec<QueryCondition>::Free(c);
        cs.clear();
    }
    std::size_t FilesInFolder() {
        std::size_t n = 0;
        // Only regular files count; each one adds 1 and anything else adds 0.
        for (auto& e : fs::directory_iterator(folder_)) n += e.is_regular_file();
        return n;
    }

    // The store outlives single openings of the storage: a case that closes and reopens jet_ goes
    // on using the same blobs_ and cfg_.
    ComPtr<IBlobStore> blobs_;
    ComPtr<FakeCfgMgr> cfg_;
    ComPtr<IVaultInit> jet_;
    std::string folder_;
};

TEST_F(VaultJetTest, StoredRecordsKeepTheirFieldsAndByteIdenticalContent) {
    Open();
    const ULONGLONG now = Now();
    // One content is a byte over 3 MiB and the other exactly 10 KiB, so the larger one ends off a
    // round block size and a lost or padded tail would show.
    auto big = Content(3 * 1024 * 1024 + 1, 1), small = Content(10 * 1024, 2);
    Put(big, u"virus.exe", u"a@example.org", kVaultStatusInfected, kVaultItemAttachment, now, now);
    // No name and a message time of zero: these must read back as null and as an empty variant
    // further down.
    Put(small, nullptr, u"spam@example.org", kVaultStatusSpam, kVaultItemMessage, now + 1, 0);
    EXPECT_EQ(FilesInFolder(), 2u);
    struct stat sb {};
    ASSERT_EQ(::stat(folder_.c_str(), &sb), 0);
    // Only the mode bits are compared. The folder must be closed to group and others, and so must
    // each file in it.
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    for (auto& e : fs::directory_iterator(folder_)) {
        ASSERT_EQ(::stat(e.path().c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0600u);
        // 36 characters is the length of a GUID in text without braces: 32 hex digits and 4
        // hyphens. The original name virus.exe must not appear on disk.
        EXPECT_EQ(e.path().filename().string().size(), 36u);
    }
    std::vector<QueryCondition> none;
    auto rs = Query(none, nullptr);
    LONG count = 0;
    ASSERT_EQ(rs->GetRecordCount(&count), S_OK);
    EXPECT_EQ(count, 2);
    // Without conditions or an order the view follows insertion, so index 0 is the record put
    // first.
    ASSERT_EQ(rs->MoveTo(0), S_OK);
    EXPECT_EQ(Text(rs.get(), u"source_file_name"), u"virus.exe");
    EXPECT_EQ(Text(rs.get(), u"msg_subject"), u"Тема письма");
    EXPECT_EQ(Text(rs.get(), u"msg_cc"), u"<null>");
    EXPECT_EQ(Text(rs.get(), u"physical_folder"), cfg_->vault.folder);
    VARIANT v;
    VariantInit(&v);
    BSTR n = SysAllocString(u"put_ts");
    ASSERT_EQ(rs->GetFieldValue(n, &v), S_OK);
    EXPECT_EQ(v.vt, VT_DATE);
    SysFreeString(n);
    n = SysAllocString(u"no_such_column");
    // An unknown field name has to be reported as such. The variant v can be reused without
    // clearing, as a date owns no memory.
    EXPECT_EQ(rs->GetFieldValue(n, &v), DISP_E_UNKNOWNNAME);
    SysFreeString(n);
    ComPtr<IStream> s;
    ASSERT_EQ(rs->GetObjectStream(s.put()), S_OK);
    STATSTG st{};
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, big.size());
    EXPECT_EQ(ReadAll(s.get()), big);
    // The second record: a whole SMTP message with no name and no message time.
    ASSERT_EQ(rs->MoveNext(), S_OK);
    EXPECT_EQ(Text(rs.get(), u"source_file_name"), u"<null>");
    n = SysAllocString(u"msg_ts");
    ASSERT_EQ(rs->GetFieldValue(n, &v), S_OK);
    // A stored time of zero means that there is none, so the field comes back empty and not as a
    // date in 1601.
    EXPECT_EQ(v.vt, VT_EMPTY);
    SysFreeString(n);
    ASSERT_EQ(rs->GetObjectStream(s.put()), S_OK);
    EXPECT_EQ(ReadAll(s.get()), small);
    // Starts out with the opposite of the expected answer, so a call that leaves it untouched is
    // noticed.
    VARIANT_BOOL eof = VARIANT_TRUE;
    ASSERT_EQ(rs->IsEOF(&eof), S_OK);
    EXPECT_EQ(eof, VARIANT_FALSE);
    // The view has two records and the cursor is on the second; one more step goes past the end,
    // and only then does IsEOF turn true.
    rs->MoveNext();
    ASSERT_EQ(rs->IsEOF(&eof), S_OK);
    EXPECT_EQ(eof, VARIANT_TRUE);
    // No analysis service here: a clear failure with a description.
    EXPECT_TRUE(FAILED(rs->SendForAnalysis()));
}

TEST_F(VaultJetTest, QueriesFilterAndOrderWithBoundValuesOnly) {
    Open();
    // Starting ten days back leaves all five records, a day apart each, in the past.
    const ULONGLONG t0 = Now() - 10 * kDay;
    // The senders are chosen so that each query has near misses: two differ only in case, and the
    // last holds quotes and operators that would change the statement if they were pasted into it.
    const struct {
        const WCHAR* from;
        DWORD status, item;
    } recs[] = {{u"Alice@Example.org", kVaultStatusInfected, 1},
                {u"bob@example.org", kVaultStatusSpam, 0},
                {u"alice@example.org", kVaultStatusCured, 2},
                {u"carol@example.org", kVaultStatusFormal, 0},
                {u"x') OR 1=1 --", kVaultStatusSuspicious, 1}};
    for (int i = 0; i < 5; ++i)
        Put(Content(100, i), u"f", recs[i].from, recs[i].status, recs[i].item, t0 + i * kDay,
            t0 + i * kDay);
    auto dateOf = [](ULONGLONG t) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_DATE;
        // Converts ticks since 1601 to a VT_DATE, which counts days from 30 December 1899. The two
        // starting points lie 109,205 days apart.
        v.date = double(t) / double(kDay) - 109205.0;
        return v;
    };
    struct Case {
        const char* what;
        // A function and not a ready vector, so each case's strings are allocated just before its
        // query and freed right after it.
        std::function<std::vector<QueryCondition>()> conds;
        std::vector<std::u16string> senders;  // in view order
    };
    std::vector<Case> cases = {
        {"sender contains, any case",
         [&] { return Contains(u"msg_from", u"ALICE"); },
         {u"Alice@Example.org", u"alice@example.org"}},
        {"status mask",
         [&] {
             auto c = Cond(u"status", kQueryMask);
             // The two bits select the records whose status is either one, here bob's and carol's.
             SetQueryConditionMask(&c, kVaultStatusSpam | kVaultStatusFormal);
             return std::vector<QueryCondition>{c};
         },
         {u"bob@example.org", u"carol@example.org"}},
        {"item type and an open-ended time range",
         [&] {
             auto a = Cond(u"item_type", kQueryValue);
             a.varValue.vt = VT_I4;
             a.varValue.lVal = 0;
             auto b = Cond(u"msg_ts", kQueryRange);
             // The lower value stays empty, which leaves the range open on that side. Item type 0
             // belongs to bob on day 1 and carol on day 3, so a limit at day 2 leaves only bob.
             // The full day to either side also keeps the result the same in every time zone.
             b.varMaxValue = dateOf(t0 + 2 * kDay);
             return std::vector<QueryCondition>{a, b};
         },
         {u"bob@example.org"}},
        {"two letters (too short for the text index), any case",
         [&] { return Contains(u"msg_from", u"OB"); },
         {u"bob@example.org"}},
        {"only ASCII letters fold", [&] { return Contains(u"msg_subject", u"тема"); }, {}},
        {"quotes and operators are characters",
         [&] { return Contains(u"msg_from", u"') OR 1=1"); },
         {u"x') OR 1=1 --"}},
        {"a double quote in a phrase",
         [&] { return Contains(u"msg_from", u"a\" OR \"b NEAR"); },
         {}},
        {"wildcards are characters", [&] { return Contains(u"msg_from", u"e_ample%"); }, {}},
        {"hostile text is a value",
         [&] { return Contains(u"msg_subject", u"zzz') OR 1=1 --"); },
         {}},
    };
    for (auto& c : cases) {
        auto conds = c.conds();
        auto rs = Query(conds, nullptr);
        // The conditions are freed before the view is read, so the record set has to keep its own
        // copies of their values.
        Free(conds);
        ASSERT_TRUE(rs) << c.what;
        LONG count = -1;
        rs->GetRecordCount(&count);
        // The count is asserted before the rows are compared, since a wrong count would make the
        // walk below meaningless.
        ASSERT_EQ(count, LONG(c.senders.size())) << c.what;
        rs->MoveTo(0);
        for (auto& s : c.senders) {
            EXPECT_EQ(Text(rs.get(), u"msg_from"), s) << c.what;
            rs->MoveNext();
        }
    }
    // Sorted by time, newest first.
    FieldOrder order{SysAllocString(u"put_ts"), VARIANT_FALSE, 0};
    std::vector<QueryCondition> none;
    auto rs = Query(none, &order);
    rs->MoveTo(0);
    // Newest first puts the record of day 4 at index 0 and that of day 0 at index 4.
    EXPECT_EQ(Text(rs.get(), u"msg_from"), u"x') OR 1=1 --");
    rs->MoveTo(4);
    EXPECT_EQ(Text(rs.get(), u"msg_from"), u"Alice@Example.org");
    SysFreeString(order.name);
    // A column outside the list, in a condition or an order, is refused.
    order.name = SysAllocString(u"id; DROP TABLE records");
    Query(none, &order, E_INVALIDARG);
    SysFreeString(order.name);
    std::vector<QueryCondition> bad{Cond(u"size) OR (1", kQueryValue)};
    Query(bad, nullptr, E_INVALIDARG);
    Free(bad);
    // The column itself is valid here, but a bit mask makes no sense on a text column and is
    // refused as well.
    bad = {Cond(u"msg_from", kQueryMask)};
    Query(bad, nullptr, E_INVALIDARG);
    Free(bad);
}

// A database written before the text index existed gets the index over its records
// when it is opened; a deleted record leaves the index with it.
TEST_F(VaultJetTest, AnOlderDatabaseGetsItsTextIndex) {
    Open();
    const ULONGLONG t0 = Now();
    for (const char16_t* from : {u"first@example.org", u"second@example.org"})
        Put(Content(10, 1), u"n", from, 1, 1, t0, t0);
    // The storage is shut down and released first, so that the next Open meets the changed file
    // and does its opening work again.
    jet_->Term();
    jet_.reset();
    ExecOnDatabase(
        "DROP TRIGGER records_text_add; DROP TRIGGER records_text_del; DROP TABLE records_text;");
    Open();
    // Counts the records whose sender contains the text through a fresh query each time, so the
    // answer reflects the index as it is at that moment.
    auto senders = [&](const char16_t* text) {
        auto c = Contains(u"msg_from", text);
        auto rs = Query(c, nullptr);
        Free(c);
        LONG n = -1;
        EXPECT_EQ(rs->GetRecordCount(&n), S_OK);
        return n;
    };
    // The first check needs one particular record to be indexed, the second both, so an index
    // filled only in part fails.
    EXPECT_EQ(senders(u"second"), 1);
    EXPECT_EQ(senders(u"example"), 2);
    std::vector<QueryCondition> none;
    auto all = Query(none, nullptr);
    // Index 1 in insertion order is the second sender. Its text must stop matching while the other
    // record still does, which shows that only one index entry was removed.
    ASSERT_EQ(all->MoveTo(1), S_OK);
    ASSERT_EQ(all->DeleteCurrent(), S_OK);
    EXPECT_EQ(senders(u"second"), 0);
    EXPECT_EQ(senders(u"example"), 1);
}

TEST_F(VaultJetTest, DeletesOneRecordAndBlocksWithProgressAndCancel) {
    Open();
    const ULONGLONG t0 = Now();
    for (int i = 0; i < 20; ++i)
        Put(Content(64, i), platform::ToUtf16("n" + std::to_string(i)).c_str(), u"s", 1, 1, t0 + i,
            t0);
    std::vector<QueryCondition> none;
    auto rs = Query(none, nullptr);
    rs->MoveTo(3);
    // Removing n3 shifts the later records down by one, so index 3 is n4 from here on and index 5
    // is n6.
    ASSERT_EQ(rs->DeleteCurrent(), S_OK);
    LONG count = 0;
    rs->GetRecordCount(&count);
    EXPECT_EQ(count, 19);
    EXPECT_EQ(FilesInFolder(), 19u);
    ComPtr<Progress> p;
    Progress::CreateObject(p.put());
    // View now n0 n1 n2 n4 ... n19: blocks {0,1} and {5,6} are n0 n1 n5 n6... after n3 left.
    RecordBlock blocks[] = {{0, 1}, {5, 6}};
    ASSERT_EQ(rs->DeleteBlocks(blocks, 2, p.get()), S_OK);
    // The two blocks hold four records, so each one moves the progress by 25 percent, counted over
    // all blocks together.
    EXPECT_EQ((p->positions), (std::vector<LONG>{25, 50, 75, 100}));
    // Indexes refer to the view as it stood when the call began. If deleting n0 and n1 shifted the
    // second block, positions 5 and 6 would be n8 and n9 instead of n6 and n7.
    EXPECT_EQ((p->texts), (std::vector<std::u16string>{u"n0", u"n1", u"n6", u"n7"}));
    rs->GetRecordCount(&count);
    EXPECT_EQ(count, 15);
    // Cancelled after two records: S_FALSE, and those two stay deleted.
    ComPtr<Progress> c;
    Progress::CreateObject(c.put());
    c->cancelAfter = 2;
    c->rs = rs.get();
    // Both ends of a block are included: 0 to 14 covers all 15 remaining records, of which 13
    // survive the cancel.
    RecordBlock all[] = {{0, 14}};
    EXPECT_EQ(rs->DeleteBlocks(all, 1, c.get()), S_FALSE);
    rs->GetRecordCount(&count);
    EXPECT_EQ(count, 13);
    EXPECT_EQ(FilesInFolder(), 13u);
    // A block whose last index comes before its first is refused, and the counts further down show
    // that nothing was deleted.
    RecordBlock wrong[] = {{4, 2}};
    EXPECT_EQ(rs->DeleteBlocks(wrong, 1, nullptr), E_INVALIDARG);

    // A cancel that comes before the delete (while the console still collects the
    // blocks) stops it before the first record; one that no delete took is forgotten
    // once the view is read again.
    ASSERT_EQ(rs->CancelBlockDelete(), S_OK);
    // Three records in two blocks; the later successful call takes the view from 13 to 10.
    RecordBlock two[] = {{0, 0}, {2, 3}};
    EXPECT_EQ(rs->DeleteBlocks(two, 2, nullptr), S_FALSE);
    rs->GetRecordCount(&count);
    EXPECT_EQ(count, 13);
    EXPECT_EQ(FilesInFolder(), 13u);
    ASSERT_EQ(rs->CancelBlockDelete(), S_OK);
    // Reading the count is what drops the pending cancel. Without this call the next DeleteBlocks
    // would stop with S_FALSE as it did above.
    rs->GetRecordCount(&count);
    EXPECT_EQ(rs->DeleteBlocks(two, 2, nullptr), S_OK);
    rs->GetRecordCount(&count);
    EXPECT_EQ(count, 10);
}

// A delete the database refuses (here a trigger that aborts it) fails the call and
// keeps both the record and its file: the file must not go while its record stays.
TEST_F(VaultJetTest, ARefusedDeleteKeepsTheRecordAndItsFile) {
    Open();
    const ULONGLONG t0 = Now();
    for (int i = 0; i < 3; ++i) Put(Content(64, i), u"n", u"s", 1, 1, t0 + i, t0);
    // The trigger is added from a second connection while the storage is open, so its next delete
    // runs into it.
    ExecOnDatabase(
        "CREATE TRIGGER refuse BEFORE DELETE ON records"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    std::vector<QueryCondition> none;
    auto rs = Query(none, nullptr);
    rs->MoveTo(1);
    EXPECT_TRUE(FAILED(rs->DeleteCurrent()));
    RecordBlock all[] = {{0, 2}};
    // The block delete takes a path of its own and must refuse in the same way, without removing
    // any of the three files.
    EXPECT_TRUE(FAILED(rs->DeleteBlocks(all, 1, nullptr)));
    LONG count = 0;
    rs->GetRecordCount(&count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(FilesInFolder(), 3u);
    // Changing the schema needs SQLite's write lock, so this also shows that the failed deletes
    // left no transaction open.
    ExecOnDatabase("DROP TRIGGER refuse");
    // The cursor has not been moved since MoveTo(1): after the failures it still stands on the
    // same record, and the delete now goes through.
    EXPECT_EQ(rs->DeleteCurrent(), S_OK);
    EXPECT_EQ(FilesInFolder(), 2u);
}

TEST_F(VaultJetTest, LimitsRemoveTheOldestWhenAnObjectIsAdded) {
    // Set before Open, so the storage starts with the size limit already in force.
    cfg_->vault.limitType = 1;
    cfg_->vault.limitSize = 1;  // MB
    Open();
    const ULONGLONG t0 = Now();
    for (int i = 0; i < 3; ++i)
        Put(Content(400 * 1024, i), platform::ToUtf16("s" + std::to_string(i)).c_str(), u"f", 1, 1,
            t0 + i, t0);
    std::vector<QueryCondition> none;
    auto rs = Query(none, nullptr);
    LONG count = 0;
    rs->GetRecordCount(&count);
    // Three objects of 409,600 bytes make 1,228,800, over one megabyte, while two make 819,200 and
    // fit. The oldest, s0, has to go when s2 arrives.
    EXPECT_EQ(count, 2);
    rs->MoveTo(0);
    EXPECT_EQ(Text(rs.get(), u"source_file_name"), u"s1");
    EXPECT_EQ(FilesInFolder(), 2u);

    cfg_->vault.limitType = 2;
    cfg_->vault.limitTime = 5;  // days
    // Changing the settings object is not enough for a storage that is already open; it has to be
    // told to read the settings again.
    ASSERT_EQ(jet_->ReloadSettings(), S_OK);
    Put(Content(10, 9), u"old", u"f", 1, 1, t0 - 6 * kDay, t0);  // already too old
    Put(Content(10, 8), u"new", u"f", 1, 1, t0 - 4 * kDay, t0);
    // The view was opened before the last two puts, so it is read again before it is counted.
    rs->Requery();
    rs->GetRecordCount(&count);
    // s1, s2 and new remain. The record dated six days back is past the five-day limit, the one
    // dated four days back is within it.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(FilesInFolder(), 3u);
}

TEST_F(VaultJetTest, OpeningSweepsOldFilesWithoutARecordOnly) {
    Open();
    const ULONGLONG t0 = Now();
    Put(Content(10, 1), u"kept", u"f", 1, 1, t0, t0);
    // The sweep is part of opening, so the storage is closed while the stray files are put in
    // place.
    jet_->Term();
    jet_.reset();
    // Creates a file and sets its times to the given number of seconds ago. The temporary stream
    // closes at the end of its own statement, before utime runs; a later flush would set the time
    // back to now.
    auto write = [&](const std::string& name, time_t age) {
        std::string p = folder_ + "/" + name;
        std::ofstream(p) << "x";
        utimbuf t{time(nullptr) - age, time(nullptr) - age};
        utime(p.c_str(), &t);
    };
    write("0b8e7c1e-0000-4000-8000-000000000001", 3600);      // old orphan
    write("0b8e7c1e-0000-4000-8000-000000000002.tmp", 3600);  // old half-written
    write("0b8e7c1e-0000-4000-8000-000000000003", 5);         // a put still under way
    write("notes.txt", 3600);                                 // not ours
    // The record's own file is old too and stays.
    for (auto& e : fs::directory_iterator(folder_))
        if (e.path().filename().string().size() == 36 && e.path().filename().string()[0] != '0') {
            // The planted names begin with 0, and the first character keeps them apart from the
            // record's file here. Ageing that file shows that its record protects it, not its
            // recent date.
            utimbuf t{time(nullptr) - 3600, time(nullptr) - 3600};
            utime(e.path().c_str(), &t);
        }
    Open();
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(folder_)) left.insert(e.path().filename().string());
    // The fresh orphan, notes.txt and the record's own file stay. The old orphan and the old .tmp
    // file are gone.
    EXPECT_EQ(left.size(), 3u);
    EXPECT_TRUE(left.count("0b8e7c1e-0000-4000-8000-000000000003"));
    EXPECT_TRUE(left.count("notes.txt"));
    std::vector<QueryCondition> none;
    auto rs = Query(none, nullptr);
    ComPtr<IStream> s;
    rs->MoveTo(0);
    EXPECT_EQ(rs->GetObjectStream(s.put()), S_OK);
}

TEST_F(VaultJetTest, TheRecordSetAndItsContentCrossAProcessBoundary) {
    Open();
    // The content is sent in 16-bit text units when it crosses by value, so an odd number of bytes
    // checks that the last one is neither lost nor padded.
    auto bytes = Content(70001, 3);  // odd length
    Put(bytes, u"a.doc", u"m@example.org", kVaultStatusSuspicious, 1, Now(), Now());
    Put(Content(5, 4), u"b.doc", u"n@example.org", kVaultStatusCured, 1, Now(), Now());
    ComPtr<IVaultGetter> getter, proxy;
    ASSERT_EQ(jet_.As(&getter), S_OK);
    // The loopback proxy sends each call through the marshalling code within one process, so
    // arguments and results are packed and unpacked as they would be between two.
    ASSERT_EQ(platform::rpc::MakeLoopbackProxy(getter.get(), IID_IVaultGetter, proxy.put_void()),
              S_OK);
    std::vector<QueryCondition> conds{Cond(u"status", kQueryMask)};
    // The mask matches a.doc alone, so a condition lost on the way would show as a count of 2.
    SetQueryConditionMask(&conds[0], kVaultStatusSuspicious);
    FieldOrder order{SysAllocString(u"msg_from"), VARIANT_TRUE, 0};
    ComPtr<IVaultRecordset> rs;
    ASSERT_EQ(proxy->GetRecordset(conds.data(), 1, &order, rs.put()), S_OK);
    // Name and conditions are freed as soon as the call returns, while the record set is still in
    // use.
    SysFreeString(order.name);
    Free(conds);
    LONG count = 0;
    ASSERT_EQ(rs->GetRecordCount(&count), S_OK);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(rs->MoveTo(0), S_OK);
    EXPECT_EQ(Text(rs.get(), u"source_file_name"), u"a.doc");
    ComPtr<IStream> s;
    ASSERT_EQ(rs->GetObjectStream(s.put()), S_OK);
    EXPECT_EQ(ReadAll(s.get()), bytes);
    HRESULT hr = rs->SendForAnalysis();
    EXPECT_TRUE(FAILED(hr));
    ComPtr<IErrorInfo> info;
    // The description has to travel with the failure code. It is fetched straight after the failed
    // call, before another call can replace it.
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    BSTR d = nullptr;
    info->GetDescription(&d);
    EXPECT_NE(std::u16string(d ? d : u"").find(u"analysis"), std::u16string::npos);
    SysFreeString(d);
    ComPtr<Progress> p;
    Progress::CreateObject(p.put());
    RecordBlock b{0, 0};
    // The progress object lives on this side, so the server has to call back through the proxy
    // while the delete is still running.
    EXPECT_EQ(rs->DeleteBlocks(&b, 1, p.get()), S_OK);
    EXPECT_EQ(p->texts, std::vector<std::u16string>{u"a.doc"});
}

// The record set speaks the console's local time: stored times (UTC) are handed out
// as local VT_DATEs, and the bounds of a time range are taken as local times, so a
// filter drawn on the console's clock selects what the console shows.
TEST_F(VaultJetTest, TimesCrossInLocalTime) {
    const char* old = std::getenv("TZ");
    // Copied before TZ is changed, because setenv may invalidate the pointer that getenv returned.
    // Afterwards old only tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    setenv("TZ", "XYZ-5", 1);  // five hours east of UTC, no daylight saving
    tzset();
    Open();
    // A date held as a double cannot keep single ticks, so the time is cut to whole seconds and
    // compared with a second's tolerance.
    const ULONGLONG t = (Now() / 10000000ULL) * 10000000ULL;  // whole seconds
    Put(Content(10, 1), u"at.bin", u"z@example.org", kVaultStatusInfected, 1, t, t);
    const ULONGLONG five = 5ULL * 3600 * 10000000ULL, second = 10000000ULL;
    auto dateOf = [](ULONGLONG ticks) { return double(ticks) / double(kDay) - 109205.0; };
    std::vector<QueryCondition> none;
    auto rs = Query(none, nullptr);
    ASSERT_EQ(rs->MoveTo(0), S_OK);
    VARIANT v;
    VariantInit(&v);
    BSTR n = SysAllocString(u"put_ts");
    ASSERT_EQ(rs->GetFieldValue(n, &v), S_OK);
    SysFreeString(n);
    ASSERT_EQ(v.vt, VT_DATE);
    EXPECT_NEAR(v.date, dateOf(t + five), 1.0 / 86400);
    const struct {
        ULONGLONG from, to;
        // The first window lies around the local time, five hours ahead of the stored one, and
        // finds the record. The second lies around the UTC value and must find nothing; taking the
        // bounds as UTC would swap the two counts.
        LONG count;
    } windows[] = {{t + five - second, t + five + second, 1}, {t - second, t + second, 0}};
    for (const auto& w : windows) {
        std::vector<QueryCondition> range{Cond(u"msg_ts", kQueryRange)};
        range[0].varValue.vt = range[0].varMaxValue.vt = VT_DATE;
        range[0].varValue.date = dateOf(w.from);
        range[0].varMaxValue.date = dateOf(w.to);
        LONG count = -1;
        ASSERT_EQ(Query(range, nullptr)->GetRecordCount(&count), S_OK);
        EXPECT_EQ(count, w.count);
        Free(range);
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library keeps its time zone until tzset runs, so without this call the cases that
    // follow would still work five hours east.
    tzset();
}

// 100,000 records: each filter node's count, its first screen and a screen deep in a
// sorted view hold exactly the records they should, in order; and no page of any view
// sorts the records it matches (its plan walks the order's index), while the counts
// of the indexed conditions use their column's index.
TEST_F(VaultJetTest, AHundredThousandRecordsAreFilteredAndPagedByIndex) {
    Open();
    const std::int64_t t0 = std::int64_t(Now());
    // Writes the records straight into the database file, without Put, so they have no content
    // files. This comes after Open because the tables must exist.
    ASSERT_TRUE(FillRecords(platform::ToHostPath(cfg_->vault.mdbPath), t0));
    auto dateOf = [](std::int64_t t) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_DATE;
        v.date = double(t) / double(kDay) - 109205.0;
        return v;
    };
    struct Case {
        const char* what;
        std::function<std::vector<QueryCondition>()> conds;
        const char16_t* order;  // null: insertion order
        bool ascending;
        // States in plain code which record numbers the conditions should select, independently of
        // the SQL, so the two can be checked against each other.
        std::function<bool(int)> admits;
        LONG at;  // the screen's first index
    };
    const std::vector<Case> cases = {
        {"spam statuses, newest first",
         [&] {
             auto c = Cond(u"status", kQueryMask);
             SetQueryConditionMask(&c, kVaultStatusSpam | kVaultStatusProbableSpam |
                                           kVaultStatusFormal | kVaultStatusObscene);
             return std::vector<QueryCondition>{c};
         },
         u"put_ts", false, [](int i) { return i % 9 >= 5; }, 0},
        {"sender contains X-RAY, by subject, deep", [&] { return Contains(u"msg_from", u"X-RAY"); },
         u"msg_subject", true, [](int i) { return i % 100 == 7; }, 960},
        {"attachments sent in a window, by sender",
         [&] {
             auto a = Cond(u"item_type", kQueryValue);
             a.varValue.vt = VT_I4;
             a.varValue.lVal = 1;
             auto b = Cond(u"msg_ts", kQueryRange);
             // Half a second off the records' whole seconds: no record sits on a
             // bound that a DATE's rounding could move.
             b.varValue = dateOf(FillTime(t0, 0) - 600005000000LL);
             b.varMaxValue = dateOf(FillTime(t0, 0) - 199995000000LL);
             return std::vector<QueryCondition>{a, b};
         },
         u"msg_from", true,
         [&](int i) {
             std::int64_t t = FillTime(t0, i);
             return i % 3 == 1 && t >= FillTime(t0, 0) - 600005000000LL &&
                    t <= FillTime(t0, 0) - 199995000000LL;
         },
         100},
        {"everything by sender, deep", [] { return std::vector<QueryCondition>{}; }, u"msg_from",
         true, [](int) { return true; }, 90000},
        {"everything unsorted, deep", [] { return std::vector<QueryCondition>{}; }, nullptr, true,
         [](int) { return true; }, 99980},
    };
    // Computed once for all records, since the sort below compares them many times for every case.
    std::vector<std::string> senders;
    std::vector<std::int64_t> times;
    for (int i = 0; i < kFillCount; ++i) {
        senders.push_back(FillSender(i));
        times.push_back(FillTime(t0, i));
    }
    for (const auto& c : cases) {
        std::vector<int> expected;
        for (int i = 0; i < kFillCount; ++i)
            if (c.admits(i)) expected.push_back(i);
        // The view's order, then the id (i + 1) in the same direction.
        const std::u16string o(c.order ? c.order : u"");
        // Gives -1, 0 or 1 and turns the sign for a descending view, so equal keys come in
        // descending id order there. A sort by msg_subject has no branch and falls to the id
        // alone, which holds only while the filler's subjects put the matching records in that
        // order too.
        auto compare = [&](int a, int b) {
            int cmp = 0;
            if (o == u"put_ts")
                cmp = times[a] < times[b] ? -1 : times[a] > times[b];
            else if (o == u"msg_from")
                cmp = senders[a].compare(senders[b]);
            if (cmp == 0) cmp = a < b ? -1 : a > b;
            return c.ascending ? cmp < 0 : cmp > 0;
        };
        std::sort(expected.begin(), expected.end(), compare);
        auto conds = c.conds();
        FieldOrder order{c.order ? SysAllocString(c.order) : nullptr,
                         c.ascending ? VARIANT_TRUE : VARIANT_FALSE, 0};
        auto rs = Query(conds, c.order ? &order : nullptr);
        ASSERT_TRUE(rs) << c.what;
        LONG count = -1;
        ASSERT_EQ(rs->GetRecordCount(&count), S_OK);
        EXPECT_EQ(count, LONG(expected.size())) << c.what;
        ASSERT_EQ(rs->MoveTo(c.at), S_OK);
        // Checks up to 40 rows but stops at the end of the view: the unsorted case starts at
        // 99,980 and has only 20 left.
        for (LONG k = c.at; k < c.at + 40 && std::size_t(k) < expected.size(); ++k) {
            EXPECT_EQ(platform::ToUtf8(Text(rs.get(), u"source_file_name")),
                      "file" + std::to_string(expected[std::size_t(k)]) + ".bin")
                << c.what << " at " << k;
            rs->MoveNext();
        }

        // The plans: a page walks an index in the view's order; a count of indexed
        // conditions uses their index.
        std::string where, scanWhere, orderBy;
        // The count and the page are built apart, because a WHERE that is good for counting may
        // lead SQLite away from the index that gives the view's order.
        std::vector<vaultjet::Param> params, same;
        ASSERT_EQ(vaultjet::BuildWhere(conds.empty() ? nullptr : conds.data(), ULONG(conds.size()),
                                       &where, &params),
                  S_OK);
        ASSERT_EQ(vaultjet::BuildWhere(conds.empty() ? nullptr : conds.data(), ULONG(conds.size()),
                                       &scanWhere, &same, vaultjet::IndexUse::Order),
                  S_OK);
        ASSERT_EQ(vaultjet::BuildOrder(c.order ? &order : nullptr, &orderBy), S_OK);
        // Asks SQLite how it would run the statement, without running it. Column 3 of each plan
        // row holds the readable step, and the steps are joined into one string to search.
        auto plan = [&](const std::string& sql) {
            sqlite3* db = nullptr;
            EXPECT_EQ(sqlite3_open(platform::ToHostPath(cfg_->vault.mdbPath).c_str(), &db),
                      SQLITE_OK);
            std::string out;
            sqlite3_stmt* st = nullptr;
            EXPECT_EQ(
                sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr),
                SQLITE_OK)
                << sql;
            while (sqlite3_step(st) == SQLITE_ROW)
                out +=
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("; ");
            sqlite3_finalize(st);
            sqlite3_close(db);
            return out;
        };
        const std::string page = plan(vaultjet::PageSql(scanWhere, orderBy));
        // SQLite names a temporary B-tree in the plan when it has to sort the rows itself. With
        // 100,000 records that would mean sorting all matches for every screen.
        EXPECT_EQ(page.find("TEMP B-TREE"), std::string::npos) << c.what << ": " << page;
        // Without conditions the count has to cover the whole table, so there is no index use to
        // demand.
        if (!where.empty()) {
            const std::string counted = plan("SELECT COUNT(*) FROM records" + where);
            EXPECT_NE(counted.find("INDEX"), std::string::npos) << c.what << ": " << counted;
            // No walk over every record (the text index's own lookup is no such walk).
            std::string walks = counted;
            for (auto at = walks.find("SCAN records_text"); at != std::string::npos;
                 at = walks.find("SCAN records_text"))
                walks.erase(at, 17);
            EXPECT_EQ(walks.find("SCAN records"), std::string::npos) << c.what << ": " << counted;
        }
        Free(conds);
        // The name is null in the unsorted case, and freeing a null BSTR does nothing.
        SysFreeString(order.name);
    }
}

// Every stored object can be read back from another process, whatever its size: a
// small content crosses by value (the stream arrives as an object of this process), a
// larger one by reference, read call by call; both come back byte for byte.
TEST_F(VaultJetTest, ObjectsOfAnySizeAreReadBackAcrossProcesses) {
    Open();
    // The limit itself still crosses by value and one byte more does not, so the first two cases
    // stand on either side of the switch.
    const std::size_t byValue = std::size_t(kVaultJetByValueBytes);
    const struct {
        std::size_t size;
        bool local;  // the stream crossed by value
    } cases[] = {
        {byValue, true}, {byValue + 1, false}, {(12u << 20) + 1, false}, {(24u << 20) + 7, false}};
    std::vector<std::vector<BYTE>> contents;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A seed for each object, so a stream that returned another record's content would not
        // compare equal.
        contents.push_back(Content(cases[i].size, int(i) + 5));
        Put(contents.back(), u"large.iso", u"m@example.org", kVaultStatusInfected, 1, Now() + i,
            Now());
    }
    ComPtr<IVaultGetter> getter, proxy;
    ASSERT_EQ(jet_.As(&getter), S_OK);
    ASSERT_EQ(platform::rpc::MakeLoopbackProxy(getter.get(), IID_IVaultGetter, proxy.put_void()),
              S_OK);
    ComPtr<IVaultRecordset> rs;
    ASSERT_EQ(proxy->GetRecordset(nullptr, 0, nullptr, rs.put()), S_OK);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_EQ(rs->MoveTo(LONG(i)), S_OK);
        ComPtr<IStream> s;
        ASSERT_EQ(rs->GetObjectStream(s.put()), S_OK) << i;
        // S_FALSE says that the object is no proxy, meaning that the stream was rebuilt on this
        // side from the bytes it carried.
        EXPECT_EQ(platform::rpc::ProxyConnectionState(s.get()) == S_FALSE, cases[i].local) << i;
        STATSTG st{};
        ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(st.cbSize.QuadPart, cases[i].size);
        // Reads in pieces of 1 MiB, so the two largest objects take 13 and 25 reads with data at
        // the least.
        std::vector<BYTE> got, buf(1 << 20);
        ULONG n = 0;
        while (SUCCEEDED(s->Read(buf.data(), ULONG(buf.size()), &n)) && n)
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        EXPECT_TRUE(got == contents[i]) << i;
        // A copy from the middle, through the server's CopyTo into a stream here.
        LARGE_INTEGER at{};
        at.QuadPart = LONGLONG(cases[i].size / 2);
        // The reads above left the position at the end, where CopyTo would find nothing more to
        // copy.
        ASSERT_EQ(s->Seek(at, STREAM_SEEK_SET, nullptr), S_OK);
        ComPtr<IStream> sink;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, sink.put()), S_OK);
        ULARGE_INTEGER want{}, read{}, wrote{};
        // Asks for 3 MiB. Half of the 12 MiB object is more than that, so the copy must stop at
        // the requested size; a smaller object ends the copy at its own end.
        want.QuadPart = 3 << 20;
        ASSERT_EQ(s->CopyTo(sink.get(), want, &read, &wrote), S_OK);
        std::vector<BYTE> copied;
        ASSERT_TRUE(platform::MemoryStreamBytes(sink.get(), &copied));
        ASSERT_EQ(copied.size(),
                  std::min<std::size_t>(3u << 20, cases[i].size - cases[i].size / 2));
        EXPECT_TRUE(std::equal(copied.begin(), copied.end(),
                               contents[i].begin() + std::ptrdiff_t(cases[i].size / 2)));
    }
}

}  // namespace

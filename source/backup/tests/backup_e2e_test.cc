// The backup road with the real service: the service program is installed into the
// test's machine root and started by the supervisor; two putter processes hand 1,000
// objects to its backup front end through the object store; this test process reads
// the storage's record set as the console does (filters, order, rows, content, block
// delete with a progress callback). A second case kills the service with SIGKILL while
// its workers write and checks that the storage stays consistent and that the next
// start sweeps files left without a record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/backupvault_rpc.h"
#include "common/notify/mailrelay.h"
#include "e2e_common.h"
#include "installed_root.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "platform/svc.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "service/svcrpc.h"
#include "smtp_capture.h"
#include "streamstore/iblobstore.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using platform::ComPtr;

class Progress : public platform::ComObject<Progress, IVaultBlockDeleteProgress> {
public:
    HRESULT OnProgress(LONG pos, LPCWSTR text) override {
        std::lock_guard lock(mu);
        calls.emplace_back(pos, text ? text : u"");
        return S_OK;
    }
    std::mutex mu;
    std::vector<std::pair<LONG, std::u16string>> calls;
};

class BackupRoad : public e2e::InstalledRoot {
protected:
    // Four backup workers, as a busy site would set.
    void EditConfiguration(std::string& conf) override {
        // In the section and in its defaults.
        const std::string one = "<WorkingThreadCount>1<";
        ASSERT_NE(conf.find(one), std::string::npos);
        for (auto at = conf.find(one); at != std::string::npos; at = conf.find(one))
            conf.replace(at, one.size(), "<WorkingThreadCount>4<");
    }
    void SetUp() override {
        InstalledRoot::SetUp();
        // The object store's files and the backup storage live beside their
        // libraries, inside this root.
        vault = prog + "/vault";
    }
    HANDLE StartPutter(const std::string& tag, int count, std::size_t size, bool messages = false) {
        DWORD pid = 0;
        std::vector<std::string> args = {tag, std::to_string(count), std::to_string(size),
                                         platform::testing::TestRoot() + "/" + tag + ".ids"};
        if (messages) args.push_back("message");
        return platform::SpawnProcess(bin + "/vault_putter", args, &pid);
    }
    static int Finish(HANDLE h) {
        WaitForSingleObject(h, 300000);
        DWORD code = 0;
        GetExitCodeProcess(h, &code);
        CloseHandle(h);
        return int(code);
    }
    ComPtr<IVaultGetter> Getter() {
        ComPtr<IWatchdog> w = Watchdog();
        ComPtr<IUnknown> b;
        if (w) {
            EXPECT_EQ(w->GetBackup(b.put()), S_OK);
        }
        ComPtr<IVaultGetter> g;
        if (b) {
            EXPECT_EQ(b.As(&g), S_OK);
        }
        return g;
    }
    static ComPtr<IVaultRecordset> Records(IVaultGetter* g, std::vector<QueryCondition> conds = {},
                                           const FieldOrder* order = nullptr) {
        ComPtr<IVaultRecordset> rs;
        EXPECT_EQ(g->GetRecordset(conds.empty() ? nullptr : conds.data(), ULONG(conds.size()),
                                  order, rs.put()),
                  S_OK);
        for (auto& c : conds) platform::rpc::Codec<QueryCondition>::Free(c);
        return rs;
    }
    static LONG Count(IVaultRecordset* rs) {
        LONG n = -1;
        EXPECT_EQ(rs->GetRecordCount(&n), S_OK);
        return n;
    }
    static std::u16string Field(IVaultRecordset* rs, const char16_t* name) {
        VARIANT v;
        VariantInit(&v);
        BSTR n = SysAllocString(name);
        EXPECT_EQ(rs->GetFieldValue(n, &v), S_OK) << platform::ToUtf8(name);
        SysFreeString(n);
        std::u16string out =
            v.vt == VT_BSTR ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"";
        VariantClear(&v);
        return out;
    }
    static std::vector<unsigned char> Content(IVaultRecordset* rs) {
        ComPtr<IStream> s;
        std::vector<unsigned char> out;
        if (rs->GetObjectStream(s.put()) != S_OK) return out;
        unsigned char buf[4096];
        ULONG n = 0;
        while (SUCCEEDED(s->Read(buf, sizeof buf, &n)) && n) out.insert(out.end(), buf, buf + n);
        return out;
    }
    static QueryCondition Text(const char16_t* column, const char16_t* value) {
        QueryCondition c{};
        c.bsName = SysAllocString(column);
        c.varValue.vt = VT_BSTR;
        c.varValue.bstrVal = SysAllocString(value);
        c.dwKind = kQueryValue;
        return c;
    }
    static QueryCondition Mask(DWORD mask) {
        QueryCondition c{};
        c.bsName = SysAllocString(u"status");
        c.dwKind = kQueryMask;
        SetQueryConditionMask(&c, mask);
        return c;
    }
    std::set<std::string> VaultFiles() {
        std::set<std::string> out;
        if (!fs::exists(vault)) return out;
        for (auto& e : fs::directory_iterator(vault)) out.insert(e.path().filename().string());
        return out;
    }
    // file -> object name, read straight from the storage's database.
    std::map<std::string, std::string> StoredRecords() {
        std::map<std::string, std::string> records;
        sqlite3* h = nullptr;
        if (sqlite3_open_v2((prog + "/ztrvault.dat").c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) !=
            SQLITE_OK) {
            sqlite3_close(h);
            return records;
        }
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
        sqlite3_finalize(st);
        if (sqlite3_prepare_v2(h, "SELECT file_guid, source_file_name FROM records", -1, &st,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                records[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        }
        sqlite3_finalize(st);
        sqlite3_close(h);
        return records;
    }
    static std::vector<unsigned char> FileBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    }
    std::vector<std::string> Ids(const std::string& tag) {
        std::vector<std::string> out;
        std::ifstream in(platform::testing::TestRoot() + "/" + tag + ".ids");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::string vault;
};

TEST_F(BackupRoad, TwoProcessesPutAThousandBackupsAndAReaderBrowsesThem) {
    constexpr int kEach = 500;
    constexpr std::size_t kSize = 10 * 1024;
    HANDLE a = StartPutter("putter-a", kEach, kSize), b = StartPutter("putter-b", kEach, kSize);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(Finish(a), 0);
    ASSERT_EQ(Finish(b), 0);

    auto g = Getter();
    ASSERT_TRUE(g);
    auto all = Records(g.get());
    for (int i = 0; i < 1200 && Count(all.get()) < 2 * kEach; ++i) Sleep(100);
    ASSERT_EQ(Count(all.get()), 2 * kEach);

    // Every record's content file is byte-identical to what its putter wrote.
    auto stored = StoredRecords();
    ASSERT_EQ(stored.size(), std::size_t(2 * kEach));
    std::set<std::string> names;
    for (auto& [file, name] : stored) {
        names.insert(name);
        ASSERT_EQ(FileBytes(vault + "/" + file), backupe2e::ObjectContent(name, kSize)) << name;
    }
    EXPECT_EQ(names.size(), std::size_t(2 * kEach));
    EXPECT_EQ(VaultFiles().size(), std::size_t(2 * kEach));
    // And through the record set's stream, as the console reads it.
    ASSERT_EQ(all->MoveTo(0), S_OK);
    for (int i = 0; i < 5; ++i, all->MoveNext()) {
        std::u16string name = Field(all.get(), u"source_file_name");
        EXPECT_EQ(Content(all.get()), backupe2e::ObjectContent(platform::ToUtf8(name), kSize));
    }

    // The object-store copies are gone once the storage has the records.
    ComPtr<IBlobStore> store;
    ASSERT_EQ(CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_INPROC_SERVER, IID_IBlobStore,
                               store.put_void()),
              S_OK);
    for (const char* tag : {"putter-a", "putter-b"}) {
        auto ids = Ids(tag);
        ASSERT_EQ(ids.size(), std::size_t(kEach));
        for (auto& t : ids) {
            GUID id{};
            ASSERT_EQ(CLSIDFromString(platform::ToUtf16(t).c_str(), &id), S_OK);
            ComPtr<IBlobStream> left;
            EXPECT_TRUE(FAILED(store->OpenObject(id, left.put()))) << t;
        }
    }

    // The console's view: by sender, by status mask, both, newest first.
    EXPECT_EQ(Count(Records(g.get(), {Text(u"msg_from", u"putter-a")}).get()), kEach);
    EXPECT_EQ(Count(Records(g.get(), {Mask(kVaultStatusSpam)}).get()), kEach);
    EXPECT_EQ(
        Count(Records(g.get(), {Text(u"msg_from", u"PUTTER-B"), Mask(kVaultStatusSpam)}).get()),
        kEach / 2);
    FieldOrder order{SysAllocString(u"put_ts"), VARIANT_FALSE, 0};
    auto sorted = Records(g.get(), {}, &order);
    SysFreeString(order.name);
    ASSERT_EQ(sorted->MoveTo(0), S_OK);
    double previous = 1e300;
    for (int i = 0; i < 100; ++i, sorted->MoveNext()) {
        VARIANT v;
        VariantInit(&v);
        BSTR n = SysAllocString(u"put_ts");
        ASSERT_EQ(sorted->GetFieldValue(n, &v), S_OK);
        SysFreeString(n);
        ASSERT_EQ(v.vt, VT_DATE);
        EXPECT_LE(v.date, previous);
        previous = v.date;
        EXPECT_EQ(Field(sorted.get(), u"msg_to"), u"rcpt@example.org");
    }

    // A block delete reports its progress back into this process.
    ComPtr<Progress> p;
    Progress::CreateObject(p.put());
    RecordBlock blocks[] = {{0, 9}, {20, 29}};
    ASSERT_EQ(sorted->DeleteBlocks(blocks, 2, p.get()), S_OK);
    EXPECT_EQ(p->calls.size(), 20u);
    EXPECT_EQ(p->calls.back().first, 100);
    EXPECT_EQ(Count(sorted.get()), 2 * kEach - 20);
    EXPECT_EQ(StoredRecords().size(), std::size_t(2 * kEach - 20));
}

// The service's peak resident memory (kB), or 0.
long PeakMemoryKb(DWORD pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// An object far larger than one cross-process message is put by a mail host's process
// and read back by this one through the service's record set, byte for byte, in
// blocks: neither side ever holds it whole.
TEST_F(BackupRoad, A200MiBObjectIsPutAndReadBackThroughTheService) {
    constexpr std::size_t kSize = std::size_t(200) << 20;
    auto g = Getter();
    ASSERT_TRUE(g);
    const DWORD pid = platform::svc::ServiceProcessId(u"QTVG4E");
    ASSERT_NE(pid, 0u);
    const long peakBefore = PeakMemoryKb(pid);
    HANDLE putter = StartPutter("large", 1, kSize);
    ASSERT_TRUE(putter);
    ASSERT_EQ(Finish(putter), 0);
    auto rs = Records(g.get());
    for (int i = 0; i < 1200 && Count(rs.get()) < 1; ++i) Sleep(100);
    ASSERT_EQ(Count(rs.get()), 1);
    ASSERT_EQ(rs->MoveTo(0), S_OK);
    const std::string name = platform::ToUtf8(Field(rs.get(), u"source_file_name"));
    EXPECT_EQ(name, backupe2e::ObjectName("large", 0));

    ComPtr<IStream> s;
    ASSERT_EQ(rs->GetObjectStream(s.put()), S_OK);
    EXPECT_EQ(platform::rpc::ProxyConnectionState(s.get()), S_OK);  // by reference
    STATSTG st{};
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, kSize);
    backupe2e::ContentGenerator expected(name);
    std::vector<unsigned char> buf(1 << 20), want(buf.size());
    std::size_t total = 0, firstBad = SIZE_MAX;
    for (;;) {
        ULONG n = 0;
        ASSERT_EQ(s->Read(buf.data(), ULONG(buf.size()), &n), S_OK) << "at " << total;
        if (n == 0) break;
        expected.Fill(want.data(), n);
        if (firstBad == SIZE_MAX && !std::equal(buf.begin(), buf.begin() + n, want.begin()))
            firstBad = total;
        total += n;
        ASSERT_LE(total, kSize);
    }
    EXPECT_EQ(total, kSize);
    EXPECT_EQ(firstBad, SIZE_MAX) << "content differs in the block at " << firstBad;
    s.reset();
#if !defined(__SANITIZE_ADDRESS__)
    // (An address-sanitised build keeps freed blocks in quarantine, so its peak says
    // nothing about what the code holds.)
    EXPECT_LT(PeakMemoryKb(pid) - peakBefore, 64L * 1024) << "the service held the object";
#else
    (void)peakBefore;
#endif
}

// A message the anti-spam filter stopped is sent to its recipients from this process
// through the service, whose mail transport hands it to the relay (a capture server of
// this test): the stored message arrives as it was, from its sender.
TEST_F(BackupRoad, AStoppedMessageIsSentToItsRecipientsThroughTheService) {
    if (!smtptest::CaptureAvailable()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    smtptest::CaptureServer capture;
    ASSERT_GT(capture.port(), 0);
    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Host", u"127.0.0.1"),
        ERROR_SUCCESS);
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Port",
                                      DWORD(capture.port())),
              ERROR_SUCCESS);
    auto g = Getter();
    ASSERT_TRUE(g);
    HANDLE putter = StartPutter("stopped", 1, 4096, true);
    ASSERT_TRUE(putter);
    ASSERT_EQ(Finish(putter), 0);
    auto rs = Records(g.get());
    for (int i = 0; i < 1200 && Count(rs.get()) < 1; ++i) Sleep(100);
    ASSERT_EQ(Count(rs.get()), 1);
    ASSERT_EQ(rs->MoveTo(0), S_OK);
    ASSERT_EQ(rs->ResendToRecipients(), S_OK);
    auto got = capture.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    const std::string name = backupe2e::ObjectName("stopped", 0);
    EXPECT_EQ(got[0].Get("mail_from"), "stopped@example.org");
    EXPECT_EQ(got[0].All("rcpt"), std::vector<std::string>{"rcpt@example.org"});
    EXPECT_EQ(got[0].Get("message_id"), "<" + name + "@example.org>");
    // Sending for analysis needs an address, which this installation has not set.
    EXPECT_EQ(rs->SendForAnalysis(), HRESULT(0x80070490));
}

TEST_F(BackupRoad, ASigkilledServiceLeavesAConsistentStorageAndTheNextStartSweepsOrphans) {
    constexpr std::size_t kSize = 64 * 1024;
    {
        auto g = Getter();  // the front end and its storage exist before the putter runs
        ASSERT_TRUE(g);
        Records(g.get());
    }
    HANDLE putter = StartPutter("victim", 2000, kSize);
    ASSERT_TRUE(putter);
    for (int i = 0; i < 600 && VaultFiles().size() < 50; ++i) Sleep(50);
    ASSERT_GE(VaultFiles().size(), 50u);
    const DWORD pid = platform::svc::ServiceProcessId(u"QTVG4E");
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    Finish(putter);  // it loses its service; its exit code is not the subject
    for (int i = 0; i < 200 && platform::svc::ServiceProcessId(u"QTVG4E"); ++i) Sleep(50);

    // The database opens and every record points at a complete, matching file.
    auto records = StoredRecords();
    ASSERT_FALSE(records.empty());
    for (auto& [file, name] : records)
        ASSERT_EQ(FileBytes(vault + "/" + file), backupe2e::ObjectContent(name, kSize)) << name;

    // Later: whatever the kill left without a record is older than a minute now, and
    // the next start of the storage removes it.
    const std::string orphan = vault + "/0b8e7c1e-0000-4000-8000-0000000000aa";
    std::ofstream(orphan) << "half";
    for (const auto& f : VaultFiles()) {
        std::string p = vault + "/" + f;
        utimbuf t{time(nullptr) - 120, time(nullptr) - 120};
        utime(p.c_str(), &t);
    }
    auto g = Getter();
    ASSERT_TRUE(g);
    auto rs = Records(g.get());
    EXPECT_EQ(Count(rs.get()), LONG(records.size()));
    std::set<std::string> expected;
    for (auto& r : records) expected.insert(r.first);
    std::set<std::string> left = VaultFiles();
    EXPECT_EQ(left.count("0b8e7c1e-0000-4000-8000-0000000000aa"), 0u);
    std::set<std::string> stray;
    for (auto& f : left)
        if (!expected.count(f)) stray.insert(f);
    EXPECT_TRUE(stray.empty()) << *stray.begin();
}

}  // namespace

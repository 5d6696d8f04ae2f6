// The backup store: backups per second put through the front end and stored by
// VaultJet (object-store file in, content file and record out, copy deleted), for
// 10 KiB and 1 MiB objects and 1 or 4 workers; and the console's first screen: the
// time to open a record set sorted by time over 100,000 records and read 100 rows of
// twelve fields.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backupvaultimpl.h"
#include "bench_setup.h"
#include "fakes.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/wintime.h"
#include "streamstore/iblobstore.h"
#include "vaultjet.h"

namespace {

using namespace backuptest;
using platform::ComPtr;

const std::string g_root = bench::MakeTempRoot("tvg-bench-backup");

bool Register() {
    static const bool ok = [] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        for (const char* lib : {"libVaultJet.so", "libBlobStore.so"})
            if (!bench::RegisterServer(bench::BinDir() + "/" + lib)) return false;
        return true;
    }();
    return ok;
}

ComPtr<FakeCfgMgr> Settings(const std::u16string& name, DWORD threads) {
    ComPtr<FakeCfgMgr> cfg;
    FakeCfgMgr::CreateObject(cfg.put());
    cfg->vault.progId = u"TVG4Exchange.VAULT.JET";
    cfg->vault.threads = threads;
    cfg->vault.maxBuffer = 10000;
    cfg->vault.mdbPath = u"C:\\bench\\" + name + u"\\ztrvault.dat";
    cfg->vault.folder = u"C:\\bench\\" + name + u"\\vault";
    cfg->vault.limitType = 0;
    return cfg;
}

LONG CountOf(IVaultGetter* g) {
    ComPtr<IVaultRecordset> rs;
    LONG n = -1;
    if (SUCCEEDED(g->GetRecordset(nullptr, 0, nullptr, rs.put()))) rs->GetRecordCount(&n);
    return n;
}

void BM_PutAndStore(benchmark::State& state) {
    if (!Register()) return state.SkipWithError("libraries not found beside the benchmark");
    const std::size_t size = std::size_t(state.range(0));
    const DWORD workers = DWORD(state.range(1));
    auto cfg = Settings(
        platform::ToUtf16("put" + std::to_string(size) + "_" + std::to_string(workers)), workers);
    ComPtr<IBlobStore> store;
    CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_INPROC_SERVER, IID_IBlobStore,
                     store.put_void());
    ComPtr<backup::CBackupVault> vault;
    backup::CBackupVault::CreateObject(vault.put());
    if (vault->Init(static_cast<ICfgMgr*>(cfg.get()), store.get()) != S_OK)
        return state.SkipWithError("front end did not start");
    std::vector<BYTE> content(size, 0x5A);
    BackupItem item{};
    item.source_file_name = SysAllocString(u"object.bin");
    item.msg_from = SysAllocString(u"sender@example.org");
    item.msg_subject = SysAllocString(u"subject");
    item.status = kVaultStatusInfected;
    constexpr int kBatch = 32;
    LONG stored = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            ComPtr<IBlobStream> blob;
            ComPtr<IStream> s;
            store->CreateObject(BLOB_STORAGE_FILE, DWORD(size), blob.put());
            blob.As(&s);
            ULONG w = 0;
            s->Write(content.data(), ULONG(size), &w);
            GUID id{};
            blob->GetId(&id);
            GetSystemTimeAsFileTime(&item.put_ts);
            vault->Put(id, &item);
        }
        stored += kBatch;
        while (CountOf(vault.get()) < stored) Sleep(1);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * std::int64_t(size));
    vault->Term();
    for (BSTR b : {item.source_file_name, item.msg_from, item.msg_subject}) SysFreeString(b);
}
BENCHMARK(BM_PutAndStore)
    ->ArgsProduct({{10 * 1024, 1024 * 1024}, {1, 4}})
    ->ArgNames({"bytes", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 100,000 records made straight in the storage's database (their content files do
// not matter to the fetch), then the console's first screen.
void BM_Fetch100SortedOf100k(benchmark::State& state) {
    if (!Register()) return state.SkipWithError("libraries not found beside the benchmark");
    auto cfg = Settings(u"fetch", 1);
    ComPtr<IBlobStore> store;
    CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_INPROC_SERVER, IID_IBlobStore,
                     store.put_void());
    ComPtr<IVaultInit> jet;
    CoCreateInstance(CLSID_VaultJet, nullptr, CLSCTX_INPROC_SERVER, IID_IVaultInit, jet.put_void());
    if (!jet || jet->Init(static_cast<ICfgMgr*>(cfg.get()), store.get()) != S_OK)
        return state.SkipWithError("storage did not start");
    {
        sqlite3* db = nullptr;
        sqlite3_open(platform::ToHostPath(cfg->vault.mdbPath).c_str(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(
            db,
            "INSERT INTO records(file_guid, source_file_name, status, put_ts, reason,"
            " item_type, msg_from, msg_to, msg_subject, msg_ts, physical_folder, size)"
            " VALUES(printf('%08x-0000-4000-8000-000000000000', ?1), 'file.bin', ?2,"
            " ?3, 0, 1, 'sender@example.org', 'rcpt@example.org', 'subject', ?3,"
            " 'C:\\bench', 10240)",
            -1, &st, nullptr);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        const sqlite3_int64 t0 = sqlite3_int64(platform::FileTimeToTicks(now));
        for (int i = 0; i < 100000; ++i) {
            sqlite3_bind_int(st, 1, i);
            sqlite3_bind_int(st, 2, 1 << (i % 9));
            // Times out of insertion order, so the sort has work to do.
            sqlite3_bind_int64(st, 3, t0 - sqlite3_int64((i * 7919) % 100000) * 10000000);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    ComPtr<IVaultGetter> getter;
    jet->QueryInterface(IID_IVaultGetter, getter.put_void());
    static const char16_t* kFields[] = {u"source_file_name", u"status",    u"put_ts",
                                        u"reason",           u"item_type", u"msg_from",
                                        u"msg_to",           u"msg_cc",    u"msg_bcc",
                                        u"msg_subject",      u"msg_ts",    u"physical_folder"};
    std::vector<BSTR> names;
    for (auto f : kFields) names.push_back(SysAllocString(f));
    FieldOrder order{SysAllocString(u"put_ts"), VARIANT_FALSE, 0};
    for (auto _ : state) {
        ComPtr<IVaultRecordset> rs;
        getter->GetRecordset(nullptr, 0, &order, rs.put());
        LONG count = 0;
        rs->GetRecordCount(&count);
        rs->MoveTo(0);
        for (int row = 0; row < 100; ++row) {
            for (BSTR n : names) {
                VARIANT v;
                VariantInit(&v);
                rs->GetFieldValue(n, &v);
                VariantClear(&v);
            }
            rs->MoveNext();
        }
        benchmark::DoNotOptimize(count);
    }
    for (BSTR n : names) SysFreeString(n);
    SysFreeString(order.name);
    jet->Term();
}
BENCHMARK(BM_Fetch100SortedOf100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The backup store: backups per second put through the front end and stored by
// VaultJet (object-store file in, content file and record out, copy deleted), for
// 10 KiB and 1 MiB objects and 1 or 4 workers; and the console's screens over 100,000
// records: the time to open a record set (sorted by time, or filtered as a filter node
// does), count it and read a screenful of rows of twelve fields, at its start or deep
// in it; and the console's own list over them, its first screen hinted and drawn.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backupvaultimpl.h"
#include "bench_setup.h"
#include "console/backup/backupnode.h"
#include "fakes.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/wintime.h"
#include "streamstore/iblobstore.h"
#include "vault_fill.h"
#include "vaultjet.h"

namespace {

using namespace backuptest;
using platform::ComPtr;

const std::string g_root = bench::MakeTempRoot("tvg-bench-backup");
// Goes after every storage the benchmarks opened (statics made later go first).
struct RootRemover {
    ~RootRemover() { bench::RemoveRoot(g_root); }
} g_rootRemover;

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

// One storage of 100,000 records for the fetch benchmarks, made once.
IVaultGetter* Storage100k() {
    static ComPtr<IVaultInit> jet;
    static ComPtr<IVaultGetter> getter;
    static const bool made = [] {
        auto cfg = Settings(u"fetch", 1);
        ComPtr<IBlobStore> store;
        CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_INPROC_SERVER, IID_IBlobStore,
                         store.put_void());
        CoCreateInstance(CLSID_VaultJet, nullptr, CLSCTX_INPROC_SERVER, IID_IVaultInit,
                         jet.put_void());
        if (!jet || jet->Init(static_cast<ICfgMgr*>(cfg.get()), store.get()) != S_OK) return false;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        if (!FillRecords(platform::ToHostPath(cfg->vault.mdbPath),
                         std::int64_t(platform::FileTimeToTicks(now))))
            return false;
        return SUCCEEDED(jet->QueryInterface(IID_IVaultGetter, getter.put_void()));
    }();
    return made ? getter.get() : nullptr;
}

// The console's screen: the record count, then `rows` rows of twelve fields from `at`.
void Screen(IVaultGetter* getter, std::vector<QueryCondition>& conds, const FieldOrder* order,
            LONG at, int rows, LONG* count) {
    static const char16_t* kFields[] = {u"source_file_name", u"status",    u"put_ts",
                                        u"reason",           u"item_type", u"msg_from",
                                        u"msg_to",           u"msg_cc",    u"msg_bcc",
                                        u"msg_subject",      u"msg_ts",    u"physical_folder"};
    static std::vector<BSTR> names = [] {
        std::vector<BSTR> n;
        for (auto f : kFields) n.push_back(SysAllocString(f));
        return n;
    }();
    ComPtr<IVaultRecordset> rs;
    getter->GetRecordset(conds.empty() ? nullptr : conds.data(), ULONG(conds.size()), order,
                         rs.put());
    rs->GetRecordCount(count);
    rs->MoveTo(at);
    for (int row = 0; row < rows; ++row) {
        for (BSTR n : names) {
            VARIANT v;
            VariantInit(&v);
            rs->GetFieldValue(n, &v);
            VariantClear(&v);
        }
        rs->MoveNext();
    }
}

void BM_Fetch100SortedOf100k(benchmark::State& state) {
    if (!Register()) return state.SkipWithError("libraries not found beside the benchmark");
    IVaultGetter* getter = Storage100k();
    if (!getter) return state.SkipWithError("storage did not start");
    FieldOrder order{SysAllocString(u"put_ts"), VARIANT_FALSE, 0};
    std::vector<QueryCondition> none;
    for (auto _ : state) {
        LONG count = 0;
        Screen(getter, none, &order, 0, 100, &count);
        benchmark::DoNotOptimize(count);
    }
    SysFreeString(order.name);
}
BENCHMARK(BM_Fetch100SortedOf100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// A filter node's first screen (count and 40 rows) over the 100,000 records of
// vault_fill.h:
//   0  spam statuses, newest first;
//   1  "sender contains x-ray" (one record in a hundred), newest first;
//   2  attachments sent in a window of a day, by sender;
// and 3, the screen at record 90,000 of the whole storage sorted by sender.
void BM_FilterScreenOf100k(benchmark::State& state) {
    if (!Register()) return state.SkipWithError("libraries not found beside the benchmark");
    IVaultGetter* getter = Storage100k();
    if (!getter) return state.SkipWithError("storage did not start");
    const int which = int(state.range(0));
    auto cond = [](const char16_t* name, DWORD kind) {
        QueryCondition c{};
        c.bsName = SysAllocString(name);
        c.dwKind = kind;
        return c;
    };
    std::vector<QueryCondition> conds;
    FieldOrder order{SysAllocString(u"put_ts"), VARIANT_FALSE, 0};
    LONG at = 0;
    if (which == 0) {
        conds.push_back(cond(u"status", kQueryMask));
        SetQueryConditionMask(&conds.back(), kVaultStatusSpam | kVaultStatusProbableSpam |
                                                 kVaultStatusFormal | kVaultStatusObscene);
    } else if (which == 1) {
        conds.push_back(cond(u"msg_from", kQueryValue));
        conds.back().varValue.vt = VT_BSTR;
        conds.back().varValue.bstrVal = SysAllocString(u"x-ray");
    } else if (which == 2) {
        conds.push_back(cond(u"item_type", kQueryValue));
        conds.back().varValue.vt = VT_I4;
        conds.back().varValue.lVal = kVaultItemAttachment;
        conds.push_back(cond(u"msg_ts", kQueryRange));
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        const double today = double(platform::FileTimeToTicks(now)) / 864000000000.0 - 109205.0;
        conds.back().varValue.vt = conds.back().varMaxValue.vt = VT_DATE;
        conds.back().varValue.date = today - 1.5;
        conds.back().varMaxValue.date = today - 0.5;
        SysFreeString(order.name);
        order.name = SysAllocString(u"msg_from");
        order.ascending = VARIANT_TRUE;
    } else {
        SysFreeString(order.name);
        order.name = SysAllocString(u"msg_from");
        order.ascending = VARIANT_TRUE;
        at = 90000;
    }
    LONG count = 0;
    for (auto _ : state) {
        Screen(getter, conds, &order, at, 40, &count);
        benchmark::DoNotOptimize(count);
    }
    state.counters["records"] = double(count);
    for (auto& c : conds) {
        SysFreeString(c.bsName);
        if (c.dwKind != kQueryMask) {
            VariantClear(&c.varValue);
            VariantClear(&c.varMaxValue);
        }
    }
    SysFreeString(order.name);
}
BENCHMARK(BM_FilterScreenOf100k)
    ->DenseRange(0, 3)
    ->ArgName("filter")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The console's list over the 100,000 records: the record set opened unsorted and
// counted, the list made, the first screen of 20 rows hinted and drawn (eleven
// columns), as the backup node does when it is selected; then, with `deep`, a screen
// at record 90,000 as well. Reports the rows the list holds afterwards: what it keeps
// does not grow with the storage.
void BM_ConsoleListFirstScreenOf100k(benchmark::State& state) {
    if (!Register()) return state.SkipWithError("libraries not found beside the benchmark");
    IVaultGetter* getter = Storage100k();
    if (!getter) return state.SkipWithError("storage did not start");
    const bool deep = state.range(0) != 0;
    std::size_t cached = 0;
    for (auto _ : state) {
        ComPtr<IVaultRecordset> rs;
        LONG count = 0;
        if (FAILED(getter->GetRecordset(nullptr, 0, nullptr, rs.put())) ||
            FAILED(rs->GetRecordCount(&count)))
            return state.SkipWithError("no record set");
        console::backup::CBackupRecordList* list = nullptr;
        console::backup::CBackupRecordList::CreateObject(&list);
        auto held = ComPtr<console::backup::CBackupRecordList>::Attach(list);
        list->Init(rs.get(), count, nullptr);
        for (int first : deep ? std::vector<int>{0, 90000} : std::vector<int>{0}) {
            if (list->CacheHint(first, first + 19) != S_OK)
                return state.SkipWithError("hint failed");
            for (int row = first; row < first + 20; ++row)
                for (int col = 0; col < 11; ++col) {
                    RESULTDATAITEM item{};
                    item.nIndex = row;
                    item.nCol = col;
                    list->GetDisplayInfo(&item);
                    benchmark::DoNotOptimize(item.str);
                }
        }
        cached = list->Cache().size();
    }
    state.counters["cached_rows"] = double(cached);
}
BENCHMARK(BM_ConsoleListFirstScreenOf100k)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("deep")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

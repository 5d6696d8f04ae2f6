// The backup view's parts that stand without a service: the query conditions, the
// texts of a record, the cache fill over a record set that ends early, the blocks the
// delete hands to the storage, and the two progress dialogs run modal through the
// window model against an in-memory record set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "console/backup/backupnode.h"
#include "console/backup/backupres.h"
#include "console/backup/progressdlg.h"
#include "console/backup/queryconditions.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "testing/temp_root.h"

namespace {

using namespace console::backup;
namespace fs = std::filesystem;

// SysAllocString makes a string that the returned VARIANT owns, so whoever receives it has to
// clear it or pass it on. The fake record set passes it on through GetFieldValue's out parameter.
VARIANT Text(const char16_t* s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
}
VARIANT Number(LONG n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}
// VT_NULL has to be set by hand, because VariantInit leaves VT_EMPTY. The two differ here: a null
// field is VT_NULL, while an open end of a time range is VT_EMPTY.
VARIANT Null() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_NULL;
    return v;
}

// The row test fills this by position, so the order of the fields matters: {u"", 32, 1, 0, true}
// means status 32, reason 1, type 0 and a null name. A default record is an infected attachment
// with reason 0.
struct Record {
    std::u16string name;
    LONG status = kVaultStatusInfected;
    LONG reason = 0;
    LONG type = kVaultItemAttachment;
    bool nullName = false;
    bool folderNull = false;
};

// The storage's record set in memory: a view over `records`, the blocks it was asked
// to delete, and a DeleteBlocks that can wait for a cancel.
class MemoryRecordset final : public platform::ComObject<MemoryRecordset, IVaultRecordset> {
public:
    std::vector<Record> records;
    std::vector<RecordBlock> deleted;
    // Atomic because the cancel can arrive on one thread while DeleteBlocks waits on another. It
    // is not reset between calls, so a test that needs zero must look before it cancels.
    std::atomic<int> cancels{0};
    // Counts only the field reads that passed the range check, which lets a test work out how many
    // records a hint really fetched.
    std::atomic<int> reads{0};
    bool waitForCancel = false;
    std::mutex mu;
    std::condition_variable cv;

    HRESULT GetRecordCount(LONG* count) override {
        *count = LONG(records.size());
        return S_OK;
    }
    HRESULT MoveFirst() override { return MoveTo(0); }
    // Only a negative index is refused. A position at or past the end is accepted, and the caller
    // learns of it from IsEOF, not from the result of the move.
    HRESULT MoveTo(LONG index) override {
        if (index < 0) return E_INVALIDARG;
        m_pos = index;
        return S_OK;
    }
    HRESULT MoveNext() override {
        // Succeeds past the last record too, so a loop that trusts this result alone would run on
        // into GetFieldValue's E_UNEXPECTED.
        ++m_pos;
        return S_OK;
    }
    HRESULT IsEOF(VARIANT_BOOL* eof) override {
        *eof = m_pos >= LONG(records.size()) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT GetPosition(LONG* index) override {
        *index = m_pos;
        return S_OK;
    }
    HRESULT GetFieldValue(BSTR name, VARIANT* value) override {
        // Reading past the end is the fault the cache fill must not commit.
        if (m_pos < 0 || m_pos >= LONG(records.size())) return E_UNEXPECTED;
        ++reads;
        const Record& r = records[std::size_t(m_pos)];
        const std::u16string n(name);
        VariantInit(value);
        if (n == kColSourceFileName)
            *value = r.nullName ? Null() : Text(r.name.c_str());
        else if (n == kColStatus)
            *value = Number(r.status);
        else if (n == kColReason)
            *value = Number(r.reason);
        else if (n == kColItemType)
            *value = Number(r.type);
        else if (n == kColPhysicalFolder)
            *value = r.folderNull ? Null() : Text(u"/vault");
        else if (n == kColPutTime) {
            // The only column delivered as a real date, with a half-day fraction. The message time
            // below comes as text that is no date, so one record covers both the conversion that
            // works and the one that fails.
            value->vt = VT_DATE;
            value->date = 46000.5;
        } else if (n == kColMessageTime)
            *value = Text(u"not a date");
        else
            *value = Text((n + u" of " + r.name).c_str());
        return S_OK;
    }
    HRESULT GetObjectId(GUID*) override { return E_NOTIMPL; }
    HRESULT GetObjectStream(IStream**) override { return E_NOTIMPL; }
    HRESULT SendForAnalysis() override { return E_NOTIMPL; }
    HRESULT Requery() override { return S_OK; }
    HRESULT DeleteCurrent() override { return E_NOTIMPL; }
    HRESULT DeleteBlocks(const RecordBlock* blocks, LONG count,
                         IVaultBlockDeleteProgress* progress) override {
        // The blocks are copied because the array is the caller's and the tests look at them after
        // the dialog has finished.
        deleted.assign(blocks, blocks + count);
        if (progress) progress->OnProgress(50, u"half way");
        if (waitForCancel) {
            std::unique_lock lock(mu);
            // The predicate looks at the counter, so a cancel that came before the wait still ends
            // it at once. The 20 seconds turn a cancel that does not arrive into E_FAIL instead of
            // a hanging test.
            if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return cancels > 0; }))
                return E_FAIL;
            return S_FALSE;
        }
        return cancels ? S_FALSE : S_OK;
    }
    HRESULT CancelBlockDelete() override {
        {
            // The counter is raised under the mutex although it is atomic. Otherwise the raise and
            // the notify could both fall between the waiter's check of the predicate and its going
            // to sleep, and the wake-up would be lost.
            std::lock_guard lock(mu);
            ++cancels;
        }
        cv.notify_all();
        return S_OK;
    }
    HRESULT ResendToRecipients() override { return E_NOTIMPL; }

private:
    LONG m_pos = 0;
};

TEST(BackupConditions, ListKeepsItsValuesAndHandsOverNullWhenEmpty) {
    QueryConditionList list;
    // The empty list is checked before anything is added, since a null pointer with a size of 0 is
    // what a caller gets for an unfiltered query.
    EXPECT_EQ(list.data(), nullptr);
    EXPECT_EQ(list.size(), 0u);

    FILETIME to{};
    // The low half stays 0; a non-zero high half is enough to make this a time that converts to a
    // date.
    to.dwHighDateTime = 0x01D9A000;
    list.AddMask(kColStatus, kVaultStatusSpam | kVaultStatusFormal);
    list.AddNumber(kColItemType, 1);
    list.AddText(kColFrom, u"x");
    list.AddTimeRange(kColMessageTime, nullptr, &to);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(QueryConditionMask(list[0]), kVaultStatusSpam | kVaultStatusFormal);
    EXPECT_EQ(list[0].dwKind, kQueryMask);
    EXPECT_EQ(list[1].varValue.vt, VT_I4);
    EXPECT_EQ(std::u16string(list[2].varValue.bstrVal), u"x");
    // An open end stays empty, the other is a date.
    EXPECT_EQ(list[3].dwKind, kQueryRange);
    EXPECT_EQ(list[3].varValue.vt, VT_EMPTY);
    EXPECT_EQ(list[3].varMaxValue.vt, VT_DATE);

    // A copy owns its own values.
    QueryConditionList copy = list;
    // Clearing the source before looking at the copy is the point: had the copy shared the string
    // pointers, the reads below would touch freed memory.
    list.Clear();
    ASSERT_EQ(copy.size(), 4u);
    EXPECT_EQ(std::u16string(copy[2].varValue.bstrVal), u"x");
    EXPECT_EQ(std::u16string(copy[0].bsName), kColStatus);
}

TEST(BackupConditions, CopyOfANamelessConditionHasAnEmptyName) {
    QueryCondition from{};
    from.dwKind = kQueryMask;
    SetQueryConditionMask(&from, 4);
    QueryCondition to{};
    CopyCondition(&to, from);
    // Checked apart from the length, because SysStringLen gives 0 for a null pointer as well and
    // could not tell a missing name from an empty one.
    ASSERT_NE(to.bsName, nullptr);
    EXPECT_EQ(SysStringLen(to.bsName), 0u);
    EXPECT_EQ(QueryConditionMask(to), 4u);
    SysFreeString(to.bsName);
}

TEST(BackupConditions, MakeVariantTextTurnsNullIntoAnEmptyText) {
    VARIANT v = Null();
    EXPECT_EQ(MakeVariantText(&v, VT_BSTR), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    ASSERT_NE(v.bstrVal, nullptr);
    EXPECT_EQ(SysStringLen(v.bstrVal), 0u);
    VariantClear(&v);
    // The same null has no counterpart as a number, so conversion to any such type fails instead
    // of yielding 0.
    VARIANT n = Null();
    EXPECT_TRUE(FAILED(MakeVariantText(&n, VT_I4)));
}

TEST(BackupColumns, SortNamesFollowTheColumnsAndReasonHasNone) {
    EXPECT_EQ(std::u16string(SortColumnName(2)), kColMessageTime);  // "Время отправки"
    EXPECT_EQ(std::u16string(SortColumnName(9)), kColPutTime);  // "Время обнаружения"
    EXPECT_EQ(std::u16string(SortColumnName(0)), kColSourceFileName);
    // Null means there is no column to sort by. The indexes 11 and -1 get the same answer, so a
    // caller has to test for null before making a string of the result.
    EXPECT_EQ(SortColumnName(3), nullptr);  // "Причина"
    EXPECT_EQ(SortColumnName(11), nullptr);
    EXPECT_EQ(SortColumnName(-1), nullptr);
}

// The cases pin the fallbacks. An empty name gives the body text for type 2 with reason 0, but the
// message text for type 2 with reason 1. Status must match one value exactly: 3, which is 1 and 2
// together, is unknown. Reason 5 reads like reason 1, and type 7 reads like type 2.
TEST(BackupRows, TextsOfARecord) {
    struct Case {
        Record record;
        std::u16string name, status, reason, type;
    } cases[] = {
        {{u"", 1, 1, 2}, u"<письмо>", u"Невылеченный", u"Спам", u"Тело письма"},
        {{u"", 16, 0, 2}, u"<тело письма>", u"Вылеченный", u"Вирус", u"Тело письма"},
        {{u"", 32, 1, 0, true}, u"<письмо>", u"Спам", u"Спам", u"Письмо"},
        {{u"a.exe", 4, 0, 1}, u"a.exe", u"Подозрительный", u"Вирус", u"Вложение"},
        {{u"b", 8, 5, 7}, u"b", u"<неизвестен>", u"Спам", u"Тело письма"},
        {{u"c", 3, 0, 1}, u"c", u"<неизвестен>", u"Вирус", u"Вложение"},
        {{u"d", 256, 1, 0, false, true}, u"d", u"Нецензурный", u"Спам", u"Письмо"},
    };
    for (const Case& c : cases) {
        platform::ComPtr<MemoryRecordset> set;
        ASSERT_EQ(MemoryRecordset::CreateObject(set.put()), S_OK);
        // A new record set stands at position 0, so the row can be read without moving first.
        set->records = {c.record};
        BackupRow row = ReadBackupRow(set.get());
        // The status is printed on failure to tell which case of the table broke.
        EXPECT_EQ(row.text[FieldName], c.name) << int(c.record.status);
        EXPECT_EQ(row.text[FieldStatus], c.status);
        EXPECT_EQ(row.text[FieldReason], c.reason);
        EXPECT_EQ(row.text[FieldItemType], c.type);
        EXPECT_EQ(row.status, DWORD(c.record.status));
        // A time that is no date, and a folder that is null, show nothing.
        EXPECT_EQ(row.text[FieldMessageTime], u"");
        EXPECT_FALSE(row.text[FieldPutTime].empty());
        EXPECT_EQ(row.text[FieldFolder], c.record.folderNull ? u"" : u"/vault");
        // This column has no branch of its own in the fake, which answers with the column's name
        // and the record's. The check therefore also pins the name under which the field is asked
        // for.
        EXPECT_EQ(row.text[FieldBcc], u"msg_bcc of " + c.record.name);
    }
}

// Attach takes over the reference from CreateObject without adding one. The count is passed apart
// from the set, so a test can give a list more rows than its set holds.
platform::ComPtr<CBackupRecordList> ListOver(MemoryRecordset* set, LONG count) {
    CBackupRecordList* list = nullptr;
    EXPECT_EQ(CBackupRecordList::CreateObject(&list), S_OK);
    list->Init(set, count, nullptr);
    return platform::ComPtr<CBackupRecordList>::Attach(list);
}

// Follows the cache through four hints. Indexes are inclusive at both ends, so 0 to 9 is 10
// records and gives the number of field reads per record; 0 to 30 then costs 21 records, not 31.
TEST(BackupCache, HintReadsOnlyWhatIsNotCachedAndIsBounded) {
    platform::ComPtr<MemoryRecordset> set;
    ASSERT_EQ(MemoryRecordset::CreateObject(set.put()), S_OK);
    set->records.resize(3000, Record{u"r"});
    auto list = ListOver(set.get(), 3000);
    ASSERT_EQ(list->CacheHint(0, 9), S_OK);
    const int perRecord = set->reads / 10;
    // Without this, a list that read nothing would pass the comparison below as 0 against 0.
    ASSERT_GT(perRecord, 0);
    set->reads = 0;
    ASSERT_EQ(list->CacheHint(0, 30), S_OK);
    EXPECT_EQ(set->reads, 21 * perRecord);  // from index 10 on
    EXPECT_EQ(list->Cache().size(), 31u);

    RESULTDATAITEM item{};
    item.nIndex = 5;
    item.nCol = 1;
    EXPECT_EQ(list->GetDisplayInfo(&item), S_OK);
    EXPECT_EQ(std::u16string(item.str), u"Невылеченный");
    // No text belongs to column 11, yet the call succeeds and leaves the pointer null.
    item.nCol = 11;
    item.str = nullptr;
    EXPECT_EQ(list->GetDisplayInfo(&item), S_OK);
    EXPECT_EQ(item.str, nullptr);
    // Record 500 exists in the set but was not hinted. The failure shows that display information
    // comes from the cache alone and does not fetch a missing row.
    item.nIndex = 500;
    EXPECT_EQ(list->GetDisplayInfo(&item), E_FAIL);

    // More than 1000 rows cached: the next hint starts afresh.
    ASSERT_EQ(list->CacheHint(31, 1100), S_OK);
    // The 31 rows kept plus the 1070 from 31 to 1100 make 1101. The limit is looked at when a hint
    // begins, so one hint can take the cache beyond 1000; only the following one drops it and
    // keeps its own 11 rows.
    EXPECT_EQ(list->Cache().size(), 1101u);
    ASSERT_EQ(list->CacheHint(2000, 2010), S_OK);
    EXPECT_EQ(list->Cache().size(), 11u);
}

TEST(BackupCache, AViewThatEndedEarlyIsNotReadPastItsEnd) {
    // Another console deleted records after this list was opened with 10.
    platform::ComPtr<MemoryRecordset> set;
    ASSERT_EQ(MemoryRecordset::CreateObject(set.put()), S_OK);
    set->records.resize(4, Record{u"r"});
    auto list = ListOver(set.get(), 10);
    // The short view is no error: the hint caches the 4 records there are and reports success.
    // Reading index 4 would have met the fake's E_UNEXPECTED.
    EXPECT_EQ(list->CacheHint(0, 9), S_OK);
    EXPECT_EQ(list->Cache().size(), 4u);
    BSTR name = nullptr;
    // Row 7 is within the count the list was opened with but has no record behind it, so the
    // caller gets an empty string that it still has to free.
    EXPECT_EQ(list->GetItemText(&name, 7), S_OK);
    EXPECT_EQ(SysStringLen(name), 0u);
    SysFreeString(name);
    // The count read again follows the storage.
    EXPECT_EQ(list->Reload(), S_OK);
    EXPECT_EQ(list->GetCount(), 4);
    // The rows go together with the old count, since after a deletion a cached index may stand for
    // a different record.
    EXPECT_TRUE(list->Cache().empty());
}

TEST(BackupBlocks, SelectedRowsBecomeSortedRuns) {
    struct Case {
        std::vector<LONG> selected;
        std::vector<std::pair<LONG, LONG>> blocks;
    } cases[] = {
        {{3, 4, 5, 9, 10, 20}, {{3, 5}, {9, 10}, {20, 20}}},
        {{7}, {{7, 7}}},
        {{}, {}},
        {{0, 1, 2, 3}, {{0, 3}}},
    };
    for (const Case& c : cases) {
        // Stands in for the console's selection: it gives the first selected row after `current`,
        // or -1 when there is none. That needs the rows in ascending order, as the table lists
        // them.
        auto next = [&](LONG current) {
            for (LONG s : c.selected)
                if (s > current) return s;
            return LONG(-1);
        };
        // A run grows while the next row is exactly one higher: 3, 4, 5 become {3, 5}, the jump to
        // 9 opens a new block, and the single row 20 becomes {20, 20}.
        auto blocks = CollectBlocks(next, [] { return false; });
        std::vector<std::pair<LONG, LONG>> got;
        for (auto b : blocks) got.emplace_back(b.first, b.last);
        EXPECT_EQ(got, c.blocks);
    }
    // A cancel while collecting keeps what was collected.
    int asked = 0;
    // Collecting starts from -1, so this source yields 1, 3 and 5, which are not adjacent and make
    // three blocks. After the third call the cancel is seen, and row 5 is kept.
    auto blocks = CollectBlocks([&](LONG current) { return ++asked, current + 2; },
                                [&] { return asked >= 3; });
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[2].first, 5);
    EXPECT_EQ(blocks[2].last, 5);
}

// The console's selection as the delete dialog's stub walks it.
class SelectedRows final : public platform::ComObject<SelectedRows, IResultData> {
public:
    std::set<int> rows;
    HRESULT GetNextItem(RESULTDATAITEM* item) override {
        // upper_bound looks for a row strictly after the given one, so -1 finds the first row, row
        // 0 included, and passing back the last answer moves the walk forward.
        auto it = rows.upper_bound(item->nIndex);
        item->nIndex = it == rows.end() ? -1 : *it;
        return it == rows.end() ? S_FALSE : S_OK;
    }
    HRESULT InsertItem(RESULTDATAITEM*) override { return E_NOTIMPL; }
    HRESULT DeleteItem(HRESULTITEM, int) override { return E_NOTIMPL; }
    HRESULT FindItemByLParam(LPARAM, HRESULTITEM*) override { return E_NOTIMPL; }
    HRESULT DeleteAllRsltItems() override { return E_NOTIMPL; }
    HRESULT SetItem(RESULTDATAITEM*) override { return E_NOTIMPL; }
    HRESULT GetItem(RESULTDATAITEM*) override { return E_NOTIMPL; }
    HRESULT ModifyItemState(int, HRESULTITEM, UINT, UINT) override { return E_NOTIMPL; }
    HRESULT ModifyViewStyle(LONG, LONG) override { return E_NOTIMPL; }
    HRESULT SetViewMode(LONG) override { return E_NOTIMPL; }
    HRESULT GetViewMode(LONG*) override { return E_NOTIMPL; }
    HRESULT UpdateItem(HRESULTITEM) override { return E_NOTIMPL; }
    HRESULT Sort(int, DWORD, LPARAM) override { return E_NOTIMPL; }
    HRESULT SetDescBarText(LPOLESTR) override { return E_NOTIMPL; }
    HRESULT SetItemCount(int, DWORD) override { return E_NOTIMPL; }
};

TEST(BackupStub, WalksTheSelectionAndRefusesWithoutResultData) {
    CResultDataStub* stub = nullptr;
    ASSERT_EQ(CResultDataStub::CreateObject(&stub), S_OK);
    auto held = platform::ComPtr<CResultDataStub>::Attach(stub);
    LONG next = 77;
    EXPECT_EQ(stub->getNextSelectedItem(-1, &next), E_UNEXPECTED);
    // The output keeps its old value when the call is refused, so a caller may not read it without
    // looking at the result.
    EXPECT_EQ(next, 77);
    EXPECT_EQ(stub->SetResultData(nullptr), E_INVALIDARG);
    platform::ComPtr<SelectedRows> rows;
    ASSERT_EQ(SelectedRows::CreateObject(rows.put()), S_OK);
    ASSERT_EQ(stub->SetResultData(rows.get()), S_OK);
    EXPECT_EQ(stub->getNextSelectedItem(-1, nullptr), E_INVALIDARG);
    stub->getNextSelectedItem(-1, &next);
    EXPECT_EQ(next, -1);
    rows->rows = {2, 6};
    stub->getNextSelectedItem(2, &next);
    EXPECT_EQ(next, 6);
    stub->getNextSelectedItem(6, &next);
    EXPECT_EQ(next, -1);

    CBlockDeleteProgress* progress = nullptr;
    ASSERT_EQ(CBlockDeleteProgress::CreateObject(&progress), S_OK);
    auto heldProgress = platform::ComPtr<CBlockDeleteProgress>::Attach(progress);
    // A progress object that was not connected to a dialog refuses the report.
    EXPECT_EQ(progress->OnProgress(10, u"x"), E_UNEXPECTED);
}

// Clicks the progress dialog's Cancel once it shows (after `delay`), on the dialog's
// own thread as a person would.
struct CancelWhenShown {
    explicit CancelWhenShown(std::chrono::milliseconds delay) {
        // The hook may see other windows too, so it acts only on one that has the progress bar.
        // The wait runs on a thread of its own to let the hook return at once; it is detached
        // because the destructor of a jthread would join and block here after all.
        platform::ui::SetModalHook([delay](HWND shown) {
            if (!GetDlgItem(shown, IDC_PROGRESS_BAR)) return;
            std::jthread([shown, delay] {
                std::this_thread::sleep_for(delay);
                platform::ui::Click(GetDlgItem(shown, IDCANCEL));
            }).detach();
        });
    }
    // The hook outlives the dialog it was set for, so it has to be taken out or the next test's
    // progress dialog would be cancelled as well.
    ~CancelWhenShown() { platform::ui::SetModalHook(nullptr); }
};

TEST(BackupDeleteDialog, HandsTheSelectionAsBlocksAndCancelStopsTheStorage) {
    platform::ComPtr<MemoryRecordset> set;
    ASSERT_EQ(MemoryRecordset::CreateObject(set.put()), S_OK);
    platform::ComPtr<SelectedRows> rows;
    ASSERT_EQ(SelectedRows::CreateObject(rows.put()), S_OK);
    rows->rows = {3, 4, 5, 9, 10, 20};
    {
        CDeleteProgressDlg dialog(set.get(), rows.get());
        EXPECT_EQ(dialog.DoModal(nullptr), IDOK);
        EXPECT_EQ(dialog.Result(), S_OK);
    }
    ASSERT_EQ(set->deleted.size(), 3u);
    EXPECT_EQ(set->deleted[0].first, 3);
    EXPECT_EQ(set->deleted[0].last, 5);
    EXPECT_EQ(set->deleted[2].first, 20);
    // A delete that runs to its end must not send a cancel to the storage when the dialog closes.
    EXPECT_EQ(set->cancels, 0);

    // The storage waits inside DeleteBlocks until the Cancel reaches it.
    set->waitForCancel = true;
    CancelWhenShown cancel(std::chrono::milliseconds(300));
    CDeleteProgressDlg dialog(set.get(), rows.get());
    // DeleteBlocks blocks until CancelBlockDelete is called, so this returns in time only if the
    // dialog can handle the click while the delete is running. The storage's S_FALSE then becomes
    // the dialog's result.
    EXPECT_EQ(dialog.DoModal(nullptr), IDCANCEL);
    EXPECT_EQ(dialog.Result(), S_FALSE);
    EXPECT_EQ(set->cancels, 1);
}

TEST(BackupDeleteDialog, WithoutAStubTheResultIsUnexpected) {
    CDeleteProgressDlg dialog(nullptr, nullptr);
    // With nothing to delete from, the dialog still has to close by itself; what DoModal returns
    // is left open and only the result is checked.
    dialog.DoModal(nullptr);
    EXPECT_EQ(dialog.Result(), E_UNEXPECTED);
}

// A stored object's content; a slow one (20 ms a read, as a far storage), and one that
// does not know its size.
class ContentStream final : public platform::ComObject<ContentStream, IStream> {
public:
    std::string bytes;
    bool sizeKnown = true;
    bool slow = false;
    HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // At the end of the content this gives 0 bytes with S_OK, so a reader has to stop on the
        // count, not on the result.
        const std::size_t n = std::min<std::size_t>(cb, bytes.size() - m_pos);
        std::memcpy(pv, bytes.data() + m_pos, n);
        m_pos += n;
        if (read) *read = ULONG(n);
        return S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG* stat, DWORD) override {
        *stat = STATSTG{};
        // An unknown size is reported as 0 with success, so the copy can use the size for its
        // progress but not to decide when it is finished.
        stat->cbSize.QuadPart = sizeKnown ? bytes.size() : 0;
        return S_OK;
    }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

private:
    std::size_t m_pos = 0;
};

// Reads in binary mode so that the bytes compare exactly. A file that cannot be opened gives an
// empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BackupRestoreDialog, CopiesTheBytesAndLeavesNoFileWhenCancelledOrFailed) {
    const std::string folder = platform::testing::TestRoot() + "/restore";
    fs::create_directories(folder);
    std::string content;
    // As 7 and 256 share no factor, the pattern runs through all 256 byte values, zero and line
    // ends included. A copy that stopped at a zero or translated line ends would differ.
    for (int i = 0; i < 100000; ++i) content += char(i * 7 % 256);
    for (bool sizeKnown : {true, false}) {
        platform::ComPtr<ContentStream> stream;
        ASSERT_EQ(ContentStream::CreateObject(stream.put()), S_OK);
        stream->bytes = content;
        stream->sizeKnown = sizeKnown;
        const std::string path = folder + "/copy.bin";
        // An existing file is replaced.
        std::ofstream(path) << "old content that is longer than nothing";
        CRestoreObjectDlg dialog(stream.get(), platform::ToUtf16(path));
        EXPECT_EQ(dialog.DoModal(nullptr), IDOK);
        EXPECT_EQ(dialog.Result(), S_OK);
        // Read while the dialog object still exists, so the file has to be completely written by
        // the time DoModal returns, not only in the destructor.
        EXPECT_EQ(Slurp(path), content) << sizeKnown;
    }
    {
        platform::ComPtr<ContentStream> stream;
        ASSERT_EQ(ContentStream::CreateObject(stream.put()), S_OK);
        stream->bytes = content;
        stream->slow = true;
        const std::string path = folder + "/cancelled.bin";
        // The copy has to be still running when the click comes: at 20 ms a read, 200 ms is about
        // ten reads, so the content must need more than that.
        CancelWhenShown cancel(std::chrono::milliseconds(200));
        CRestoreObjectDlg dialog(stream.get(), platform::ToUtf16(path));
        EXPECT_EQ(dialog.DoModal(nullptr), IDCANCEL);
        EXPECT_EQ(dialog.Result(), S_FALSE);
        EXPECT_FALSE(fs::exists(path));
    }
    {
        platform::ComPtr<ContentStream> stream;
        ASSERT_EQ(ContentStream::CreateObject(stream.put()), S_OK);
        stream->bytes = content;
        CRestoreObjectDlg dialog(stream.get(), platform::ToUtf16(folder + "/no/such/x.bin"));
        dialog.DoModal(nullptr);
        EXPECT_TRUE(FAILED(dialog.Result()));
        // A target folder that does not exist is an error and is not created on the way.
        EXPECT_FALSE(fs::exists(folder + "/no"));
    }
    fs::remove_all(folder);
}

TEST(BackupRestoreDialog, LinesNameTheFolderAndTheFile) {
    EXPECT_EQ(CRestoreObjectDlg::FolderName(u"/home/u/saved/a.eml"), u"saved");
    EXPECT_EQ(CRestoreObjectDlg::FolderName(u"C:\\Temp\\a.eml"), u"Temp");
    // Both kinds of separator are accepted and only the last folder is named. A path without a
    // folder gets a fixed word instead of an empty text.
    EXPECT_EQ(CRestoreObjectDlg::FolderName(u"a.eml"), u"Unknown");
    EXPECT_EQ(CRestoreObjectDlg::FileName(u"/home/u/saved/a.eml"), u"a.eml");
}

}  // namespace

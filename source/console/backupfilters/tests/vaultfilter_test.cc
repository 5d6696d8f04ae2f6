// The backup filters' model: the record-set conditions each kind of filter stands
// for, the filter list's stream form byte by byte and the forms its reader refuses,
// ids that are never reused, unique default names, and the console document whose
// server entries carry the lists, old documents without them included.
#include "console/backupfilters/vaultfilter.h"

#include <gtest/gtest.h>

#include "../../tests/fakeconsole.h"
#include "console/backupfilters/filterconditions.h"
#include "console/componentdata.h"
#include "console/document.h"
#include "console/rootnode.h"
#include "console/servernode.h"
#include "platform/comobj.h"
#include "platform/wintime.h"

namespace {

using namespace console;
using namespace console::backupfilters;
using platform::ComPtr;

// Minutes, seconds and milliseconds stay zero, so a time made here is exact to the hour and
// compares equal wherever it is built again.
FILETIME Time(WORD year, WORD month, WORD day, WORD hour) {
    SYSTEMTIME st{};
    st.wYear = year;
    st.wMonth = month;
    st.wDay = day;
    st.wHour = hour;
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return ft;
}

// The filter that restricts nothing. Each case below starts from it and changes a little, so any
// condition that appears comes from that change alone.
VaultFilter Everything() {
    VaultFilter f;
    f.statuses.insert(std::begin(kFilterStatuses), std::end(kFilterStatuses));
    f.objectType = kObjectAll;
    return f;
}

// One condition as text: "name kind value[..value]".
std::string Describe(const QueryCondition& c) {
    // Writes the variant's type along with its value, so a number sent as text or an open end sent
    // as a zero date fails the comparison.
    auto value = [](const VARIANT& v) -> std::string {
        switch (v.vt) {
            case VT_EMPTY:
                return "empty";
            case VT_I4:
                return "i4:" + std::to_string(v.lVal);
            case VT_BSTR:
                return "s:" + platform::ToUtf8(platform::BstrView(v.bstrVal));
            case VT_DATE: {
                SYSTEMTIME st{};
                VariantTimeToSystemTime(v.date, &st);
                // Numbers are not padded: 1 December 2026 at 8 reads "2026-12-1T8". Minutes are
                // left out.
                return "date:" + std::to_string(st.wYear) + "-" + std::to_string(st.wMonth) + "-" +
                       std::to_string(st.wDay) + "T" + std::to_string(st.wHour);
            }
            default:
                return "vt" + std::to_string(v.vt);
        }
    };
    std::string s = platform::ToUtf8(platform::BstrView(c.bsName)) + " ";
    // A mask is read through its own accessor and not from the value as the other kinds are.
    if (c.dwKind == kQueryMask) return s + "mask " + std::to_string(QueryConditionMask(c));
    if (c.dwKind == kQueryRange)
        return s + "range " + value(c.varValue) + ".." + value(c.varMaxValue);
    return s + "value " + value(c.varValue);
}

std::vector<std::string> Conditions(const VaultFilter& f) {
    backup::QueryConditionList list;
    BuildFilterConditions(f, &list);
    std::vector<std::string> out;
    for (ULONG i = 0; i < list.size(); ++i) out.push_back(Describe(list[i]));
    // An empty list must have a null array and a filled one must not, so a caller can pass both on
    // as they are.
    EXPECT_EQ(list.data() == nullptr, list.size() == 0);
    return out;
}

TEST(FilterConditions, EachFilterStandsForItsConditionsInOrder) {
    struct Case {
        const char* what;
        VaultFilter filter;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"everything", Everything(), {}});
    {
        // With fewer than all eight statuses a mask is sent; infected alone gives 1. The status
        // condition comes before the sender's.
        VaultFilter f = Everything();
        f.statuses = {kVaultStatusInfected};
        f.sender = u"x";
        cases.push_back({"infected from x", f, {"status mask 1", "msg_from value s:x"}});
    }
    {
        // No status ticked is not the same as all of them: it gives a mask of 0, while the full
        // set gives no condition at all.
        VaultFilter f = Everything();
        f.statuses.clear();
        cases.push_back({"no status", f, {"status mask 0"}});
    }
    {
        // Eight status bits make 255; taking away the obscene one, worth 8, leaves 247.
        VaultFilter f = Everything();
        f.statuses.erase(kVaultStatusObscene);
        cases.push_back({"seven statuses", f, {"status mask 247"}});
    }
    {
        // The name counts for an attachment, and its condition follows the kind.
        VaultFilter f = Everything();
        f.objectType = kObjectAttachment;
        f.objectName = u"eicar.com";
        cases.push_back({"attachment by name",
                         f,
                         {"item_type value i4:1", "source_file_name value s:eicar.com"}});
    }
    {
        VaultFilter f = Everything();
        f.objectName = u"eicar.com";  // every kind: the name says nothing
        cases.push_back({"name of every kind", f, {}});
    }
    {
        // Each filled text adds one condition in a fixed order, and the empty sender adds none.
        VaultFilter f = Everything();
        f.objectType = kObjectBody;
        f.recipients = u"demo@";
        f.cc = u"boss";
        f.subject = u"Отчет";
        cases.push_back({"texts",
                         f,
                         {"item_type value i4:2", "msg_to value s:demo@", "msg_cc value s:boss",
                          "msg_subject value s:Отчет"}});
    }
    {
        // The mode decides, not the stored time: f.from holds a date, but its end is open, so the
        // range starts with an empty value.
        VaultFilter f = Everything();
        f.toMode = kChosenTime;
        f.to = Time(2026, 12, 19, 10);
        f.from = Time(2020, 1, 1, 0);  // not chosen: open
        cases.push_back({"up to a time", f, {"msg_ts range empty..date:2026-12-19T10"}});
    }
    {
        // With both ends chosen there is still one range condition, holding the two dates. The
        // kind here is 0, which is a real value and has to be sent like any other.
        VaultFilter f = Everything();
        f.fromMode = kChosenTime;
        f.from = Time(2026, 12, 1, 8);
        f.toMode = kChosenTime;
        f.to = Time(2026, 12, 19, 10);
        f.objectType = kObjectMessage;
        cases.push_back(
            {"window",
             f,
             {"item_type value i4:0", "msg_ts range date:2026-12-1T8..date:2026-12-19T10"}});
    }
    for (const Case& c : cases) EXPECT_EQ(Conditions(c.filter), c.expected) << c.what;
}

// ---- the stream form ---------------------------------------------------------------

struct Bytes {
    std::vector<BYTE> b;
    // Lowest byte first, whatever the machine's own order: 258 becomes 2, 1, 0, 0.
    Bytes& U32(DWORD v) {
        for (int i = 0; i < 4; ++i) b.push_back(BYTE(v >> (8 * i)));
        return *this;
    }
    // The count is in UTF-16 units and not bytes, and no terminating NUL follows: "x" becomes 1,
    // 0, 0, 0, 0x78, 0.
    Bytes& Text(std::u16string_view s) {
        U32(DWORD(s.size()));
        for (char16_t c : s) b.push_back(BYTE(c)), b.push_back(BYTE(c >> 8));
        return *this;
    }
    // The low half goes before the high half.
    Bytes& Time(const FILETIME& t) { return U32(t.dwLowDateTime).U32(t.dwHighDateTime); }
    Bytes& Add(const Bytes& o) {
        b.insert(b.end(), o.b.begin(), o.b.end());
        return *this;
    }
};

std::vector<BYTE> Saved(const VaultFilterList& list) {
    ComPtr<IStream> s;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.put()), S_OK);
    EXPECT_TRUE(SaveFilterList(list, s.get()));
    std::vector<BYTE> out;
    EXPECT_TRUE(platform::MemoryStreamBytes(s.get(), &out));
    return out;
}

// Returns the reader's own verdict, so that tests can expect a refusal and then look at what was
// kept in the list.
bool Load(const std::vector<BYTE>& bytes, VaultFilterList* list, DWORD version = 4) {
    ComPtr<IStream> s;
    EXPECT_EQ(platform::CreateMemoryStream(bytes.data(), bytes.size(), s.put()), S_OK);
    return LoadFilterList(list, s.get(), version);
}

// Builds a filter's bytes without SaveFilterList, so an error made alike by the writer and the
// reader cannot hide. After the statuses come five texts, the second being the sender, then mode
// and time of the start, mode and time of the end, and the kind.
Bytes FilterBytes(DWORD id, std::u16string_view name, std::vector<DWORD> statuses) {
    Bytes b;
    b.U32(id).Text(name).U32(DWORD(statuses.size()));
    for (DWORD s : statuses) b.U32(s);
    b.Text(u"").Text(u"x").Text(u"").Text(u"").Text(u"");
    b.U32(0).Time({}).U32(0).Time({}).U32(3);
    return b;
}

TEST(FilterList, StreamFormIsByteExactAndReadsBackTheSame) {
    VaultFilterList list;
    VaultFilter a = Everything();
    a.name = u"Зараженные";
    // Given in the wrong order on purpose of the set: it sorts them, so the bytes below have 1
    // before 4.
    a.statuses = {kVaultStatusSuspicious, kVaultStatusInfected};
    a.sender = u"x";
    a.fromMode = kChosenTime;
    a.from = Time(2026, 12, 1, 8);
    a.to = Time(2026, 12, 19, 10);
    a.objectType = kObjectAttachment;
    a.objectName = u"eicar.com";
    VaultFilter b;  // empty texts and no status
    EXPECT_EQ(list.AddFilter(a), 1u);
    EXPECT_EQ(list.AddFilter(b), 2u);
    // The result is the number of filters removed, so a second try for the same id gives 0.
    EXPECT_EQ(list.RemoveFilter(1), 1u);
    EXPECT_EQ(list.RemoveFilter(1), 0u);
    EXPECT_EQ(list.AddFilter(a), 3u);  // the freed id is not given again

    Bytes expected;
    expected.U32(2);
    // Filters are written in order of id: first 2, the empty one, then 3.
    expected.U32(2).Text(u"").U32(0).Text(u"").Text(u"").Text(u"").Text(u"").Text(u"");
    expected.U32(0).Time({}).U32(0).Time({}).U32(3);
    expected.U32(3).Text(u"Зараженные").U32(2).U32(1).U32(4);
    expected.Text(u"eicar.com").Text(u"x").Text(u"").Text(u"").Text(u"");
    // The end is open (mode 0), yet its time is written too, so it is still there if the user
    // chooses that end later.
    expected.U32(1).Time(a.from).U32(0).Time(a.to).U32(1);
    const std::vector<BYTE> bytes = Saved(list);
    EXPECT_EQ(bytes, expected.b);

    VaultFilterList back;
    ASSERT_TRUE(Load(bytes, &back));
    ASSERT_EQ(back.Filters().size(), 2u);
    // The stream holds no highest id; the reader works it out from the ids it meets, here 2 and 3.
    EXPECT_EQ(back.MaxId(), 3u);
    // The GUID is not among the bytes, so a loaded filter gets another one, and equality has to
    // leave it out for this to hold.
    EXPECT_TRUE(back.Filters().at(3) == a);
    EXPECT_TRUE(back.Filters().at(2) == b);
    EXPECT_TRUE(back.Filters().at(2).statuses.empty());
    // Loaded filters are told apart from each other and from every new filter.
    EXPECT_NE(back.Filters().at(2).id, back.Filters().at(3).id);
    EXPECT_NE(back.Filters().at(3).id, GUID_NULL);
    EXPECT_EQ(back.AddFilter(b), 4u);
}

TEST(FilterList, ReaderRefusesWhatDoesNotHoldUpAndKeepsWhatCameBefore) {
    const Bytes one = FilterBytes(1, u"a", {1});
    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        DWORD version;
        bool ok;
        std::vector<DWORD> ids;
        DWORD maxId;
    };
    // Ids 5, 5 and 2: the second 5 is read and dropped without stopping the load, so the filter
    // after it still arrives.
    Bytes dup;
    dup.U32(3).Add(FilterBytes(5, u"first", {1})).Add(FilterBytes(5, u"second", {2}));
    dup.Add(FilterBytes(2, u"third", {}));
    Bytes cut;
    cut.U32(2).Add(one).Add(FilterBytes(2, u"b", {2}));
    // Takes three of the four bytes of the last field. The second filter is not kept, but its id
    // was already read, so the highest id is 2 while the list holds only 1.
    cut.b.resize(cut.b.size() - 3);
    Bytes huge;
    // The second filter ends right after a name length one above the limit, so it is refused by
    // that length.
    huge.U32(2).Add(one).U32(2).U32(kMaxFilterText + 1);
    Bytes zero;
    zero.U32(1).Add(FilterBytes(0, u"a", {1}));
    Bytes many;  // more filters counted than the stream holds
    // The reader must not trust this count for its size: it reads filter 1, finds no more bytes
    // and fails, keeping what it has.
    many.U32(0x7FFFFFFF).Add(one);
    // The version 3 bytes are well formed, so only the version can be the cause of that refusal.
    // In the last case not even the count can be read.
    const std::vector<Case> cases = {
        {"version 3", Bytes().U32(1).Add(one).b, 3, false, {}, 0},
        {"duplicate ids keep the first", dup.b, 4, true, {2, 5}, 5},
        {"cut short", cut.b, 4, false, {1}, 2},
        {"text too long", huge.b, 4, false, {1}, 2},
        {"id 0", zero.b, 4, false, {}, 0},
        {"count beyond the stream", many.b, 4, false, {1}, 1},
        {"nothing", {}, 4, false, {}, 0},
    };
    for (const Case& c : cases) {
        VaultFilterList list;
        EXPECT_EQ(Load(c.bytes, &list, c.version), c.ok) << c.what;
        std::vector<DWORD> ids;
        // The filters come in order of id and not of the stream, hence 2 before 5 for the
        // duplicates.
        for (const auto& [id, f] : list.Filters()) ids.push_back(id);
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(list.MaxId(), c.maxId) << c.what;
    }
    VaultFilterList list;
    ASSERT_TRUE(Load(dup.b, &list));
    EXPECT_EQ(list.Filters().at(5).name, u"first");
    // The dropped duplicate used up no number: the highest id is 5, so the next is 6.
    EXPECT_EQ(list.AddFilter(Everything()), 6u);
}

TEST(FilterList, MissingFilterIsStoredEmptyAndNewFiltersGetUniqueNames) {
    VaultFilterList list;
    // Asking for an id that is not there adds an empty filter under it and returns a reference
    // into the list. The highest id rises to 7 as well, which is why the next one added gets 8.
    VaultFilter& made = list.GetFilter(7);
    EXPECT_TRUE(made.statuses.empty());
    EXPECT_TRUE(made.name.empty());
    EXPECT_EQ(list.Filters().size(), 1u);
    EXPECT_EQ(list.AddFilter(Everything()), 8u);

    const std::u16string base = u"Новый фильтр";
    EXPECT_EQ(UniqueFilterName(base, {}), base);
    // Numbering starts at 2 and takes the first free name; with the base and " 2" in use it gives
    // " 3".
    EXPECT_EQ(UniqueFilterName(base, {base, base + u" 2"}), base + u" 3");
    // The plain name is free, so it is used even though a numbered one exists.
    EXPECT_EQ(UniqueFilterName(base, {base + u" 2"}), base);
    EXPECT_EQ(UniqueFilterName(base, {u"новый фильтр"}), base);  // case counts

    const VaultFilter fresh = MakeNewFilter(base);
    EXPECT_EQ(fresh.statuses.size(), 8u);
    EXPECT_EQ(fresh.objectType, kObjectAll);
    EXPECT_EQ(fresh.fromMode, kOpenEnd);
    EXPECT_EQ(fresh.toMode, kOpenEnd);
    EXPECT_NE(fresh.id, MakeNewFilter(base).id);
    // The pickers show local time: a new filter's times are local now.
    SYSTEMTIME now{}, shown{};
    GetLocalTime(&now);
    ASSERT_TRUE(FileTimeToSystemTime(&fresh.from, &shown));
    EXPECT_EQ(shown.wHour, now.wHour);
    // A new filter shows everything: its times are filled in, but both ends are open and add no
    // range.
    EXPECT_TRUE(Conditions(fresh).empty());
}

// ---- the console document ------------------------------------------------------------

class FilterDocument : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        ASSERT_EQ(consoletest::FakeConsole::CreateObject(&m_console), S_OK);
        ASSERT_EQ(TVGComponentData::CreateObject(&m_data), S_OK);
        ASSERT_EQ(m_data->Initialize(static_cast<IConsole2*>(m_console)), S_OK);
    }
    void TearDown() override {
        m_data->Destroy();
        m_data->Release();
        m_console->Release();
        CoUninitialize();
    }
    // Load must return S_OK here, so every document passed in, the unfinished one too, has to
    // count as readable.
    void LoadDocument(const std::vector<BYTE>& bytes) {
        ComPtr<IStream> s;
        ASSERT_EQ(platform::CreateMemoryStream(bytes.data(), bytes.size(), s.put()), S_OK);
        ASSERT_EQ(m_data->Load(s.get()), S_OK);
    }
    std::vector<BYTE> SaveDocument() {
        ComPtr<IStream> s;
        CreateStreamOnHGlobal(nullptr, TRUE, s.put());
        EXPECT_EQ(m_data->Save(s.get(), TRUE), S_OK);
        std::vector<BYTE> out;
        platform::MemoryStreamBytes(s.get(), &out);
        return out;
    }
    // The cast holds because these documents put only server entries under the root.
    std::vector<CServerNode*> Servers() {
        std::vector<CServerNode*> out;
        for (CConsoleNode* c : m_data->Root()->Children())
            out.push_back(static_cast<CServerNode*>(c));
        return out;
    }
    static Bytes Entry(std::u16string_view name) {
        Bytes b;
        // Unlike the filter texts, a server name is measured in bytes with its NUL: "ALPHA" gives
        // 5 * 2 + 2 = 12.
        b.U32(DWORD(name.size() * 2 + 2));
        for (char16_t c : name) b.b.push_back(BYTE(c)), b.b.push_back(BYTE(c >> 8));
        b.b.push_back(0), b.b.push_back(0), b.b.push_back(0);  // the NUL, not connected
        return b.U32(2);
    }
    // Eight bytes of signature with the NUL, then the version and the number of server entries.
    // Documents with and without filter lists both carry version 4 here, so the version cannot
    // tell them apart.
    static Bytes Header(DWORD count) {
        Bytes b;
        b.b = {'V', 'e', 'r', 's', 'i', 'o', 'n', 0};
        return b.U32(4).U32(count);
    }
    consoletest::FakeConsole* m_console = nullptr;
    TVGComponentData* m_data = nullptr;
};

TEST_F(FilterDocument, EntriesCarryTheirListsAndOldDocumentsStillLoad) {
    // Written before the lists were kept: two servers, one nameless.
    Bytes old = Header(3).Add(Entry(u"ALPHA")).Add(Entry(u"BETA"));
    Bytes nameless;
    // A nameless entry has size 0 and no NUL at all, then the flag byte and the number.
    nameless.U32(0).b.push_back(0);
    nameless.U32(1);
    old.Add(nameless);
    LoadDocument(old.b);
    ASSERT_EQ(Servers().size(), 3u);
    EXPECT_EQ(Servers()[1]->GetDisplayName(0), u"BETA");
    for (CServerNode* s : Servers()) EXPECT_TRUE(s->Filters().Filters().empty());
    // Empties the root, so the counts after the next load cover that document alone.
    m_data->Root()->ReleaseChildren();

    // This console's: each entry followed by its list.
    Bytes lists;
    lists.U32(1).Add(FilterBytes(4, u"Зараженные от x", {1}));
    // A server without filters still has its list written, as a count of 0.
    Bytes doc = Header(2).Add(Entry(u"ALPHA")).Add(lists).Add(Entry(u"BETA")).U32(0);
    LoadDocument(doc.b);
    ASSERT_EQ(Servers().size(), 2u);
    ASSERT_EQ(Servers()[0]->Filters().Filters().size(), 1u);
    EXPECT_EQ(Servers()[0]->Filters().Filters().at(4).name, u"Зараженные от x");
    EXPECT_EQ(Servers()[0]->Filters().Filters().at(4).sender, u"x");
    EXPECT_TRUE(Servers()[1]->Filters().Filters().empty());
    // Saving gives back the very same bytes, so filter id 4 is kept and not numbered anew from 1.
    EXPECT_EQ(SaveDocument(), doc.b);
    m_data->Root()->ReleaseChildren();

    // One whose writing stopped at a failed entry: what it holds still loads.
    Bytes stopped = Header(3).Add(Entry(u"ALPHA")).Add(lists);
    LoadDocument(stopped.b);
    ASSERT_EQ(Servers().size(), 1u);
    EXPECT_EQ(Servers()[0]->Filters().Filters().size(), 1u);
    // Covers all three loads: neither the old form nor the early end may bring up a message for
    // the user.
    EXPECT_TRUE(m_console->messages.empty());
}

}  // namespace

// The filter nodes against a service object of the test's whose backup store records
// the conditions each view asks for, and a scripted console: the root's children from
// the server's saved filters, the conditions a filter node sends, a new filter applied
// twice, a rename that reopens the views, deletion, the menu and the toolbar.
#include "console/backupfilters/filternodes.h"

#include <gtest/gtest.h>

#include "../../tests/fakeconsole.h"
#include "console/backupfilters/filterres.h"
#include "console/component.h"
#include "console/componentdata.h"
#include "console/rootnode.h"
#include "console/servernode.h"
#include "fakes.h"
#include "platform/comobj.h"

namespace {

using namespace console;
using namespace console::backupfilters;
using platform::ComPtr;

// What the backup store was asked: one line per condition, per query.
struct Store {
    // Static because the backup hook of the test service is a plain function pointer and can carry
    // no state. One entry is added per accepted GetRecordset call, in call order, so the tests
    // index it by the order in which they open views.
    static inline std::vector<std::vector<std::string>> queries;
};

// Mask conditions are recognized by their kind before the value's type is looked at, and print as
// "status mask 1"; a text condition prints as "msg_from y". A value of another type falls back to
// its kind number, so an unexpected condition still shows up in a failed comparison.
std::string Line(const QueryCondition& c) {
    std::string s = platform::ToUtf8(platform::BstrView(c.bsName));
    if (c.dwKind == kQueryMask) return s + " mask " + std::to_string(QueryConditionMask(c));
    if (c.varValue.vt == VT_BSTR)
        return s + " " + platform::ToUtf8(platform::BstrView(c.varValue.bstrVal));
    if (c.varValue.vt == VT_I4) return s + " " + std::to_string(c.varValue.lVal);
    return s + " kind " + std::to_string(c.dwKind);
}

// A recordset that is at its end from the start: the count is 0, rewinding succeeds, and moving on
// or reading a field fails. A view can open on it, which leaves the recorded conditions as the
// only thing to compare.
class EmptyRecordset : public platform::ComObject<EmptyRecordset, IVaultRecordset> {
public:
    HRESULT GetRecordCount(LONG* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT MoveFirst() override { return S_OK; }
    HRESULT MoveTo(LONG) override { return E_INVALIDARG; }
    HRESULT MoveNext() override { return E_FAIL; }
    HRESULT IsEOF(VARIANT_BOOL* eof) override {
        *eof = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT GetPosition(LONG* at) override {
        *at = 0;
        return S_OK;
    }
    HRESULT GetFieldValue(BSTR, VARIANT*) override { return E_FAIL; }
    HRESULT GetObjectId(GUID*) override { return E_FAIL; }
    HRESULT GetObjectStream(IStream**) override { return E_FAIL; }
    HRESULT SendForAnalysis() override { return E_NOTIMPL; }
    HRESULT Requery() override { return S_OK; }
    HRESULT DeleteCurrent() override { return E_FAIL; }
    HRESULT DeleteBlocks(const RecordBlock*, LONG, IVaultBlockDeleteProgress*) override {
        return E_FAIL;
    }
    HRESULT CancelBlockDelete() override { return S_OK; }
    HRESULT ResendToRecipients() override { return E_NOTIMPL; }
};

class RecordingGetter : public platform::ComObject<RecordingGetter, IVaultGetter> {
public:
    HRESULT GetRecordset(const QueryCondition* conditions, ULONG count, const FieldOrder*,
                         IVaultRecordset** out) override {
        // Conditions and count have to agree: a null array goes with 0, anything else with at
        // least 1. A call that breaks this is refused and leaves no entry, so the size checks on
        // the queries notice it.
        if ((conditions == nullptr) != (count == 0)) return E_INVALIDARG;
        std::vector<std::string> lines;
        for (ULONG i = 0; i < count; ++i) lines.push_back(Line(conditions[i]));
        Store::queries.push_back(lines);
        EmptyRecordset* records = nullptr;
        HRESULT hr = EmptyRecordset::CreateObject(&records);
        *out = records;
        return hr;
    }
};

// Keeps only the item texts, in the order added; an item without a text is recorded as an empty
// string, so it still counts.
class MenuCollector final : public platform::ComObject<MenuCollector, IContextMenuCallback> {
public:
    HRESULT AddItem(CONTEXTMENUITEM* item) override {
        items.emplace_back(item->strName ? item->strName : u"");
        return S_OK;
    }
    std::vector<std::u16string> items;
};

class FilterNodes : public ::testing::Test {
protected:
    // The service has to be registered before Connect, which is meant to reach the fake and not an
    // installed server. The console and its component data come before the server node, which is
    // built from them.
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        Store::queries.clear();
        // Kind 2 is a product for which the session offers the spam statuses; only kind 1 hides
        // them.
        m_cookie = filterstest::RegisterService(2, [](IUnknown** out) {
            RecordingGetter* getter = nullptr;
            HRESULT hr = RecordingGetter::CreateObject(&getter);
            *out = static_cast<IVaultGetter*>(getter);
            return hr;
        });
        // RegisterService returns 0 when it could not create the class factory.
        ASSERT_NE(m_cookie, 0u);
        ASSERT_EQ(consoletest::FakeConsole::CreateObject(&m_console), S_OK);
        ASSERT_EQ(TVGComponentData::CreateObject(&m_data), S_OK);
        ASSERT_EQ(m_data->Initialize(static_cast<IConsole2*>(m_console)), S_OK);
        m_server = new CServerNode(m_data, m_data->Root());
        m_connection.SetOwner(m_data);
        m_connection.SetServerName(u"localhost");
        ASSERT_EQ(m_connection.Connect(nullptr), S_OK);
    }
    // The root goes before the server node because it and its children point to the filter list
    // the server node holds. The connection is closed while the service is still registered, and
    // COM is left last, after the interface pointers are released. Deleting a null root is
    // harmless, so a test may end before MakeRoot.
    void TearDown() override {
        delete m_root;
        delete m_server;
        m_connection.Disconnect();
        filterstest::RevokeService(m_cookie);
        m_data->Destroy();
        m_data->Release();
        m_console->Release();
        CoUninitialize();
    }
    // The root as the server node makes it, shown in the scope pane and expanded.
    CFilterRootNode* MakeRoot() {
        m_root = static_cast<CFilterRootNode*>(MakeFilterRootNode(m_data, m_server, &m_connection));
        // Any id would do; it stands for the one the console gives an inserted item.
        m_root->SetScopeItemId(50);
        platform::ComPtr<IConsoleNameSpace2> nameSpace(m_data->GetNameSpace(), false);
        m_root->ExpandScope(nameSpace.get());
        return m_root;
    }
    std::vector<std::u16string> Names() {
        std::vector<std::u16string> out;
        for (CConsoleNode* c : m_root->Children()) out.push_back(c->GetDisplayName(0));
        return out;
    }
    // The cast relies on the root having only filter nodes as children. The index is not checked,
    // so the tests compare Names() or the filter count before they use it.
    CFilterNode* Child(std::size_t i) { return static_cast<CFilterNode*>(m_root->Children()[i]); }
    // Starts from the defaults of a new filter and narrows just the status and the sender, so a
    // query from it should hold those two conditions at most.
    static VaultFilter Infected(std::u16string name, std::u16string sender) {
        VaultFilter f = MakeNewFilter(std::move(name));
        f.statuses = {kVaultStatusInfected};
        f.sender = std::move(sender);
        return f;
    }

    consoletest::FakeConsole* m_console = nullptr;
    TVGComponentData* m_data = nullptr;
    CServerNode* m_server = nullptr;
    CFilterRootNode* m_root = nullptr;
    CServerConnection m_connection;
    DWORD m_cookie = 0;
};

// Covers a list with a gap in its ids, to show that nodes follow the filters' ids and not their
// positions.
TEST_F(FilterNodes, SavedFiltersAreChildrenAndEachAsksForItsConditions) {
    VaultFilterList& list = m_server->Filters();
    list.AddFilter(Infected(u"Зараженные от x", u"x"));
    VaultFilter all = MakeNewFilter(u"Все");
    list.AddFilter(all);
    // The two filters so far have ids 1 and 2. Removing 1 leaves a gap that the next filter must
    // not fill: it gets 3, and the children are then ids 2 and 3.
    list.RemoveFilter(1);
    list.AddFilter(Infected(u"Снова", u"y"));  // id 3
    MakeRoot();
    ASSERT_EQ(Names(), (std::vector<std::u16string>{u"Все", u"Снова"}));
    // Two filter nodes of the same class must still report different node types.
    EXPECT_NE(Child(0)->GetNodeType(), Child(1)->GetNodeType());
    EXPECT_EQ(Child(1)->FilterId(), 3u);

    // Opened in this order so that queries 0, 1 and 2 belong to the root, the unrestricted filter
    // and the restricted one.
    m_root->OpenRecordset();
    Child(0)->OpenRecordset();
    Child(1)->OpenRecordset();
    ASSERT_EQ(Store::queries.size(), 3u);
    EXPECT_TRUE(Store::queries[0].empty());  // the root: every record
    EXPECT_TRUE(Store::queries[1].empty());  // every status, kind and time
    EXPECT_EQ(Store::queries[2], (std::vector<std::string>{"status mask 1", "msg_from y"}));
}

// Plays one sheet applied twice, the second time with another name and sender, by calling the root
// directly as the session would. The second call must change the filter made by the first, not add
// another.
TEST_F(FilterNodes, NewFilterAppliedTwiceIsOneNodeAndARenameReopensTheViews) {
    MakeRoot();
    // Cleared first, so that the S_OK below, which means "changed" for IsDirty, can only come from
    // the apply.
    m_data->SetDirty(false);
    VaultFilter f = Infected(u"Новый фильтр", u"x");
    ASSERT_EQ(m_root->OnFilterApplied(static_cast<IConsole2*>(m_console), f, TRUE), S_OK);
    EXPECT_EQ(m_data->IsDirty(), S_OK);
    f.name = u"Зараженные от x";
    f.sender = u"xavier";
    ASSERT_EQ(m_root->OnFilterApplied(static_cast<IConsole2*>(m_console), f, TRUE), S_OK);
    ASSERT_EQ(Names(), (std::vector<std::u16string>{u"Зараженные от x"}));
    ASSERT_EQ(m_server->Filters().Filters().size(), 1u);
    EXPECT_EQ(m_server->Filters().Filters().begin()->second.sender, u"xavier");
    // The rename went to the scope pane and every view showing the node opens again.
    ASSERT_FALSE(m_console->viewUpdates.empty());
    EXPECT_EQ(m_console->viewUpdates.back().second, kHintRefreshNode);
    // Opening the node again shows that the new sender reached the conditions it sends, not just
    // the stored list.
    Child(0)->OpenRecordset();
    EXPECT_EQ(Store::queries.back(),
              (std::vector<std::string>{"status mask 1", "msg_from xavier"}));

    // Deleted, its filter goes; the freed id is not given again.
    CFilterNode* node = Child(0);
    // RemoveFromScope takes the node out of the tree and its filter out of the list, but leaves
    // the object to the caller, hence the delete that follows.
    EXPECT_EQ(node->RemoveFromScope(0), S_OK);
    delete node;
    EXPECT_TRUE(m_root->Children().empty());
    EXPECT_TRUE(m_server->Filters().Filters().empty());
    // The list is empty again, yet the answer is 2: id 1 was used by the deleted filter.
    EXPECT_EQ(m_server->Filters().AddFilter(f), 2u);
}

TEST_F(FilterNodes, MenuToolbarAndSheetsNeedAnAnsweringServer) {
    m_server->Filters().AddFilter(Infected(u"Зараженные", u""));
    MakeRoot();
    ComPtr<MenuCollector> menu;
    ASSERT_EQ(MenuCollector::CreateObject(menu.put()), S_OK);
    LONG none = 0, top = CCM_INSERTIONALLOWED_TOP;
    // Without the top insertion flag the root must add nothing, even with the server answering.
    m_root->AddMenuItems(menu.get(), &none);
    EXPECT_TRUE(menu->items.empty());
    m_root->AddMenuItems(menu.get(), &top);
    // The filter node is asked with the same flag; the single item expected below shows that only
    // the root offers the command.
    Child(0)->AddMenuItems(menu.get(), &top);
    EXPECT_EQ(menu->items, (std::vector<std::u16string>{u"Новый фильтр..."}));
    EXPECT_EQ(m_root->GetToolbarId(), IDR_FILTER_TOOLBAR);
    EXPECT_EQ(Child(0)->GetToolbarId(), 0u);
    // 7 is no command of the root, whose own is kNewFilterCommand, 1.
    EXPECT_EQ(m_root->Command(7, m_data, true, m_console, nullptr), E_UNEXPECTED);

    // A server that does not answer gets no sheet.
    consoletest::FakeService::noOp = E_FAIL;
    ComPtr<filterstest::PageCollector> pages;
    ASSERT_EQ(filterstest::PageCollector::CreateObject(pages.put()), S_OK);
    EXPECT_EQ(Child(0)->CreatePropertyPages(pages.get(), 0), E_FAIL);
    // Set by hand to send the root down its new filter path without opening a sheet. The failed
    // attempt has to clear it as well, or a later request would still be taken for a new filter.
    m_root->m_bNewFilterPending = true;
    EXPECT_EQ(m_root->CreatePropertyPages(pages.get(), 0), E_FAIL);
    EXPECT_FALSE(m_root->m_bNewFilterPending);
    EXPECT_TRUE(pages->pages.empty());
    // Answering: a filter node's sheet has its two pages.
    consoletest::FakeService::noOp = S_OK;
    EXPECT_EQ(Child(0)->CreatePropertyPages(pages.get(), 0), S_OK);
    EXPECT_EQ(pages->pages.size(), 2u);
    // No property sheet was created to take over these handles, so the test destroys them itself.
    for (HPROPSHEETPAGE p : pages->pages) DestroyPropertySheetPage(p);
}

}  // namespace

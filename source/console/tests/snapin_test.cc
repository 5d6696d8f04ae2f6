// The snap-in's objects at the model level: the library's class factories and About
// object, the node framework, data objects, the component data with its console
// document, the component's result pane, taskpads and toolbars, and the two
// dialogs, against a scripted console and the window model.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>

#include "console/about.h"
#include "console/clipformats.h"
#include "console/component.h"
#include "console/componentdata.h"
#include "console/consolenode.h"
#include "console/dataobject.h"
#include "console/document.h"
#include "console/fields.h"
#include "console/rootnode.h"
#include "console/taskenum.h"
#include "fakeconsole.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "testing/temp_root.h"

namespace {

using namespace console;
using consoletest::FakeConsole;
using platform::ComPtr;

// --- The library: factories and the About object -----------------------------------

class SnapinLibrary : public ::testing::Test {
protected:
    // Loads the built library by path and looks up its exports by name, so the tests enter it as a
    // COM host would. A failed ASSERT here keeps the test body from running, so the bodies can
    // call both pointers unchecked.
    void SetUp() override {
        m_module = LoadLibraryW(
            platform::ToUtf16(platform::testing::BinDir() + "/libTVGAdmin.so").c_str());
        ASSERT_NE(m_module, nullptr);
        // GetProcAddress gives an untyped pointer. Nothing checks the cast, so the signature
        // written here has to follow the export's if that changes.
        m_getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
            GetProcAddress(m_module, "DllGetClassObject"));
        m_canUnload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m_module, "DllCanUnloadNow"));
        ASSERT_TRUE(m_getClassObject && m_canUnload);
    }
    // Runs after the test body has returned, when the ComPtrs local to that body have already
    // released their objects. Unloading earlier would leave those releases calling into code that
    // is no longer mapped.
    void TearDown() override { FreeLibrary(m_module); }
    HMODULE m_module = nullptr;
    HRESULT (*m_getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT (*m_canUnload)() = nullptr;
};

// Takes over a string the callee allocated with the COM task allocator: copies it, then frees it.
// A null pointer gives an empty string, and CoTaskMemFree accepts null. The argument must not be
// used afterwards, and a string that stays the callee's must not be passed here.
std::u16string Take(LPOLESTR text) {
    std::u16string s = text ? text : u"";
    CoTaskMemFree(text);
    return s;
}

// Follows the module's lock through its lifetime: held by the factory references, then by the
// created object alone, and let go once that object is released.
TEST_F(SnapinLibrary, FactoriesAreKeptAndLockTheModuleWhileHeld) {
    ComPtr<IClassFactory> a, b;
    ASSERT_EQ(m_getClassObject(CLSID_TVGComponentData, IID_IClassFactory, a.put_void()), S_OK);
    ASSERT_EQ(m_getClassObject(CLSID_TVGComponentData, IID_IClassFactory, b.put_void()), S_OK);
    // Two requests for one class id give the same pointer, so the factory is kept between calls
    // and not made anew.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(m_canUnload(), S_FALSE);
    ComPtr<IUnknown> none;
    // A non-null outer object asks for aggregation. The factory itself serves as that outer object
    // only because some valid IUnknown is needed.
    EXPECT_EQ(
        a->CreateInstance(reinterpret_cast<IUnknown*>(a.get()), IID_IUnknown, none.put_void()),
        CLASS_E_NOAGGREGATION);
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_EQ(a->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
    ComPtr<IComponentData> data;
    ASSERT_EQ(a->CreateInstance(nullptr, IID_IComponentData, data.put_void()), S_OK);
    // With both factory references gone, the component data is the only thing left that can keep
    // the module from unloading.
    a.reset();
    b.reset();
    EXPECT_EQ(m_canUnload(), S_FALSE);  // the object keeps the module
    // Destroy comes before the last release, the same order the Snapin fixture uses in its
    // TearDown.
    data->Destroy();
    data.reset();
    EXPECT_EQ(m_canUnload(), S_OK);
    void* other = nullptr;
    EXPECT_EQ(m_getClassObject(GUID_NULL, IID_IClassFactory, &other), CLASS_E_CLASSNOTAVAILABLE);
}

// Reaches the About object through its own factory. Each string it returns belongs to the caller,
// so one variable can be reused as long as Take frees each result before the next call.
TEST_F(SnapinLibrary, AboutObjectGivesDescriptionMakerVersionAndImages) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(m_getClassObject(CLSID_TVGAbout, IID_IClassFactory, factory.put_void()), S_OK);
    ComPtr<ISnapinAbout> about;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ISnapinAbout, about.put_void()), S_OK);
    LPOLESTR text = nullptr;
    ASSERT_EQ(about->GetSnapinDescription(&text), S_OK);
    EXPECT_EQ(Take(text),
              u"Оснастка, позволяющая управлять приложением Quorvanta Mailward для Microsoft "
              u"Exchange Server 2003");
    ASSERT_EQ(about->GetProvider(&text), S_OK);
    EXPECT_EQ(Take(text), u"ЗАО «Лаборатория Кворванта»");
    ASSERT_EQ(about->GetSnapinVersion(&text), S_OK);
    EXPECT_EQ(Take(text), u"5.5.1388.0");
    // A null out pointer is refused with an error code and is not written through.
    EXPECT_EQ(about->GetSnapinVersion(nullptr), E_INVALIDARG);
    HICON icon = nullptr;
    EXPECT_EQ(about->GetSnapinImage(&icon), S_OK);
    EXPECT_NE(icon, nullptr);
    HBITMAP small16 = nullptr, open16 = nullptr, large32 = nullptr;
    COLORREF mask = 0;
    EXPECT_EQ(about->GetStaticFolderImage(&small16, &open16, &large32, &mask), S_OK);
    EXPECT_TRUE(small16 && open16 && large32);
    // A COLORREF is laid out as 0x00bbggrr, so 0x00808000 means blue 128, green 128, red 0: teal,
    // the colour treated as transparent in the images.
    EXPECT_EQ(mask, 0x00808000u);
    // The mask is reported also when the call fails.
    mask = 0;
    // The null first out pointer forces the failure. The mask was set back to 0 just before, so
    // the value checked next can only come from this call.
    EXPECT_NE(about->GetStaticFolderImage(nullptr, &open16, &large32, &mask), S_OK);
    EXPECT_EQ(mask, 0x00808000u);
}

// --- Node framework -------------------------------------------------------------------

class TestNode : public CConsoleNode {
public:
    // The smallest node the framework accepts: a fixed name, type and image. Owner and parent may
    // both be null, which the data object tests use to make nodes outside any tree.
    TestNode(TVGComponentData* owner, CConsoleNode* parent, std::u16string name,
             GUID type = GUID_NULL)
        : CConsoleNode(owner, parent), m_name(std::move(name)), m_type(type) {}
    std::u16string GetDisplayName(int) override { return m_name; }
    GUID GetNodeType() override { return m_type; }
    int GetImage() override { return 4; }
    // What the node reports for a multiple selection. It starts empty, so a test can ask first
    // without types and then fill it in and ask again.
    std::vector<GUID> multiTypes;
    HRESULT GetMultiSelectNodeTypes(IResultData*, std::vector<GUID>* types) override {
        *types = multiTypes;
        return S_OK;
    }
    // Agrees to the deletion and does nothing else. When a deleted entry then disappears from the
    // list and the pane, that was done outside this override.
    HRESULT OnDelete(IConsole*) override { return S_OK; }
    // Appends straight to the base class's item list without telling a pane, so an item has no
    // result id until its parent is shown.
    void AddItem(CConsoleNode* item) { m_resultItems.push_back(item); }

private:
    std::u16string m_name;
    GUID m_type;
};

// Common ground for the model-level tests: a scripted console and one component data object. SetUp
// leaves the data uninitialized; tests that need a root in the scope pane call Initialize
// themselves.
class Snapin : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        ASSERT_EQ(FakeConsole::CreateObject(&m_console), S_OK);
        ASSERT_EQ(TVGComponentData::CreateObject(&m_data), S_OK);
    }
    // Undoes SetUp in reverse. The pointers are checked because a failed ASSERT in SetUp can leave
    // them null. The component data goes before the console it was initialized with, and COM is
    // closed last, when both objects have been released.
    void TearDown() override {
        if (m_data) {
            m_data->Destroy();
            m_data->Release();
        }
        if (m_console) m_console->Release();
        CoUninitialize();
    }
    // Brings the data object to the state it has in a running console. Cookie 0 asks for the
    // static root's data object, and the expand notification carries TRUE for expanding and 7 as
    // the root's scope item id. That 7 is what later checks look up in the console's scope map.
    void Initialize() {
        ASSERT_EQ(m_data->Initialize(static_cast<IConsole2*>(m_console)), S_OK);
        // The console hands the root its scope item with the first notification.
        ComPtr<IDataObject> root;
        ASSERT_EQ(m_data->QueryDataObject(0, CCT_SCOPE, root.put()), S_OK);
        m_data->Notify(root.get(), MMCN_EXPAND, TRUE, 7);
    }
    FakeConsole* m_console = nullptr;
    TVGComponentData* m_data = nullptr;
};

// Walks one branch through its states: A goes under the expanded root and gets a scope item
// immediately, B goes under the unexpanded A and gets one only when A is expanded, and B is then
// removed again.
TEST_F(Snapin, ChildOfAnExpandedNodeShowsAtOnceOfACollapsedOneOnlyCounts) {
    Initialize();
    // The static root (cookie 0) is named by the product.
    SCOPEDATAITEM rootItem{};
    // The mask names the fields wanted, here text and image. The item's cookie stays zero from the
    // initialization, which selects the root.
    rootItem.mask = SDI_STR | SDI_IMAGE;
    // S_FALSE is the expected return here even though the name and the image have been filled in,
    // so a caller must not read it as "nothing found".
    EXPECT_EQ(m_data->GetDisplayInfo(&rootItem), S_FALSE);
    ASSERT_NE(rootItem.displayname, nullptr);
    EXPECT_EQ(std::u16string(rootItem.displayname),
              u"Quorvanta Mailward для Microsoft Exchange Server 2003");
    EXPECT_EQ(rootItem.nImage, 1);
    CConsoleNode* root = m_data->Root();
    EXPECT_EQ(root->GetScopeItemId(), 7);
    EXPECT_TRUE(root->IsExpanded());
    auto* shown = new TestNode(m_data, root, u"A");
    root->InsertScopeItem(shown);
    EXPECT_NE(shown->GetScopeItemId(), 0);
    // The root was registered as item 7 by Initialize, so its child count is found under that key.
    EXPECT_EQ(m_console->scope[7].children, 1);
    auto* hidden = new TestNode(m_data, shown, u"B");
    shown->InsertScopeItem(hidden);  // A is in the pane but not expanded
    EXPECT_EQ(hidden->GetScopeItemId(), 0);
    // The console is told that A has a child although B has no item yet. Without that count the
    // console would have no sign that A can be expanded.
    EXPECT_EQ(m_console->scope[shown->GetScopeItemId()].children, 1);
    // Expanding gives the waiting child its scope item, so B's id changes from 0 to a real one
    // here.
    EXPECT_TRUE(shown->ExpandScope(nullptr));
    EXPECT_NE(hidden->GetScopeItemId(), 0);
    // Removing the last child leaves its parent with a child count of 0.
    const HSCOPEITEM parentItem = shown->GetScopeItemId();
    // Removal clears B's id and takes it out of its parent's list. The node object itself
    // survives, which is why the test deletes it a few lines down.
    EXPECT_EQ(hidden->RemoveFromScope(0), S_OK);
    EXPECT_EQ(hidden->GetScopeItemId(), 0);
    EXPECT_TRUE(shown->Children().empty());
    EXPECT_EQ(m_console->scope[parentItem].children, 0);
    delete hidden;
    EXPECT_EQ(shown->OnToolbarClick(nullptr, nullptr, 1), S_FALSE);  // root has no parent
}

// --- Data objects ---------------------------------------------------------------------

std::vector<BYTE> DataHere(IDataObject* object, CLIPFORMAT format, HRESULT* hr) {
    // Fetches one format into a block the caller supplies, as GetDataHere requires, so the block
    // is freed here and not by the data object. It is zeroed first so that bytes the object did
    // not write read as 0. The result has the size of the whole block and comes back on failure
    // too; check hr before trusting the contents.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 256);
    FORMATETC f{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m{};
    m.tymed = TYMED_HGLOBAL;
    m.hGlobal = block;
    *hr = object->GetDataHere(&f, &m);
    std::vector<BYTE> out;
    if (auto* p = static_cast<BYTE*>(GlobalLock(m.hGlobal))) {
        out.assign(p, p + GlobalSize(m.hGlobal));
        GlobalUnlock(m.hGlobal);
    }
    GlobalFree(m.hGlobal);
    return out;
}

TEST_F(Snapin, NodeDataObjectAnswersTheConsoleFormats) {
    const GUID type = platform::MakeGuid("126E27FF-08F2-4105-92DE-EDC0BFDB5337");
    // Declared before the data object, so it is destroyed after it. The data object hands back
    // this very address later, so the node has to outlive it.
    TestNode node(nullptr, nullptr, u"Сервер", type);
    ComPtr<IDataObject> object;
    ASSERT_EQ(CreateNodeDataObject(&node, object.put()), S_OK);
    HRESULT hr = E_FAIL;
    auto name = DataHere(object.get(), Formats().displayName, &hr);
    ASSERT_EQ(hr, S_OK);
    // Six UTF-16 characters take 12 bytes, numbers 0 to 11. Byte 12 is therefore the first one
    // past the name.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.data()), 6), u"Сервер");
    EXPECT_EQ(name[12], 0);  // no terminator written, the block was zeroed
    auto nodeType = DataHere(object.get(), Formats().nodeType, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(std::memcmp(nodeType.data(), &type, 16), 0);
    auto text = DataHere(object.get(), Formats().szNodeType, &hr);
    ASSERT_EQ(hr, S_OK);
    // A GUID in text form has 36 characters, and the two braces make 38, or 76 bytes of the block.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text.data()), 38),
              u"{126E27FF-08F2-4105-92DE-EDC0BFDB5337}");
    auto clsid = DataHere(object.get(), Formats().snapinClassId, &hr);
    EXPECT_EQ(std::memcmp(clsid.data(), &CLSID_TVGComponentData, 16), 0);
    // The format for multiple selections is refused by a data object that stands for a single
    // node; only hr matters, so the bytes are dropped.
    DataHere(object.get(), Formats().multiSelectSnapins, &hr);
    EXPECT_EQ(hr, DV_E_FORMATETC);
    EXPECT_EQ(GetNodeFromDataObject(object.get()), &node);
    // A second Init keeps the first node.
    TestNode other(nullptr, nullptr, u"other");
    // ExtractDataObject turns the interface pointer back into the implementing object. The cast
    // down is valid because CreateNodeDataObject made this one; for an object of unknown kind it
    // would not be.
    EXPECT_EQ(static_cast<CNodeDataObject*>(ExtractDataObject(object.get()))->Init(&other),
              E_UNEXPECTED);
    EXPECT_EQ(GetNodeFromDataObject(object.get()), &node);
    // Not global memory.
    FORMATETC f{Formats().displayName, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM};
    STGMEDIUM m{};
    m.tymed = TYMED_ISTREAM;
    EXPECT_EQ(object->GetDataHere(&f, &m), DV_E_TYMED);
    EXPECT_EQ(object->GetDataHere(nullptr, &m), E_INVALIDARG);
}

// An empty name is a success with no data, not an error: hr is S_OK and the zeroed block keeps its
// 0 at the start.
TEST_F(Snapin, EmptyDisplayNameWritesNothing) {
    TestNode node(nullptr, nullptr, u"");
    ComPtr<IDataObject> object;
    ASSERT_EQ(CreateNodeDataObject(&node, object.put()), S_OK);
    HRESULT hr = E_FAIL;
    auto bytes = DataHere(object.get(), Formats().displayName, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(CreateNodeDataObject(&node, nullptr), E_INVALIDARG);
}

// Another snap-in's data object: it answers none of this snap-in's formats (the
// E_NOTIMPL methods come from the common base).
class ForeignDataObject final : public platform::ComObject<ForeignDataObject, CDataObjectBase> {
public:
    // Counts the requests made to the object. Without it, a null result could also mean that the
    // object had not been asked at all.
    int calls = 0;
    int GetKind() override { return 0; }
    // The comma operator counts the request and then yields the error as the return value.
    HRESULT GetData(FORMATETC*, STGMEDIUM*) override { return ++calls, DV_E_FORMATETC; }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return ++calls, DV_E_FORMATETC; }
};

TEST_F(Snapin, ForeignObjectsAndMarkersYieldNothing) {
    ForeignDataObject* foreign = nullptr;
    ASSERT_EQ(ForeignDataObject::CreateObject(&foreign), S_OK);
    EXPECT_EQ(ExtractDataObject(foreign), nullptr);
    EXPECT_EQ(GetNodeFromDataObject(foreign), nullptr);
    EXPECT_GT(foreign->calls, 0);
    foreign->Release();
    // These values are integers dressed as pointers, with no object behind them. The helpers have
    // to recognise them before making a call through them, since following one would crash the
    // process.
    for (LONG_PTR marker : {LONG_PTR(0), LONG_PTR(-1), LONG_PTR(-10)}) {
        auto* object = reinterpret_cast<IDataObject*>(marker);
        EXPECT_EQ(ExtractDataObject(object), nullptr);
        EXPECT_FALSE(IsMultiSelectDataObject(object));
        EXPECT_EQ(GetProviderFromDataObject(object), nullptr);
    }
}

// The block is a 4-byte count followed by 16 bytes for each GUID. With no types reported it still
// holds one entry, GUID_NULL: 4 + 16 = 20 bytes. With two types it is 4 + 2 * 16 = 36.
TEST_F(Snapin, MultipleSelectionWithoutNodeTypesStillNamesOne) {
    Initialize();
    TestNode owner(m_data, nullptr, u"owner");
    CMultiSelectDataObject* multi = nullptr;
    ASSERT_EQ(CMultiSelectDataObject::CreateObject(&multi), S_OK);
    multi->Init(&owner, static_cast<IResultData*>(m_console));
    FORMATETC f{Formats().objectTypesInMultiSelect, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m{};
    // Unlike GetDataHere, GetData allocates the block itself and passes it to the caller, so each
    // successful call here is paired with ReleaseStgMedium.
    ASSERT_EQ(multi->GetData(&f, &m), S_OK);
    ASSERT_EQ(GlobalSize(m.hGlobal), 20u);
    auto* p = static_cast<BYTE*>(GlobalLock(m.hGlobal));
    DWORD count = 0;
    std::memcpy(&count, p, 4);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::memcmp(p + 4, &GUID_NULL, 16), 0);
    GlobalUnlock(m.hGlobal);
    ReleaseStgMedium(&m);
    // The same data object is asked again without a new Init, so the node's types must be read at
    // each request and not stored at the first.
    owner.multiTypes = {kServerNodeType, kRootNodeType};
    ASSERT_EQ(multi->GetData(&f, &m), S_OK);
    EXPECT_EQ(GlobalSize(m.hGlobal), 36u);
    ReleaseStgMedium(&m);
    EXPECT_EQ(GetMultiSelectOwner(multi), &owner);
    multi->Release();
}

// --- Component data and its console document ------------------------------------------

TEST_F(Snapin, InitializeSetsTheStripsAndRefusesAnOldConsoleOnce) {
    Initialize();
    EXPECT_EQ(m_console->stripsSet, 1);
    EXPECT_EQ(m_console->stripMask, 0x00808000u);
    TVGComponentData* other = nullptr;
    ASSERT_EQ(TVGComponentData::CreateObject(&other), S_OK);
    // Switched on only after the fixture's own object has been initialized, so the refusal
    // concerns the second object alone.
    m_console->withoutNameSpace2 = true;
    int boxes = 0;
    // Runs while a modal box is open and presses its OK button. Without it the box would wait for
    // input that does not come and the test would hang.
    platform::ui::SetModalHook([&](HWND box) {
        ++boxes;
        for (const auto& w : platform::ui::Snapshot())
            if (w.hwnd == box)
                for (const auto& c : w.controls)
                    if (c.id == IDOK) platform::ui::Click(c.hwnd);
    });
    EXPECT_EQ(other->Initialize(static_cast<IConsole2*>(m_console)), E_NOINTERFACE);
    // The second attempt fails with the same code but opens no box, so the count of boxes stays at
    // 1.
    EXPECT_EQ(other->Initialize(static_cast<IConsole2*>(m_console)), E_NOINTERFACE);
    // The hook refers to local variables by reference, so it has to be taken off before they go
    // out of scope.
    platform::ui::SetModalHook(nullptr);
    EXPECT_EQ(boxes, 1);
    // The object is destroyed and released in the usual way even though both of its
    // initializations failed.
    other->Destroy();
    other->Release();
}

// Takes the saved document through four cases: empty, cut short, saved again after loading, and
// two forms that are passed over without an error.
TEST_F(Snapin, DocumentRoundTripAndTheFormsItRefuses) {
    Initialize();
    // Saving only the root writes the marker, 4 and 0.
    ComPtr<IStream> empty;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, empty.put()), S_OK);
    m_data->SetDirty(true);
    // TRUE asks Save to clear the dirty flag as well, which the next check confirms.
    ASSERT_EQ(m_data->Save(empty.get(), TRUE), S_OK);
    EXPECT_EQ(m_data->IsDirty(), S_FALSE);
    std::vector<BYTE> bytes;
    ASSERT_TRUE(platform::MemoryStreamBytes(empty.get(), &bytes));
    // The header is 16 bytes: seven letters and a zero, then the numbers 4 and 0 as four
    // little-endian bytes each. The server count thus begins at byte 12.
    EXPECT_EQ(bytes,
              (std::vector<BYTE>{'V', 'e', 'r', 's', 'i', 'o', 'n', 0, 4, 0, 0, 0, 0, 0, 0, 0}));
    // A count of 3 with two readable entries loads two servers and shows nothing.
    std::vector<BYTE> doc = {'V', 'e', 'r', 's', 'i', 'o', 'n', 0, 4, 0, 0, 0, 3, 0, 0, 0};
    for (const char16_t* name : {u"A", u"B"}) {
        ComPtr<IStream> s;
        CreateStreamOnHGlobal(nullptr, TRUE, s.put());
        // Each entry is written by the production routine into a stream of its own and its bytes
        // appended, so the test needs no knowledge of the entry's layout.
        WriteServerEntry(s.get(), {name, false, 2});
        std::vector<BYTE> e;
        platform::MemoryStreamBytes(s.get(), &e);
        doc.insert(doc.end(), e.begin(), e.end());
    }
    ComPtr<IStream> in;
    ASSERT_EQ(platform::CreateMemoryStream(doc.data(), doc.size(), in.put()), S_OK);
    // The stream ends where the third entry should begin. Loading stops there, keeps the two
    // servers already read and still reports success.
    EXPECT_EQ(m_data->Load(in.get()), S_OK);
    ASSERT_EQ(m_data->Root()->Children().size(), 2u);
    EXPECT_EQ(m_data->Root()->Children()[1]->GetDisplayName(0), u"B");
    EXPECT_TRUE(m_console->messages.empty());
    // Saved again: what was loaded, with the count put right and each entry followed
    // by its (empty) list of backup filters.
    ComPtr<IStream> out;
    CreateStreamOnHGlobal(nullptr, TRUE, out.put());
    m_data->Save(out.get(), FALSE);
    platform::MemoryStreamBytes(out.get(), &bytes);
    // Byte 12 is the low byte of the count. The file claimed 3, but two servers were loaded, so 2
    // is what must be written.
    doc[12] = 2;
    // The two names are one letter long each and the other values are equal, so the entries have
    // the same size and half of what follows the header is one entry.
    const std::size_t entryBytes = (doc.size() - 16) / 2;
    // The later position is filled first. Inserting after the first entry beforehand would push
    // the end of the second one 4 bytes along and make this offset wrong.
    doc.insert(doc.begin() + 16 + 2 * entryBytes, {0, 0, 0, 0});
    doc.insert(doc.begin() + 16 + entryBytes, {0, 0, 0, 0});
    EXPECT_EQ(bytes, doc);
    // Another version, and the old layout, load nothing and succeed.
    for (std::vector<BYTE> other :
         {std::vector<BYTE>{'V', 'e', 'r', 's', 'i', 'o', 'n', 0, 5, 0, 0, 0, 1, 0, 0, 0},
          std::vector<BYTE>{1, 0, 0, 0, 2, 0, 0, 0}}) {
        ComPtr<IStream> s;
        platform::CreateMemoryStream(other.data(), other.size(), s.put());
        EXPECT_EQ(m_data->Load(s.get()), S_OK);
    }
    // A document that is passed over leaves the servers loaded earlier in place; the tree is not
    // emptied first.
    EXPECT_EQ(m_data->Root()->Children().size(), 2u);
    CLSID clsid{};
    EXPECT_EQ(m_data->GetClassID(&clsid), S_OK);
    // The class id given for persistence is the root's node type, not the class id the factory
    // uses.
    EXPECT_EQ(clsid, kRootNodeType);
}

// A stream whose writes fail, as a full disk does.
class FailingStream final : public platform::ComObject<FailingStream, platform::StreamBase> {
public:
    // Reports zero bytes along with the error, so a caller that looks at the count does not read
    // an unset variable.
    HRESULT Read(void*, ULONG, ULONG* got) override {
        if (got) *got = 0;
        return STG_E_READFAULT;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_MEDIUMFULL; }
    // Seeking succeeds, so that the failures a test sees come from the transfer of data itself.
    HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER* at) override {
        if (at) at->QuadPart = 0;
        return S_OK;
    }
};

// Loading and saving both tell the console S_OK when the stream fails; the user learns of it from
// a message box instead. The hook collects the text of each box and closes it.
TEST_F(Snapin, StreamFailuresAreShownAndNeverFailTowardsTheConsole) {
    Initialize();
    std::vector<std::u16string> texts;
    platform::ui::SetModalHook([&](HWND box) {
        // Goes through the box's direct children and keeps static controls that have text, which
        // passes over the button and any static without a caption.
        for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            char16_t cls[32] = {}, text[512] = {};
            GetClassNameW(c, cls, 32);
            GetWindowTextW(c, text, 512);
            if (std::u16string_view(cls) == u"Static" && text[0]) texts.emplace_back(text);
        }
        if (HWND ok = GetDlgItem(box, IDOK)) platform::ui::Click(ok);
    });
    FailingStream* stream = nullptr;
    ASSERT_EQ(FailingStream::CreateObject(&stream), S_OK);
    m_data->SetDirty(true);
    EXPECT_EQ(m_data->Save(stream, TRUE), S_OK);
    EXPECT_EQ(m_data->IsDirty(), S_FALSE);  // cleared although writing failed
    EXPECT_EQ(m_data->Load(stream), S_OK);
    stream->Release();
    platform::ui::SetModalHook(nullptr);
    ASSERT_EQ(texts.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows the line break is the description of the error and is left open.
    EXPECT_EQ(texts[0].rfind(u"Ошибка записи состояния серверов:\n", 0), 0u);
    EXPECT_EQ(texts[1].rfind(u"Ошибка чтения состояния серверов:\n", 0), 0u);
}

// Works without Initialize: the path is available from a component data object that has not yet
// been connected to a console.
TEST_F(Snapin, HelpFileLiesBesideTheModule) {
    LPOLESTR file = nullptr;
    ASSERT_EQ(m_data->GetHelpTopic(&file), S_OK);
    std::u16string topic = Take(file);
    // The file name has 12 characters, so the separator before it is at size - 13. Either slash is
    // accepted because the form of the path depends on the platform.
    EXPECT_EQ(topic.substr(topic.size() - 12), u"GuideZtr.chm");
    const char16_t separator = topic[topic.size() - 13];
    EXPECT_TRUE(separator == u'/' || separator == u'\\');
    EXPECT_EQ(m_data->GetHelpTopic(nullptr), E_UNEXPECTED);
    EXPECT_EQ(m_data->GetLinkedTopics(&file), S_FALSE);
}

// --- The component: the result pane ---------------------------------------------------

class SnapinView : public Snapin {
protected:
    // Builds on the initialized fixture: a component is made by the data object and attached to
    // the same console, then a node with three result items is placed under the root. The node is
    // in the scope pane, but its items are not in the result pane until a test shows it.
    void SetUp() override {
        Snapin::SetUp();
        Initialize();
        ComPtr<IComponent> view;
        ASSERT_EQ(m_data->CreateComponent(view.put()), S_OK);
        // detach passes the reference on to the plain member, which TearDown gives back. The cast
        // relies on CreateComponent making a CTVGComponent.
        m_view = static_cast<CTVGComponent*>(view.detach());
        ASSERT_EQ(m_view->Initialize(static_cast<IConsole*>(m_console)), S_OK);
        m_node = new TestNode(m_data, m_data->Root(), u"Узел");
        m_data->Root()->InsertScopeItem(m_node);
        for (const char16_t* n : {u"один", u"два", u"три"})
            m_node->AddItem(new TestNode(m_data, m_node, n));
    }
    // The component goes first, while the data object that made it still exists; the base class
    // then takes down the rest.
    void TearDown() override {
        if (m_view) {
            m_view->Destroy(0);
            m_view->Release();
        }
        Snapin::TearDown();
    }
    // Uses EXPECT because ASSERT returns without a value, which does not compile in a function
    // that returns one.
    ComPtr<IDataObject> ObjectOf(CConsoleNode* node) {
        ComPtr<IDataObject> o;
        EXPECT_EQ(CreateNodeDataObject(node, o.put()), S_OK);
        return o;
    }
    CTVGComponent* m_view = nullptr;
    TestNode* m_node = nullptr;
};

TEST_F(SnapinView, ShowingANodeListsItsItemsAndCountsThem) {
    auto object = ObjectOf(m_node);
    EXPECT_EQ(m_view->Notify(object.get(), MMCN_SHOW, TRUE, 0), S_OK);
    EXPECT_EQ(m_console->results.size(), 3u);
    // The low word of the argument tells that the scope pane is concerned, the high word that the
    // item is being selected. Selecting the shown node is what puts the item count in the status
    // bar.
    EXPECT_EQ(m_view->Notify(object.get(), MMCN_SELECT, MAKELONG(1, 1), 0), S_FALSE);
    ASSERT_FALSE(m_console->statusTexts.empty());
    EXPECT_EQ(m_console->statusTexts.back(), u"3 элемент(ов)");
    m_view->Notify(object.get(), MMCN_SHOW, FALSE, 0);
    EXPECT_EQ(m_view->ShownNode(), nullptr);
    // Hiding the node must clear the ids, because they refer to rows the pane no longer holds.
    for (CConsoleNode* item : m_node->ResultItems()) EXPECT_EQ(item->GetResultItemId(), 0);
}

// First an empty node, which must not disturb the pane, then a node whose items the console
// refuses to insert.
TEST_F(SnapinView, ShowingANodeWithoutItemsLeavesThePaneAsItWas) {
    auto* empty = new TestNode(m_data, m_data->Root(), u"Пустой");
    m_data->Root()->InsertScopeItem(empty);
    // Put directly into the fake's list, so the row belongs to no node and a needless clearing of
    // the pane would show.
    m_console->results.push_back({77, 0, -1});  // what the pane held before
    EXPECT_EQ(empty->ShowResultItems(m_view, true), S_OK);
    ASSERT_EQ(m_console->results.size(), 1u);
    EXPECT_EQ(m_console->results[0].id, 77);
    // A failing insertion is shown over the console window and returned.
    m_console->insertResult = E_ACCESSDENIED;
    std::vector<std::u16string> texts;
    platform::ui::SetModalHook([&](HWND box) {
        for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            char16_t text[512] = {};
            GetWindowTextW(c, text, 512);
            // Leaves out the button by its id; the remaining non-empty text is the message.
            if (GetDlgCtrlID(c) != IDOK && text[0]) texts.emplace_back(text);
        }
        if (HWND ok = GetDlgItem(box, IDOK)) platform::ui::Click(ok);
    });
    EXPECT_EQ(m_node->ShowResultItems(m_view, true), E_ACCESSDENIED);
    platform::ui::SetModalHook(nullptr);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], u"Не удается показать список:\nДоступ запрещен.");
}

// The question goes through the console's own message box, so the scripted answer is enough and no
// modal hook is needed.
TEST_F(SnapinView, DeletingAsksWithTheEntrysNameAndCancelKeepsIt) {
    auto object = ObjectOf(m_node);
    m_view->Notify(object.get(), MMCN_SHOW, TRUE, 0);
    // Taken before the deletion, since the positions in the list shift once an entry is gone.
    CConsoleNode* second = m_node->ResultItems()[1];
    auto row = ObjectOf(second);
    m_console->messageBoxAnswer = IDCANCEL;
    m_view->Notify(row.get(), MMCN_DELETE, 0, 0);
    ASSERT_EQ(m_console->messages.size(), 1u);
    EXPECT_EQ(m_console->messages[0], u"Удалить 'два'?");
    EXPECT_EQ(m_node->ResultItems().size(), 3u);
    m_console->messageBoxAnswer = IDOK;
    // After consent the entry leaves the node's list and the pane, and the status text is written
    // anew: three entries become two in each place.
    m_view->Notify(row.get(), MMCN_DELETE, 0, 0);
    EXPECT_EQ(m_node->ResultItems().size(), 2u);
    EXPECT_EQ(m_console->results.size(), 2u);
    EXPECT_EQ(m_console->statusTexts.back(), u"2 элемент(ов)");
    // Several selected: the other question.
    ComPtr<IDataObject> multi;
    // The special cookie asks for a data object standing for the whole selection. It names no
    // single entry, hence the question without a name.
    ASSERT_EQ(m_view->QueryDataObject(MMC_MULTI_SELECT_COOKIE, CCT_RESULT, multi.put()), S_OK);
    m_console->messageBoxAnswer = IDCANCEL;
    m_view->Notify(multi.get(), MMCN_DELETE, 0, 0);
    EXPECT_EQ(m_console->messages.back(), u"Удалить выделенные элементы?");
}

// A taskpad group is a string that identifies a node. It comes back from the console as plain
// text, so it must be matched against existing nodes before use.
TEST_F(SnapinView, TaskpadGroupsNameOnlyLivingNodes) {
    LPOLESTR title = nullptr;
    EXPECT_EQ(m_view->GetTitle(const_cast<LPOLESTR>(u""), &title), S_FALSE);
    // Reads as a hexadecimal number but belongs to no node, so it is turned down like the empty
    // string.
    EXPECT_EQ(m_view->GetTitle(const_cast<LPOLESTR>(u"deadbeef"), &title), S_FALSE);
    std::u16string group = m_view->TaskpadGroup(m_node);
    EXPECT_EQ(m_view->NodeOfGroup(group.c_str()), m_node);
    EXPECT_EQ(m_view->GetTitle(group.data(), &title), S_FALSE);  // the node has no title
    ComPtr<IEnumTASK> tasks;
    auto object = ObjectOf(m_node);
    // Success with a null enumerator is the answer for a node without tasks, so a caller has to
    // check the pointer as well as the result.
    EXPECT_EQ(m_view->EnumTasks(object.get(), group.data(), tasks.put()), S_OK);
    EXPECT_EQ(tasks.get(), nullptr);  // no tasks: no enumerator
}

// Covers the enumerator's contract: order, the end of the list, restarting, ownership of the
// strings and refused arguments.
TEST(TaskEnumerator, DeliversInOrderAndAgainAfterReset) {
    std::vector<TaskpadTask> list;
    list.emplace_back(40221, 40222, u"A.GIF", u"B.GIF", 7);
    list.emplace_back(40048, 40049, u"C.GIF", u"D.GIF", 8);
    ComPtr<IEnumTASK> e;
    ASSERT_EQ(CreateTaskEnum(list, e.put()), S_OK);
    MMC_TASK tasks[3]{};
    // Starts at a value the call cannot return here, so a count that was left unwritten would be
    // noticed.
    ULONG fetched = 99;
    // Three are asked for and two exist. A partly filled batch is still S_OK; S_FALSE appears once
    // nothing is left to deliver.
    ASSERT_EQ(e->Next(3, tasks, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(tasks[0].nCommandID, 7);
    EXPECT_EQ(tasks[1].nCommandID, 8);
    EXPECT_EQ(tasks[0].sDisplayObject.eDisplayType, MMC_TASK_DISPLAY_TYPE_BITMAP);
    std::u16string over = tasks[0].sDisplayObject.uBitmap.szMouseOverBitmap;
    EXPECT_EQ(over.substr(0, 6), u"res://");
    EXPECT_EQ(over.substr(over.size() - 6), u"/A.GIF");
    EXPECT_EQ(std::u16string(tasks[0].szText), u"О программе");
    // The strings of a delivered task belong to the caller. The loop also covers the unused third
    // element, whose null pointers CoTaskMemFree ignores. Resetting each element keeps the freed
    // pointers from being used again.
    for (auto& t : tasks) {
        CoTaskMemFree(t.sDisplayObject.uBitmap.szMouseOverBitmap);
        CoTaskMemFree(t.sDisplayObject.uBitmap.szMouseOffBitmap);
        CoTaskMemFree(t.szText);
        CoTaskMemFree(t.szHelpString);
        t = MMC_TASK{};
    }
    EXPECT_EQ(e->Next(1, tasks, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Reset(), S_OK);
    ASSERT_EQ(e->Next(1, tasks, &fetched), S_OK);
    EXPECT_EQ(tasks[0].nCommandID, 7);
    CoTaskMemFree(tasks[0].sDisplayObject.uBitmap.szMouseOverBitmap);
    CoTaskMemFree(tasks[0].sDisplayObject.uBitmap.szMouseOffBitmap);
    CoTaskMemFree(tasks[0].szText);
    CoTaskMemFree(tasks[0].szHelpString);
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_INVALIDARG);
    EXPECT_EQ(e->QueryInterface(IID_IEnumTASK, nullptr), E_FAIL);
    ComPtr<IEnumTASK> none;
    // An empty list still makes a valid enumerator, which is at its end from the start.
    ASSERT_EQ(CreateTaskEnum({}, none.put()), S_OK);
    EXPECT_EQ(none->Next(1, tasks, &fetched), S_FALSE);
}

TEST(ResUrl, ModulePathAndName) {
    LPOLESTR url = BuildResUrl(nullptr, u"default.htm");
    ASSERT_NE(url, nullptr);
    std::u16string u = Take(url);
    EXPECT_EQ(u.substr(0, 6), u"res://");
    EXPECT_EQ(u.substr(u.size() - 12), u"/default.htm");
    EXPECT_EQ(BuildResUrl(nullptr, std::u16string(300, u'x').c_str()), nullptr);
}

// --- Dialogs --------------------------------------------------------------------------

const platform::ui::ControlView* ControlOf(const platform::ui::WindowView& w, int id) {
    for (const auto& c : w.controls)
        if (c.id == id) return &c;
    return nullptr;
}
// Returns a copy of the window as it is now; later changes do not reach it. An unknown or already
// closed window gives no value.
std::optional<platform::ui::WindowView> WindowOf(HWND hwnd) {
    for (auto& w : platform::ui::Snapshot())
        if (w.hwnd == hwnd) return w;
    return std::nullopt;
}

TEST(AboutDialog, ShowsTheProductAndTheVersion) {
    std::optional<platform::ui::WindowView> seen;
    // The snapshot is taken while the dialog is open, because the window is gone by the time
    // DoModal returns and the checks run.
    platform::ui::SetModalHook([&](HWND dialog) {
        seen = WindowOf(dialog);
        // The dialog is closed through the control with id IDCANCEL, which is why DoModal returns
        // that value.
        if (seen)
            if (auto* ok = ControlOf(*seen, IDCANCEL)) platform::ui::Click(ok->hwnd);
    });
    CAboutDlg dialog;
    EXPECT_EQ(dialog.DoModal(nullptr), IDCANCEL);
    platform::ui::SetModalHook(nullptr);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->caption, u"О программе Quorvanta Mailward для Microsoft Exchange Server 2003");
    ASSERT_TRUE(ControlOf(*seen, 464));
    EXPECT_EQ(ControlOf(*seen, 464)->text, u"5.5.1388.0");
    EXPECT_EQ(ControlOf(*seen, 518)->text,
              u"Quorvanta Mailward для Microsoft Exchange Server 2003");
}

// Waits (bounded) until the window's control satisfies the check.
template <class F>
std::optional<platform::ui::WindowView> WaitFor(HWND window, int id, F check) {
    // The change count is read before the first snapshot. A change that falls between looking and
    // waiting then already differs from the remembered count and ends the wait at once instead of
    // being missed.
    std::uint64_t seen = platform::ui::ChangeCount();
    for (int i = 0; i < 100; ++i) {
        auto w = WindowOf(window);
        // Both the window and the control may be absent at this moment; that counts as "not yet",
        // and the loop goes on to the next round.
        if (w && ControlOf(*w, id) && check(*ControlOf(*w, id))) return w;
        seen = platform::ui::WaitForChange(seen, 100);
    }
    return std::nullopt;
}

// Types a text, clears a box that disables the fields, and presses OK. The text must still reach
// the result although its field is disabled by then.
TEST(SubjectMarkDialog, NullTextOpensEmptyAndDisabledValuesAreStillRead) {
    CSubjectMarkDlg dialog;
    dialog.SetMark(ASMarkT{1, nullptr, asmpAtTheEnd, 1});
    std::optional<platform::ui::WindowView> opened, cleared;
    // Declared after the two snapshots the thread works with, so on an early exit it is destroyed,
    // and thereby joined, before they are.
    std::jthread person;
    // The hook only starts the thread and returns, so that the dialog's own loop can run and
    // handle the input.
    platform::ui::SetModalHook([&](HWND d) {
        opened = WindowOf(d);
        if (!opened) return;
        // A person's input goes through the dialog's own loop, so it comes from
        // another thread, which waits to see each step take effect.
        person = std::jthread([&, d] {
            platform::ui::TypeText(ControlOf(*opened, 429)->hwnd, u"[SPAM]");
            platform::ui::Click(ControlOf(*opened, 527)->hwnd);  // clears the box
            // The last control the enabling rule touches.
            cleared =
                WaitFor(d, 529, [](const platform::ui::ControlView& c) { return !c.enabled; });
            platform::ui::Click(ControlOf(*opened, IDOK)->hwnd);
        });
    });
    EXPECT_EQ(dialog.DoModal(nullptr), IDOK);
    platform::ui::SetModalHook(nullptr);
    // The thread writes the second snapshot, so it has to finish before the checks read it.
    if (person.joinable()) person.join();
    ASSERT_TRUE(opened && cleared);
    EXPECT_EQ(ControlOf(*opened, 429)->text, u"");
    EXPECT_EQ(ControlOf(*opened, 527)->check, BST_CHECKED);
    EXPECT_EQ(ControlOf(*opened, 529)->check, BST_CHECKED);
    EXPECT_EQ(ControlOf(*opened, 429)->limit, 100u);
    EXPECT_FALSE(ControlOf(*cleared, 429)->enabled);
    EXPECT_FALSE(ControlOf(*cleared, 528)->enabled);
    ASMarkT mark{};
    dialog.GetMark(&mark);
    // Both numeric flags went in as 1 and come out as 0 after the one click on 527, while the text
    // and the position are kept.
    EXPECT_EQ(mark.dwInsertMark, 0u);
    EXPECT_EQ(platform::BstrView(mark.bsMarkString), u"[SPAM]");
    EXPECT_EQ(mark.asmp, asmpAtTheEnd);
    EXPECT_EQ(mark.dwInsertXSpamStatus, 0u);
}

}  // namespace

namespace {

using namespace console;
using platform::ComPtr;

// --- Toolbars -------------------------------------------------------------------------

struct ToolbarLog {
    // In the order added, across toolbars, so the expected list can be written as one sequence.
    std::vector<int> buttons;  // command ids, 0 for a separator
    // Separators add nothing here, so this list can be shorter than the one of buttons and the two
    // cannot be matched by index.
    std::vector<std::u16string> tips;
    int bitmaps = 0;
    int created = 0;
    // Goes up on Attach and down on Detach, so it gives the toolbars attached at the moment.
    int attached = 0;
};

class FakeToolbar final : public platform::ComObject<FakeToolbar, IToolbar> {
public:
    // Keeps a plain pointer to a log that lives in the control bar, so the bar has to outlive the
    // toolbars it makes.
    explicit FakeToolbar(ToolbarLog* log) : m_log(log) {}
    HRESULT AddBitmap(int, HBITMAP, int, int, COLORREF mask) override {
        // Light grey is the transparent colour of the toolbar images, unlike the teal mask of the
        // scope and result strips.
        EXPECT_EQ(mask, RGB(192, 192, 192));
        ++m_log->bitmaps;
        return S_OK;
    }
    HRESULT AddButtons(int count, MMCBUTTON* buttons) override {
        for (int i = 0; i < count; ++i) {
            // The ids and tips are copied during the call, because the array belongs to the caller
            // and need not exist afterwards.
            m_log->buttons.push_back(buttons[i].fsType == TBSTYLE_SEP ? 0 : buttons[i].idCommand);
            if (buttons[i].fsType != TBSTYLE_SEP)
                m_log->tips.emplace_back(buttons[i].lpTooltipText);
        }
        return S_OK;
    }
    HRESULT InsertButton(int, MMCBUTTON*) override { return E_NOTIMPL; }
    HRESULT DeleteButton(int) override { return E_NOTIMPL; }
    HRESULT GetButtonState(int, MMC_BUTTON_STATE, BOOL*) override { return E_NOTIMPL; }
    HRESULT SetButtonState(int, MMC_BUTTON_STATE, BOOL) override { return S_OK; }

private:
    ToolbarLog* m_log;
};

class FakeControlbar final : public platform::ComObject<FakeControlbar, IControlbar> {
public:
    ToolbarLog log;
    HRESULT Create(MMC_CONTROL_TYPE, IExtendControlbar*, IUnknown** control) override {
        FakeToolbar* bar = nullptr;
        // The new toolbar's reference goes to the caller through the out pointer, so it is not
        // released here.
        HRESULT hr = FakeToolbar::CreateObject(&bar, &log);
        if (FAILED(hr)) return hr;
        ++log.created;
        *control = static_cast<IToolbar*>(bar);
        return S_OK;
    }
    HRESULT Attach(MMC_CONTROL_TYPE, IUnknown*) override { return ++log.attached, S_OK; }
    HRESULT Detach(IUnknown*) override { return --log.attached, S_OK; }
};

// Reads toolbars from resources: first those the module makes itself when given a control bar,
// then single ones by number, among them one of an unknown version and one that does not exist.
TEST(Toolbars, UnknownVersionIsRefusedAndAKnownOneMadeButtonByButton) {
    CTVGComponent* view = nullptr;
    ASSERT_EQ(CTVGComponent::CreateObject(&view), S_OK);
    FakeControlbar* bar = nullptr;
    ASSERT_EQ(FakeControlbar::CreateObject(&bar), S_OK);
    // The module's own: the template nodes' (a new template), the outbreak counters'
    // (a new counter), the root's (add a server), the server node's (connect,
    // disconnect, remove) and the backup filters' (a new filter), their tips the
    // buttons' strings.
    ASSERT_EQ(view->SetControlbar(bar), S_OK);
    EXPECT_EQ(bar->log.created, 6);
    EXPECT_EQ(bar->log.bitmaps, 6);
    EXPECT_EQ(bar->log.buttons,
              (std::vector<int>{32769, 32770, 32772, 32773, 32776, 32777, 32778, 32779}));
    EXPECT_EQ(bar->log.tips,
              (std::vector<std::u16string>{u"Новый шаблон уведомлений", u"Новый шаблон отчетов",
                                           u"Новый счетчик вирусных эпидемий", u"Добавить сервер",
                                           u"Подключить сервер", u"Отключить сервер",
                                           u"Удалить сервер", u"Новый фильтр"}));
    // Cleared so that the counts below concern only the single toolbars requested next.
    bar->log = {};
    // The version is checked before the console is asked for a toolbar, as the creation count of 0
    // shows.
    EXPECT_EQ(view->CreateToolbar(300), E_UNEXPECTED);
    EXPECT_EQ(bar->log.created, 0);
    EXPECT_EQ(view->CreateToolbar(301), S_OK);
    EXPECT_EQ(bar->log.created, 1);
    EXPECT_EQ(bar->log.bitmaps, 1);
    // Two commands with a separator between them make three entries, but only two tips.
    EXPECT_EQ(bar->log.buttons, (std::vector<int>{33001, 0, 33002}));
    EXPECT_EQ(bar->log.tips, (std::vector<std::u16string>{u"Первая кнопка", u"Вторая кнопка"}));
    EXPECT_NE(view->CreateToolbar(302), S_OK);  // no such resource
    // A null control bar makes the component let go of the current one. The component is then
    // released before the bar, whose log the toolbars write to.
    EXPECT_EQ(view->SetControlbar(nullptr), S_OK);
    view->Release();
    bar->Release();
}

// --- Numeric fields -------------------------------------------------------------------

INT_PTR FieldsProc(HWND, UINT msg, WPARAM, LPARAM) {
    // TRUE for the first message lets the system set the initial focus; FALSE leaves the others to
    // the dialog's default handling.
    return msg == WM_INITDIALOG ? TRUE : FALSE;
}

TEST(NumericFields, LimitsRangesAndTheFirstBadFieldsWarning) {
    // A modeless dialog, so the call returns and the test can set texts and call the functions
    // itself.
    HWND dialog = CreateDialogParamW(console::ResourceModule(), MAKEINTRESOURCEW(900), nullptr,
                                     &FieldsProc, 0);
    ASSERT_NE(dialog, nullptr);
    ShowWindow(dialog, SW_SHOW);
    // Each entry gives the lowest value, the highest value and the number of digits. The digits of
    // the first two are out of range on purpose: 0 becomes 1 and 12 becomes 9.
    NumericFieldTable table{{1001, {1, 50, 0}}, {1003, {-5, 5, 12}}, {1007, {0, 1, 1}}};
    SetupNumericFields(dialog, table);
    EXPECT_EQ(table[1001].digits, 1u);
    EXPECT_EQ(table[1003].digits, 9u);
    auto w = WindowOf(dialog);
    ASSERT_TRUE(w);
    // The digit count, as corrected in the table, becomes the edit's text limit, while the range
    // goes to the up-down control beside it, 1002 for 1001.
    EXPECT_EQ(ControlOf(*w, 1001)->limit, 1u);
    EXPECT_EQ(ControlOf(*w, 1003)->limit, 9u);
    EXPECT_EQ(ControlOf(*w, 1002)->low, 1);
    EXPECT_EQ(ControlOf(*w, 1002)->high, 50);
    EXPECT_EQ(ControlOf(*w, 1004)->low, -5);
    // Buddied to an edit the table does not list: no range set.
    const auto* untouched = ControlOf(*w, 1006);
    // The control's default range is the platform's affair, so the check only rules out that the
    // first field's 1 to 50 was applied to it.
    EXPECT_FALSE(untouched->low == 1 && untouched->high == 50);

    std::vector<std::u16string> warnings;
    platform::ui::SetModalHook([&](HWND box) {
        // The box's text and its OK button, by the platform's own calls.
        for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            char16_t cls[32] = {}, text[256] = {};
            GetClassNameW(c, cls, 32);
            GetWindowTextW(c, text, 256);
            if (std::u16string_view(cls) == u"Static" && text[0]) warnings.emplace_back(text);
        }
        if (HWND ok = GetDlgItem(box, IDOK)) platform::ui::Click(ok);
    });
    // 1001 is empty: not a number.
    EXPECT_FALSE(CheckUpDownFields(dialog, table));
    // 7 lies within 1 to 50, so the check passes the first field and stops at the second, where -6
    // is below -5.
    SetDlgItemTextW(dialog, 1001, u"7");
    SetDlgItemTextW(dialog, 1003, u"-6");
    EXPECT_FALSE(CheckUpDownFields(dialog, table));
    // The lower bound itself is allowed.
    SetDlgItemTextW(dialog, 1003, u"-5");
    // 1007 is hidden: not checked although empty.
    EXPECT_TRUE(CheckUpDownFields(dialog, table));
    // A null dialog fails the check without a message, which is why only two warnings are counted
    // below.
    EXPECT_FALSE(CheckUpDownFields(nullptr, table));
    platform::ui::SetModalHook(nullptr);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find(u"от 1 до 50"), std::u16string::npos);
    EXPECT_NE(warnings[1].find(u"от -5 до 5"), std::u16string::npos);
    auto after = WindowOf(dialog);
    // The field that caused the last warning received the focus and kept it, since the successful
    // check afterwards does not move it.
    EXPECT_TRUE(ControlOf(*after, 1003)->focused);
    DestroyWindow(dialog);
}

}  // namespace

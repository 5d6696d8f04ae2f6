// The configuration manager through its interfaces: section requests along namespaces
// and aliases, write-behind on the manager's clock, change notification on "CfgCh",
// settings persistence, the state machine and the failure mapping.
#include <filesystem>
#include <thread>

#include "config/xmldomnode.h"
#include "configuration/config2/cfgfilestore.h"
#include "configuration/config2/tests/testsection.h"
#include "platform/text.h"

namespace cfgtest {
namespace {

using platform::ComPtr;

// Drives the manager through its interfaces and checks what later reads return, what the file
// holds and which events or sink calls arrive. Most tests start with BuildTree, where "local"
// leads to HOST-local, whose parent array-array is also reached as "array" and holds the section's
// binding. Time is the fixture's clock, moved by Advance in ticks of 100 ns, while writing and
// notification run on the manager's own threads. Tests therefore wait for the file, an event or
// the sink, or shut down or release the manager, before they judge what has or has not happened.
TEST_F(ManagerTest, RequestCommitAndFillFallBackToTheParentNamespace) {
    BuildTree();
    // No data yet: a read gives a read-only object with defaults, Fill has nothing.
    EXPECT_EQ(Read(u"local"), u"default");
    TestSection* own = nullptr;
    ASSERT_EQ(TestSection::CreateObject(&own), S_OK);
    // Takes over the reference from CreateObject. The plain pointer own stays usable for the field
    // checks below as long as ownObj lives.
    ComPtr<IUnknown> ownObj = ComPtr<IUnknown>::Attach(static_cast<ICfgSubset*>(own));
    EXPECT_EQ(mgr->FillObject(B(u"local").get(), IID_ITestSection, FALSE, ownObj.get()),
              cfgerr::kNoData);

    // A commit through "local" lands in the parent's binding, seen through every name.
    ASSERT_EQ(Commit(u"local", u"one"), S_OK);
    EXPECT_EQ(Read(u"local"), u"one");
    EXPECT_EQ(Read(u"array"), u"one");
    EXPECT_EQ(Read(u"array-array"), u"one");
    ASSERT_EQ(mgr->FillObject(B(u"local").get(), IID_ITestSection, TRUE, ownObj.get()), S_OK);
    EXPECT_EQ(own->value, u"one");
    // FillObject was called with TRUE, as for an object meant for writing, so readOnly ends up 0.
    EXPECT_EQ(own->readOnly, 0u);
    EXPECT_EQ(own->created, 0u);

    // Reads share one cached object; writes get their own.
    ComPtr<IUnknown> r1, r2, w1, w2;
    ASSERT_EQ(mgr->RequestObject(B(u"local").get(), IID_ITestSection, FALSE, r1.put(), nullptr),
              S_OK);
    ASSERT_EQ(mgr->RequestObject(B(u"local").get(), IID_ITestSection, FALSE, r2.put(), nullptr),
              S_OK);
    ASSERT_EQ(mgr->RequestObject(B(u"local").get(), IID_ITestSection, TRUE, w1.put(), nullptr),
              S_OK);
    ASSERT_EQ(mgr->RequestObject(B(u"local").get(), IID_ITestSection, TRUE, w2.put(), nullptr),
              S_OK);
    EXPECT_EQ(r1.get(), r2.get());
    EXPECT_NE(w1.get(), w2.get());
    EXPECT_NE(w1.get(), r1.get());

    // A read-only object cannot be committed; an unchanged one changes nothing.
    EXPECT_EQ(mgr->CommitObject(B(u"local").get(), r1.get(), nullptr), cfgerr::kReadOnlyCommit);
    FILETIME first{}, again{};
    ASSERT_EQ(Commit(u"local", u"two", &first), S_OK);
    // Moves the clock by 1000 ticks, so a newly taken time would differ from the first. The equal
    // times below show that an unchanged commit hands back the time already stored.
    clock->Advance(1000);
    EXPECT_EQ(Commit(u"local", u"two", &again), cfgerr::kUnchanged);
    EXPECT_EQ(Config::FileTimeToTicks(again), Config::FileTimeToTicks(first));
}

TEST_F(ManagerTest, CommitReachesTheFileTenSecondsLaterOnTheCacheThread) {
    BuildTree();  // the settings fall due at t0 + 10 s
    clock->Advance(2 * 10'000'000ULL);
    ASSERT_EQ(Commit(u"local", u"behind"), S_OK);  // due at t0 + 12 s
    // t0 + 10 s: the settings are written (and read back), the commit is not yet due.
    clock->Advance(8 * 10'000'000ULL);
    // Waiting for the settings first gives the next check its meaning: once they are in the file,
    // the write at t0 + 10 s has run, and a missing "behind" is not just a slow thread.
    ASSERT_TRUE(WaitForFileText("cfgMgrSettings"));
    EXPECT_EQ(FileText().find("behind"), std::string::npos);
    // The settings are in the file by now and the count is still 0, so this event stands for data
    // items and not for the settings item.
    EXPECT_EQ(events.Count(Config::ev::kItemWritten), 0u);
    clock->Advance(2 * 10'000'000ULL);
    ASSERT_TRUE(WaitForFileText("v=\"behind\""));
}

TEST_F(ManagerTest, TwoCommitsWithinTheDelayWriteOnceTheLatestText) {
    BuildTree();
    ASSERT_EQ(Commit(u"local", u"first"), S_OK);
    // The second commit comes at t0 + 5 s, before the first falls due at t0 + 10 s. The later jump
    // of 20 s reaches t0 + 25 s, past the ten seconds of either commit, so a single write has to
    // serve both.
    clock->Advance(5 * 10'000'000ULL);
    ASSERT_EQ(Commit(u"local", u"second"), S_OK);
    clock->Advance(20 * 10'000'000ULL);
    ASSERT_TRUE(WaitForFileText("v=\"second\""));
    mgr.reset();  // the final write-behind of the release is a no-op for clean data
    // Counted after the release, so that a second write made while releasing would show here too.
    EXPECT_EQ(events.Count(Config::ev::kItemWritten), 1u);
    std::string text = FileText();
    EXPECT_NE(text.find("v=\"second\""), std::string::npos);
    EXPECT_EQ(text.find("v=\"first\""), std::string::npos);
}

TEST_F(ManagerTest, ShutdownWritesDirtyDataWhetherOrNotItWaits) {
    // Both passes use the same file. The second one starts a new manager on what the first one
    // saved, which is why BuildTree is called only in the first.
    for (BOOL wait : {TRUE, FALSE}) {
        SCOPED_TRACE(wait);
        if (!mgr) StartManager();
        if (wait) BuildTree();
        // The texts differ between the passes, and the search below includes the opening quote, so
        // "waited" left by the first pass cannot pass for "not-waited".
        ASSERT_EQ(Commit(u"local", wait ? u"waited" : u"not-waited"), S_OK);
        // 2 is neither TRUE nor FALSE, so a Shutdown that left the result unset would fail the
        // check for the waiting case.
        BOOL flushed = 2;
        ASSERT_EQ(mgr->Shutdown(wait, &flushed), S_OK);
        EXPECT_EQ(mgr->State(), 4);
        // Without waiting the write may still be running when Shutdown returns, so flushed is not
        // checked then. The file is read only after the manager is released.
        if (wait) {
            EXPECT_EQ(flushed, TRUE);
        }
        mgr.reset();  // joins whatever still runs
        std::string text = FileText();
        EXPECT_NE(text.find(wait ? "v=\"waited\"" : "v=\"not-waited\""), std::string::npos);
        EXPECT_NE(text.find("cfgMgrSettings"), std::string::npos);
    }
}

// A sink with only the one method after IUnknown.
class Sink : public platform::ComObject<Sink, ICfgChangeSink> {
public:
    // Runs on a thread of the manager, so calls is changed under mu. The name and the time are
    // converted to values of the sink's own, so a recorded call does not depend on the arguments
    // after the return.
    HRESULT OnCfgChange(BSTR ns, REFGUID subset, const FILETIME* time) override {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back({std::u16string(platform::BstrView(ns)), subset,
                         Config::FileTimeToTicks(*time), std::this_thread::get_id()});
        cv.notify_all();
        return S_OK;
    }
    struct Call {
        std::u16string ns;
        GUID subset;
        ULONGLONG time;
        std::thread::id thread;
    };
    // The condition is tested before the first wait, so calls that came in earlier are counted.
    // The 30 seconds are real time, not the manager's clock; on expiry the result is false.
    bool WaitCalls(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return calls.size() >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;
};

TEST_F(ManagerTest, ChangeSinkIsCalledOnCfgChWithNamespaceSubsetAndTime) {
    BuildTree();
    Sink* raw = nullptr;
    ASSERT_EQ(Sink::CreateObject(&raw), S_OK);
    ComPtr<Sink> sink = ComPtr<Sink>::Attach(raw);
    DWORD c1 = 0, c2 = 0;
    ASSERT_EQ(mgr->RegNotification(B(u"local").get(), IID_ITestSection,
                                   static_cast<ICfgChangeSink*>(sink.get()), &c1),
              S_OK);
    // The same sink for the same data item through another name: the same registration.
    ASSERT_EQ(mgr->RegNotification(B(u"array").get(), IID_ITestSection,
                                   static_cast<ICfgChangeSink*>(sink.get()), &c2),
              S_OK);
    EXPECT_EQ(c1, 1u);
    EXPECT_EQ(c2, 1u);

    FILETIME stamp{};
    ASSERT_EQ(Commit(u"array", u"notify", &stamp), S_OK);
    ASSERT_TRUE(sink->WaitCalls(1));
    {
        // The lock ends with this block. Held until Shutdown, it could block a call in OnCfgChange
        // on the very thread that Shutdown joins.
        std::lock_guard<std::mutex> g(sink->mu);
        // The commit named "array", yet the sink hears "local", the name of its first
        // registration. Registering again through "array" returned the same cookie and did not
        // change the name.
        EXPECT_EQ(sink->calls[0].ns, u"local");
        EXPECT_EQ(sink->calls[0].subset, IID_ITestSection);
        EXPECT_EQ(sink->calls[0].time, Config::FileTimeToTicks(stamp));
        EXPECT_NE(sink->calls[0].thread, std::this_thread::get_id());
    }
    // Unchanged data and copies notify nobody; after unregistering nothing arrives.
    EXPECT_EQ(Commit(u"array", u"notify"), cfgerr::kUnchanged);
    EXPECT_EQ(mgr->UnregNotification(c1), S_OK);
    // A cookie that is already gone is not an error but S_FALSE.
    EXPECT_EQ(mgr->UnregNotification(c1), S_FALSE);
    ASSERT_EQ(Commit(u"array", u"after"), S_OK);
    BOOL flushed = FALSE;
    ASSERT_EQ(mgr->Shutdown(TRUE, &flushed), S_OK);  // joins "CfgCh": nothing pending
    std::lock_guard<std::mutex> g(sink->mu);
    // Still the one call from "notify": neither the unchanged commit nor the one after
    // unregistering added another.
    EXPECT_EQ(sink->calls.size(), 1u);
}

// CopyObject takes the target's name before the source's, so here the data goes from "array" to
// "local".
TEST_F(ManagerTest, CopyObjectGivesTheTargetTheSourceDataWithoutNotifying) {
    BuildTree();
    ComPtr<ICfgNamespace> local;
    ASSERT_EQ(mgr->OpenNamespace(B(u"local").get(), local.put()), S_OK);
    // Gives HOST-local a binding of its own, so it no longer inherits the parent's. The commit
    // through "array" then leaves "local" without that data until the copy.
    ASSERT_EQ(local->BindSubset(&IID_ITestSection, 1), S_OK);
    ASSERT_EQ(Commit(u"array", u"defaults"), S_OK);
    Sink* raw = nullptr;
    ASSERT_EQ(Sink::CreateObject(&raw), S_OK);
    ComPtr<Sink> sink = ComPtr<Sink>::Attach(raw);
    DWORD cookie = 0;
    // Registered on the target of the copy, the place where a notification would show if copying
    // sent one.
    ASSERT_EQ(mgr->RegNotification(B(u"local").get(), IID_ITestSection,
                                   static_cast<ICfgChangeSink*>(sink.get()), &cookie),
              S_OK);

    // A target with its own binding gets the data, also when it already holds it.
    ASSERT_EQ(mgr->CopyObject(IID_ITestSection, B(u"local").get(), B(u"array").get()), S_OK);
    EXPECT_EQ(Read(u"local"), u"defaults");
    EXPECT_EQ(mgr->CopyObject(IID_ITestSection, B(u"local").get(), B(u"array").get()), S_OK);
    // A target that inherits the source's own binding copies nothing.
    EXPECT_EQ(mgr->CopyObject(IID_ITestSection, B(u"array").get(), B(u"array-array").get()),
              S_FALSE);
    EXPECT_EQ(mgr->CopyObject(IID_ITestSection, B(u"local").get(), B(u"nowhere").get()),
              cfgerr::kNamespaceNotFound);

    BOOL flushed = FALSE;
    ASSERT_EQ(mgr->Shutdown(TRUE, &flushed), S_OK);
    std::string text = FileText();
    size_t first = text.find("v=\"defaults\"");
    ASSERT_NE(first, std::string::npos);
    // Searching again from one character past the first hit finds a second occurrence, so the
    // source and the target each have their own item in the file.
    EXPECT_NE(text.find("v=\"defaults\"", first + 1), std::string::npos);  // both items
    std::lock_guard<std::mutex> g(sink->mu);
    // Conclusive only after Shutdown, which has joined the notification thread; before that a late
    // call could still be on its way.
    EXPECT_TRUE(sink->calls.empty());
}

// "Site" and "site" are two namespaces with a binding each. A comparison of names that ignored
// case would take the copy for one onto itself, return S_FALSE and leave "lower" in place.
TEST_F(ManagerTest, CopyObjectBetweenNamesThatDifferOnlyInCaseCopies) {
    BuildTree();
    ComPtr<ICfgNamespace> upper, lower;
    ASSERT_EQ(mgr->CreateNamespace(B(u"Site").get(), B(u"").get(), upper.put()), S_OK);
    ASSERT_EQ(mgr->CreateNamespace(B(u"site").get(), B(u"").get(), lower.put()), S_OK);
    ASSERT_EQ(upper->BindSubset(&IID_ITestSection, 1), S_OK);
    ASSERT_EQ(lower->BindSubset(&IID_ITestSection, 1), S_OK);
    ASSERT_EQ(Commit(u"Site", u"upper"), S_OK);
    ASSERT_EQ(Commit(u"site", u"lower"), S_OK);
    EXPECT_EQ(mgr->CopyObject(IID_ITestSection, B(u"site").get(), B(u"Site").get()), S_OK);
    EXPECT_EQ(Read(u"site"), u"upper");
}

// A section that also takes its data as a DOM node, and tells which way it was loaded.
inline constexpr CLSID CLSID_NodeSection =
    platform::MakeGuid("3e8d6c1a-5b2f-4a7e-9d0c-6f1b2a3c4d73");

class NodeSection : public platform::ComObject<NodeSection, ITestSection, ICfgSubsetNode> {
public:
    std::u16string value = u"default";
    std::u16string loadedFrom = u"nothing";
    DWORD readOnly = 0;

    // ICfgSubset is a base of this class but is not named in the ComObject list above, so a query
    // for it is answered here.
    bool QueryExtra(REFIID riid, void** ppv) {
        if (riid != IID_ICfgSubset) return false;
        *ppv = static_cast<ICfgSubset*>(this);
        return true;
    }
    HRESULT GetValue(std::u16string* v) override {
        *v = value;
        return S_OK;
    }
    HRESULT SetValue(const std::u16string& v) override {
        value = v;
        return S_OK;
    }
    HRESULT SetFlags(DWORD r, DWORD) override {
        readOnly = r;
        return S_OK;
    }
    // Has to be the id under which the test defines and binds this class, since the section names
    // its own subset.
    HRESULT GetSubsetId(GUID* id) override {
        *id = IID_IOtherSection;
        return S_OK;
    }
    HRESULT GetReadOnly(DWORD* v) override {
        *v = readOnly;
        return S_OK;
    }
    HRESULT GetCreated(DWORD* v) override {
        *v = 0;
        return S_OK;
    }
    // Text that does not parse returns E_FAIL before any field is changed.
    HRESULT LoadXml(BSTR xml) override {
        auto e = Config::xml::ParseText(platform::BstrView(xml));
        if (!e) return E_FAIL;
        // Reset first, so that an element without a Value child gives the default and not what the
        // object held before.
        value = u"default";
        for (auto& c : e->children)
            if (auto* a = c.Attribute(u"v"); a && c.name == u"Value") value = *a;
        loadedFrom = u"text";
        return S_OK;
    }
    HRESULT SaveXml(BSTR* xml) override {
        // The value is escaped because it stands inside a quoted attribute; a raw quote or
        // ampersand would break the text for the parser.
        std::u16string t =
            u"<subset><Value v=\"" + Config::xml::EscapeAttribute(value) + u"\"/></subset>";
        *xml = SysAllocString(t.c_str());
        return S_OK;
    }
    // Reads the same shape as LoadXml, a Value child with a v attribute, but from the parsed
    // element. Only loadedFrom tells the two ways apart afterwards.
    HRESULT LoadFromNode(IXMLDOMNode* node) override {
        if (!node) return E_POINTER;
        value = u"default";
        for (auto c = node->node.firstChild(); c; c = c.nextSibling()) {
            if (c.nodeName() != u"Value") continue;
            for (const auto& a : c.attributes())
                if (a.nodeName() == u"v") value = a.nodeValue().value_or(u"");
        }
        loadedFrom = u"node";
        return S_OK;
    }
    // The commit in the test below succeeds although this is not implemented, so a section of this
    // kind is saved through the text from SaveXml.
    HRESULT SaveToNode(IXMLDOMNode*) override { return E_NOTIMPL; }
};

TEST_F(ManagerTest, SectionsThatTakeANodeAreLoadedFromTheParsedElement) {
    platform::ClassFactory<NodeSection>* f = nullptr;
    ASSERT_EQ(platform::ClassFactory<NodeSection>::CreateObject(&f), S_OK);
    DWORD reg = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_NodeSection, static_cast<IClassFactory*>(f),
                                    CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &reg),
              S_OK);
    // The registration holds its own reference to the factory, so the test can give up its one
    // here; CoRevokeClassObject ends the registration.
    f->Release();
    BuildTree();
    platform::Bstr name(u"NodeSection");
    SubsetDefT def{name.get(), IID_IOtherSection, CLSID_NodeSection};
    ASSERT_EQ(mgr->SetSubsetDef(&def), S_OK);
    ComPtr<ICfgNamespace> array;
    ASSERT_EQ(mgr->OpenNamespace(B(u"array").get(), array.put()), S_OK);
    ASSERT_EQ(array->BindSubset(&IID_IOtherSection, 1), S_OK);
    array.reset();

    auto request = [&](BOOL forWrite) {
        ComPtr<IUnknown> obj;
        EXPECT_EQ(
            mgr->RequestObject(B(u"local").get(), IID_IOtherSection, forWrite, obj.put(), nullptr),
            S_OK);
        return obj;
    };
    // The returned pointer holds no reference, because s releases its own on return. It is valid
    // only while the caller keeps obj alive.
    auto section = [](const ComPtr<IUnknown>& obj) {
        ComPtr<ITestSection> s;
        EXPECT_EQ(obj.As(&s), S_OK);
        return static_cast<NodeSection*>(s.get());
    };
    ComPtr<IUnknown> writer = request(TRUE);
    section(writer)->SetValue(u"committed");
    ASSERT_EQ(mgr->CommitObject(B(u"local").get(), writer.get(), nullptr), S_OK);
    // The committed element serves the cached read-only object; a writer of cached data
    // gets the text.
    ComPtr<IUnknown> reader = request(FALSE);
    EXPECT_EQ(section(reader)->loadedFrom, u"node");
    EXPECT_EQ(section(reader)->value, u"committed");
    ComPtr<IUnknown> again = request(TRUE);
    EXPECT_EQ(section(again)->loadedFrom, u"text");
    EXPECT_EQ(section(again)->value, u"committed");
    reader.reset();
    again.reset();
    writer.reset();

    // Read back from the file: both the cached object and the first writer take the node.
    mgr.reset();
    // Releasing the old manager wrote the dirty data. The new one has nothing in memory and takes
    // the definition, the binding and the section from the file, so BuildTree is not repeated.
    StartManager();
    ComPtr<IUnknown> fromFile = request(TRUE);
    EXPECT_EQ(section(fromFile)->loadedFrom, u"node");
    EXPECT_EQ(section(fromFile)->value, u"committed");
    ComPtr<IUnknown> cached = request(FALSE);
    EXPECT_EQ(section(cached)->loadedFrom, u"node");
    fromFile.reset();
    cached.reset();
    // The manager goes before the class is revoked, so the class stays registered for as long as
    // the manager could create objects of it.
    mgr.reset();
    CoRevokeClassObject(reg);
}

TEST_F(ManagerTest, AliasesResolvePerSystem) {
    BuildTree();
    ComPtr<ICfgNamespace> other;
    ASSERT_EQ(mgr->CreateNamespace(B(u"OTHER-local").get(), B(u"array").get(), other.put()), S_OK);
    ASSERT_EQ(other->BindSubset(&IID_ITestSection, 1), S_OK);
    // A global alias "local" exists too; this system's local alias hides it.
    EXPECT_EQ(mgr->CreateAlias(B(u"OTHER-local").get(), B(u"local").get(), 0), S_OK);
    // Making the same alias for the same namespace again changes nothing and returns S_FALSE.
    EXPECT_EQ(mgr->CreateAlias(B(u"OTHER-local").get(), B(u"local").get(), 0), S_FALSE);
    ComPtr<ICfgNamespace> ns;
    ASSERT_EQ(mgr->OpenNamespace(B(u"local").get(), ns.put()), S_OK);
    platform::Bstr name;
    ASSERT_EQ(ns->GetName(name.put()), S_OK);
    // The global alias made above leads to OTHER-local, so this name shows that the local alias
    // was preferred.
    EXPECT_EQ(name.str(), u"HOST-local");
    // An alias hides a namespace of the same name; names are exact.
    EXPECT_EQ(mgr->OpenNamespace(B(u"Local").get(), ns.put()), cfgerr::kNamespaceNotFound);
}

TEST_F(ManagerTest, AnotherSystemsLocalAliasIsNotResolvedHere) {
    // A settings item written elsewhere: "local" is a local alias of system "SYS-B".
    std::u16string settings =
        u"<cfgMgrSettings schemaversion=\"1.0\">"
        u"<namespace name=\"B-local\" parent=\"\" id=\"{11111111-2222-3333-4444-555555555555}\"/>"
        u"<alias name=\"local\" namespace=\"B-local\" uniqueSystemId=\"SYS-B\"/>"
        u"<alias name=\"shared\" namespace=\"B-local\" uniqueSystemId=\"\"/>"
        u"</cfgMgrSettings>";
    // The manager is released before the store opens the same file, because its release still
    // writes whatever is dirty.
    mgr.reset();
    {
        Config::CCfgFileStore store(clock);
        platform::Bstr p(PlatformPath());
        VARIANT v = PathVariant(p);
        ASSERT_EQ(store.Open(&v), S_OK);
        FILETIME ft = Config::TicksToFileTime(kStart + 1);
        ASSERT_EQ(store.WriteItem(&CFG_SETTINGS_ITEM_ID, &ft, settings), S_OK);
        ASSERT_EQ(store.Close(), S_OK);
    }
    StartManager();
    ComPtr<ICfgNamespace> ns;
    // Both aliases name B-local and differ only in uniqueSystemId. The one tied to "SYS-B" is not
    // found here, while the empty id makes "shared" global and it resolves.
    EXPECT_EQ(mgr->OpenNamespace(B(u"local").get(), ns.put()), cfgerr::kNamespaceNotFound);
    EXPECT_EQ(mgr->OpenNamespace(B(u"shared").get(), ns.put()), S_OK);
}

TEST_F(ManagerTest, ParentCyclesFailWithTheManagersOwnError) {
    ComPtr<ICfgNamespace> a, b;
    ASSERT_EQ(mgr->CreateNamespace(B(u"A").get(), B(u"").get(), a.put()), S_OK);
    ASSERT_EQ(mgr->CreateNamespace(B(u"B").get(), B(u"A").get(), b.put()), S_OK);
    ASSERT_EQ(mgr->CreateAlias(B(u"B").get(), B(u"b-alias").get(), 0), S_OK);
    // Closing the circle is accepted; it is noticed only when a request walks up the parents. No
    // namespace here binds the section, so no binding ends the walk early.
    ASSERT_EQ(a->SetParent(B(u"b-alias").get()), S_OK);  // A -> alias of B -> A
    platform::Bstr name(u"TestSection");
    SubsetDefT def{name.get(), IID_ITestSection, CLSID_TestSection};
    ASSERT_EQ(mgr->SetSubsetDef(&def), S_OK);
    ComPtr<IUnknown> obj;
    EXPECT_EQ(mgr->RequestObject(B(u"A").get(), IID_ITestSection, FALSE, obj.put(), nullptr),
              cfgerr::kNamespaceCycle);
    DWORD cookie = 0;
    Sink* raw = nullptr;
    ASSERT_EQ(Sink::CreateObject(&raw), S_OK);
    ComPtr<Sink> sink = ComPtr<Sink>::Attach(raw);
    // Registering a sink looks for the binding along the same parents, so it meets the same cycle.
    EXPECT_EQ(mgr->RegNotification(B(u"B").get(), IID_ITestSection,
                                   static_cast<ICfgChangeSink*>(sink.get()), &cookie),
              cfgerr::kNamespaceCycle);
}

TEST_F(ManagerTest, ResolutionFailuresAndStateCodesReachTheCaller) {
    BuildTree();
    ComPtr<IUnknown> obj;
    struct Case {
        const char16_t* ns;
        IID subset;
        HRESULT expected;
    } cases[] = {
        {u"nowhere", IID_ITestSection, cfgerr::kNamespaceNotFound},
        {u"local", IID_IOtherSection, cfgerr::kNoSubsetDef},
    };
    for (auto& c : cases)
        EXPECT_EQ(mgr->RequestObject(B(c.ns).get(), c.subset, FALSE, obj.put(), nullptr),
                  c.expected)
            << platform::ToUtf8(c.ns);
    platform::Bstr name(u"Other");
    SubsetDefT def{name.get(), IID_IOtherSection, CLSID_TestSection};
    // With a definition in place, the same request gets one step further and fails for want of a
    // binding instead of a definition.
    ASSERT_EQ(mgr->SetSubsetDef(&def), S_OK);
    EXPECT_EQ(mgr->RequestObject(B(u"local").get(), IID_IOtherSection, FALSE, obj.put(), nullptr),
              cfgerr::kNoBinding);
    // A null pointer shows as the method's default code.
    EXPECT_EQ(mgr->RequestObject(nullptr, IID_ITestSection, FALSE, obj.put(), nullptr),
              cfgerr::kRequestObject);
    // A definition without a name fails with the default code of SetSubsetDef, as the null
    // namespace does for RequestObject.
    SubsetDefT noName{nullptr, IID_IOtherSection, CLSID_TestSection};
    EXPECT_EQ(mgr->SetSubsetDef(&noName), cfgerr::kSetSubsetDef);
    // Equal names copy nothing; names differing in case are two names, so the copy is
    // tried (and finds no data).
    EXPECT_EQ(mgr->CopyObject(IID_ITestSection, B(u"local").get(), B(u"local").get()), S_FALSE);
    EXPECT_EQ(mgr->CopyObject(IID_ITestSection, B(u"LOCAL").get(), B(u"local").get()),
              cfgerr::kNoData);

    BOOL flushed = FALSE;
    ASSERT_EQ(mgr->Shutdown(TRUE, &flushed), S_OK);
    EXPECT_EQ(mgr->RequestObject(B(u"local").get(), IID_ITestSection, FALSE, obj.put(), nullptr),
              cfgerr::kShutDown);
    // A second Shutdown is harmless and succeeds again, while requests are refused with kShutDown.
    EXPECT_EQ(mgr->Shutdown(TRUE, &flushed), S_OK);
    Config::CfgMgr2* fresh = nullptr;
    ASSERT_EQ(Config::CfgMgr2::CreateObject(&fresh, clock), S_OK);
    ComPtr<Config::CfgMgr2> idle = ComPtr<Config::CfgMgr2>::Attach(fresh);
    EXPECT_EQ(idle->RequestObject(B(u"local").get(), IID_ITestSection, FALSE, obj.put(), nullptr),
              cfgerr::kNotInitialized);
    // Unlike RequestObject, this needs no initialized manager: an unknown cookie gives S_FALSE in
    // either state.
    EXPECT_EQ(idle->UnregNotification(7), S_FALSE);
}

TEST_F(ManagerTest, SettingsAreSavedOnceTenSecondsAfterTheLastChangeAndLoadBack) {
    BuildTree();
    ASSERT_EQ(Commit(u"local", u"kept"), S_OK);
    // Exactly the delay, with no time passed since the tree was built and the commit made, so the
    // settings and the section are both due now.
    clock->Advance(10 * 10'000'000ULL);
    // The settings and the section are separate items in the file, so the test waits for each.
    ASSERT_TRUE(WaitForFileText("v=\"kept\""));
    ASSERT_TRUE(WaitForFileText("cfgMgrSettings"));
    std::string text = FileText();
    EXPECT_NE(text.find("<cfgMgrSettings schemaversion=\"1.0\"><namespace name=\"array-array\" "
                        "parent=\"\" id=\"{"),
              std::string::npos)
        << text;
    // An empty uniqueSystemId marks a global alias, the form that resolves on any system when the
    // file is read back.
    EXPECT_NE(text.find("<alias name=\"array\" namespace=\"array-array\" uniqueSystemId=\"\"/>"),
              std::string::npos);
    EXPECT_NE(text.find("Persistent=\"yes\""), std::string::npos);
    mgr.reset();
    StartManager();
    // BuildTree was not called for this manager, so the aliases, the parent, the binding and the
    // data behind this read come from the file.
    EXPECT_EQ(Read(u"local"), u"kept");
    SubsetDefT* defs = nullptr;
    DWORD count = 0;
    ASSERT_EQ(mgr->GetSubsetDefs(&defs, &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::u16string(defs[0].bsName), u"TestSection");
    // The caller owns what GetSubsetDefs returns: each name is freed as a BSTR, then the array
    // with CoTaskMemFree.
    SysFreeString(defs[0].bsName);
    CoTaskMemFree(defs);
}

TEST_F(ManagerTest, BindingsAndParentsChangedThroughANamespaceAreSaved) {
    BuildTree();
    clock->Advance(10 * 10'000'000ULL);
    ASSERT_TRUE(WaitForFileText("cfgMgrSettings"));
    // The id must be absent at this point, otherwise the wait after the binding would succeed on
    // old text.
    ASSERT_EQ(FileText().find("6C4D2E1F-2A5B-4D7C-8E9F-1A2B3C4D5E62"), std::string::npos);
    ComPtr<ICfgNamespace> local;
    ASSERT_EQ(mgr->OpenNamespace(B(u"HOST-local").get(), local.put()), S_OK);
    // A binding: saved ten seconds later like any other settings change.
    ASSERT_EQ(local->BindSubset(&IID_IOtherSection, 1), S_OK);
    clock->Advance(10 * 10'000'000ULL);
    ASSERT_TRUE(WaitForFileText("6C4D2E1F-2A5B-4D7C-8E9F-1A2B3C4D5E62"));
    // A parent and a removed binding: saved at shutdown at the latest.
    ASSERT_EQ(local->SetParent(B(u"").get()), S_OK);
    ASSERT_EQ(local->UnbindSubset(&IID_IOtherSection), S_OK);
    local.reset();
    BOOL flushed = FALSE;
    ASSERT_EQ(mgr->Shutdown(TRUE, &flushed), S_OK);
    std::string text = FileText();
    EXPECT_EQ(text.find("6C4D2E1F-2A5B-4D7C-8E9F-1A2B3C4D5E62"), std::string::npos) << text;
    // The parent was array-array before; the empty attribute shows that SetParent reached the file
    // together with the removed binding.
    EXPECT_NE(text.find("<namespace name=\"HOST-local\" parent=\"\""), std::string::npos) << text;
}

TEST_F(ManagerTest, ACommitWhoseTextDoesNotParseIsRefusedAndTheDataKept) {
    BuildTree();
    ASSERT_EQ(Commit(u"local", u"good"), S_OK);
    // XML 1.0 does not allow the character U+0001. The commit is refused before the stored data is
    // replaced, so "good" is still what is read and written.
    EXPECT_EQ(Commit(u"local", std::u16string(u"bad\x01text")), E_INVALIDARG);
    EXPECT_EQ(Read(u"local"), u"good");
    BOOL flushed = FALSE;
    ASSERT_EQ(mgr->Shutdown(TRUE, &flushed), S_OK);
    EXPECT_EQ(flushed, TRUE);
    EXPECT_NE(FileText().find("v=\"good\""), std::string::npos);
}

TEST_F(ManagerTest, NamesTheFileCannotHoldAreRefusedWhenMade) {
    BuildTree();
    ComPtr<ICfgNamespace> ns;
    // Control characters such as U+0002 cannot appear in XML 1.0 even when escaped. Names are
    // refused when given because all of them go into one settings element, which a single bad name
    // would make unreadable.
    EXPECT_EQ(mgr->CreateNamespace(B(u"bad\x02").get(), B(u"").get(), ns.put()), E_INVALIDARG);
    EXPECT_EQ(mgr->CreateAlias(B(u"array-array").get(), B(u"al\x01ias").get(), 0), E_INVALIDARG);
    platform::Bstr bad(u"Sub\x1Fset");
    SubsetDefT def{bad.get(), IID_IOtherSection, CLSID_TestSection};
    EXPECT_EQ(mgr->SetSubsetDef(&def), E_INVALIDARG);
    ComPtr<ICfgNamespace> local;
    ASSERT_EQ(mgr->OpenNamespace(B(u"HOST-local").get(), local.put()), S_OK);
    EXPECT_EQ(local->SetParent(B(u"pa\x03rent").get()), E_INVALIDARG);
    local.reset();
    // Everything else still reaches the file.
    ASSERT_EQ(mgr->CreateNamespace(B(u"Later").get(), B(u"").get(), ns.put()), S_OK);
    ns.reset();
    BOOL flushed = FALSE;
    ASSERT_EQ(mgr->Shutdown(TRUE, &flushed), S_OK);
    EXPECT_EQ(flushed, TRUE);
    std::string text = FileText();
    EXPECT_NE(text.find("name=\"Later\""), std::string::npos) << text;
    // The refused SetParent left the old parent in place.
    EXPECT_NE(text.find("name=\"HOST-local\" parent=\"array-array\""), std::string::npos) << text;
}

TEST_F(ManagerTest, AFailedSettingsSaveIsRetriedAndAFinalOneIsReported) {
    BuildTree();
    // The file's place taken by a folder: no save can replace it.
    std::filesystem::remove(path);
    // The folder gets an entry of its own, so it is not empty and cannot be replaced or removed as
    // an empty one could.
    std::filesystem::create_directories(path + "/blocker");
    clock->Advance(10 * 10'000'000ULL);
    // The failure must have happened before the folder is taken away; otherwise the first attempt
    // could find the place free and no retry would be tested.
    ASSERT_TRUE(events.WaitFor(Config::ev::kSettingsSaveFailed));
    // Ten seconds later the settings are written once the file can take them.
    std::filesystem::remove_all(path);
    // Nothing was changed in between, so the text can reach the file only because the failed save
    // stayed pending for another ten seconds.
    clock->Advance(10 * 10'000'000ULL);
    EXPECT_TRUE(WaitForFileText("cfgMgrSettings"));

    // A save that fails at shutdown is reported, not taken for a flush.
    ComPtr<ICfgNamespace> ns;
    ASSERT_EQ(mgr->CreateNamespace(B(u"Unsaved").get(), B(u"").get(), ns.put()), S_OK);
    ns.reset();
    std::filesystem::remove(path);
    std::filesystem::create_directories(path + "/blocker");
    // Starts as TRUE, so the FALSE checked below must have been set by the failing Shutdown.
    BOOL flushed = TRUE;
    EXPECT_TRUE(FAILED(mgr->Shutdown(TRUE, &flushed)));
    EXPECT_EQ(flushed, FALSE);
    // The manager ends in the same state as after a successful Shutdown, although the save failed.
    EXPECT_EQ(mgr->State(), 4);
}

TEST_F(ManagerTest, NonPersistentDataStaysInMemory) {
    BuildTree(/*persistent=*/false);
    ASSERT_EQ(Commit(u"local", u"volatile"), S_OK);
    EXPECT_EQ(Read(u"local"), u"volatile");
    // The release writes dirty data that is persistent, so text missing after it was left out on
    // purpose and was not merely late.
    mgr.reset();
    EXPECT_EQ(FileText().find("volatile"), std::string::npos);
}

// Creates its own manager instead of using the fixture, because Initialize itself is expected to
// fail here.
TEST(ManagerFile, AnUnreadableConfigurationFileIsRefusedAndKept) {
    SectionClassRegistration registration;
    const std::string garbage = "this is not a configuration file <<<";
    // The path given here is the host's form of C:\conf\bad.conf, the name passed to Initialize
    // below.
    std::string host = platform::testing::WriteFile("c/conf/bad.conf", garbage);
    Config::CfgMgr2* raw = nullptr;
    ASSERT_EQ(Config::CfgMgr2::CreateObject(&raw), S_OK);
    ComPtr<Config::CfgMgr2> mgr = ComPtr<Config::CfgMgr2>::Attach(raw);
    platform::Bstr p(u"C:\\conf\\bad.conf");
    VARIANT v = PathVariant(p);
    EXPECT_EQ(mgr->Initialize(&v), cfgerr::kBadConfigFile);
    EXPECT_EQ(mgr->State(), 2);
    mgr.reset();
    // Compared after the release, so neither the refused start nor the final write-behind may have
    // touched the file.
    EXPECT_EQ(platform::testing::ReadFile(host), garbage);
}

TEST_F(ManagerTest, AFailedSettingsLoadKeepsThePreviousModel) {
    BuildTree();
    // Valid namespaces, then a subset definition whose class id is no GUID.
    std::u16string broken =
        u"<cfgMgrSettings schemaversion=\"1.0\">"
        u"<namespace name=\"X\" parent=\"\" id=\"{11111111-2222-3333-4444-555555555555}\"/>"
        u"<subset id=\"{5A3C1D2E-0B4F-4E6A-9C7D-2F1E0A9B8C71}\" coclassid=\"nope\" name=\"T\"/>"
        u"</cfgMgrSettings>";
    mgr.reset();
    {
        Config::CCfgFileStore store(clock);
        platform::Bstr p(PlatformPath());
        VARIANT v = PathVariant(p);
        ASSERT_EQ(store.Open(&v), S_OK);
        // 99'000'000'000 ticks are 9900 seconds after the start time, which makes this item later
        // than the settings saved from BuildTree.
        FILETIME ft = Config::TicksToFileTime(kStart + 99'000'000'000ULL);
        ASSERT_EQ(store.WriteItem(&CFG_SETTINGS_ITEM_ID, &ft, broken), S_OK);
        ASSERT_EQ(store.Close(), S_OK);
    }
    // Starting on a new file already reports a failed load, so the test compares with the count
    // taken just before the second start.
    const size_t failedBefore = events.Count(Config::ev::kSettingsLoadFailed);
    StartManager();
    EXPECT_EQ(events.Count(Config::ev::kSettingsLoadFailed), failedBefore + 1);
    ComPtr<ICfgNamespace> ns;
    // ReadSettingsElement had already collected X when the class id "nope" made it throw. It
    // returns its result only when complete, so the valid part is dropped as well.
    EXPECT_EQ(mgr->OpenNamespace(B(u"X").get(), ns.put()), cfgerr::kNamespaceNotFound);
}

}  // namespace
}  // namespace cfgtest

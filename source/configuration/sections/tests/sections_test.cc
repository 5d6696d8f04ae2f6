// The typed methods of the section objects, created by CLSID: their refusals, list
// semantics and the XML their state saves to.
#include <atomic>
#include <cstring>
#include <thread>

#include "cfgfields.h"
#include "platform/dispatch.h"
#include "platform/registry.h"
#include "platform/smtpbindings.h"
#include "platform/wintime.h"
#include "section_fixture.h"
#include "sections/asrulescfg.h"
#include "sections/noticecfg.h"
#include "sections/spamcfg.h"
#include "sections/tracecfg.h"
#include "sections/updstatcfg.h"

namespace sectiontest {
namespace {

// Exercises section objects directly, with no configuration manager running: a test creates one by
// class id, drives its setters and getters, and compares result codes, values read back and the
// text from SaveXml. LoadXml brings in states the setters do not produce, such as two records for
// one category. Several refusal tests store a good value first and check that it survives the
// refused call. Strings and arrays returned by getters belong to the test, which frees them. The
// filtering tests also depend on the platform's list of SMTP bindings.
class Sections : public SectionTest {
protected:
    void SetUp() override {
        SectionTest::SetUp();
        RegisterAll({"UpdStatCfg", "ASRulesCfg", "NoticeCfg", "SpamLogCfg", "SpamNetCfg",
                     "TraceCfg", "SpamBaseCfg"});
    }
};

// ---- Registration and the common interfaces ---------------------------------------

TEST_F(Sections, RegistrationNamesEveryClassAndItsProgIds) {
    struct {
        const char16_t* name;
        CLSID clsid;
        IID subset;
    } table[] = {{u"UpdStatCfg", CLSID_UpdStatCfg, IID_IUpdStatCfg},
                 {u"ASRulesCfg", CLSID_ASRulesCfg, IID_IASRulesCfg},
                 {u"NoticeCfg", CLSID_NoticeCfg, IID_INoticeCfg},
                 {u"SpamLogCfg", CLSID_SpamLogCfg, IID_ISpamLogCfg},
                 {u"SpamNetCfg", CLSID_SpamNetCfg, IID_ISpamNetCfg},
                 {u"TraceCfg", CLSID_TraceCfg, IID_ITraceCfg},
                 {u"SpamBaseCfg", CLSID_SpamBaseCfg, IID_ISpamBaseCfg}};
    for (const auto& row : table) {
        std::u16string name = row.name;
        std::u16string clsidKey = u"CLSID\\" + platform::GuidToBracedUpper(row.clsid);
        // The expected texts are built from the row's name: ASRulesCfg gives "ASRulesCfg Class"
        // here and "ASRulesCfg.ASRulesCfg.1" as its ProgID.
        EXPECT_EQ(platform::reg::GetString(HKEY_CLASSES_ROOT, clsidKey, u""), name + u" Class");
        EXPECT_EQ(platform::reg::GetString(HKEY_CLASSES_ROOT, clsidKey + u"\\InprocServer32",
                                           u"ThreadingModel"),
                  u"Free");
        EXPECT_EQ(platform::reg::GetString(HKEY_CLASSES_ROOT, clsidKey + u"\\ProgID", u""),
                  name + u"." + name + u".1");
        CLSID byProgId{};
        // The ProgID without the version suffix must lead to the same class.
        ASSERT_EQ(CLSIDFromProgID((name + u"." + name).c_str(), &byProgId), S_OK) << Utf8(name);
        EXPECT_EQ(byProgId, row.clsid);

        auto unk = Create<IUnknown>(row.clsid);
        ASSERT_TRUE(unk);
        ComPtr<ICfgSubset> subset;
        ComPtr<ICfgSubsetNode> node;
        ComPtr<IDispatch> disp;
        ASSERT_EQ(unk.As(&subset), S_OK);
        EXPECT_EQ(unk.As(&node), S_OK);
        EXPECT_EQ(unk.As(&disp), S_OK);
        GUID id{};
        ASSERT_EQ(subset->GetSubsetId(&id), S_OK);
        EXPECT_EQ(id, row.subset);
        void* typed = nullptr;
        // The interface is known just as a run-time id here, so the pointer is untyped. A
        // successful QueryInterface adds a reference, which the Release below gives back.
        ASSERT_EQ(unk->QueryInterface(row.subset, &typed), S_OK);
        static_cast<IUnknown*>(typed)->Release();
    }
}

TEST_F(Sections, DispatchReachesTheTypedMethods) {
    auto s = Create<ISpamNetCfg>(CLSID_SpamNetCfg);
    ASSERT_EQ(s->setASPort(2525), S_OK);
    ComPtr<IDispatch> d;
    ASSERT_EQ(s.As(&d), S_OK);
    // GetIDsOfNames takes non-const names, hence the cast on a literal.
    LPOLESTR name = const_cast<LPOLESTR>(u"getASPort");
    DISPID id = 0;
    ASSERT_EQ(d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    // Pins the dispatch id, since callers that bind late may keep the number. A change to the
    // interface that shifts it fails here.
    EXPECT_EQ(id, 7);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    // No argument is passed for the getter's output pointer; the value comes back through the
    // result variant as an unsigned 32-bit integer.
    ASSERT_EQ(d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_UI4);
    EXPECT_EQ(result.ulVal, 2525u);
}

// ---- Update statistics -------------------------------------------------------------

TEST_F(Sections, RegionListReplacesKeepsOrderAndRefusesANullArray) {
    auto s = Create<IUpdStatCfg>(CLSID_UpdStatCfg);
    Bstr a(u"b-region"), b(u"a-region");
    // A null entry inside the array is allowed, while a null array with a count above zero is not.
    BSTR two[] = {a.get(), nullptr};
    ASSERT_EQ(s->setRegions(2, two), S_OK);
    EXPECT_EQ(s->setRegions(2, nullptr), E_POINTER);
    UINT n = 0;
    BSTR* got = nullptr;
    ASSERT_EQ(s->getRegions(&n, &got), S_OK);
    ASSERT_EQ(n, 2u);  // the refused call kept the list
    EXPECT_EQ(Utf8(got[0]), "b-region");
    EXPECT_EQ(SysStringLen(got[1]), 0u);  // a null name is the empty name
    for (UINT i = 0; i < n; ++i) SysFreeString(got[i]);
    CoTaskMemFree(got);

    BSTR one[] = {b.get()};
    ASSERT_EQ(s->setRegions(1, one), S_OK);
    EXPECT_TRUE(ChildrenInOrder(SaveXml(s), {"RegionList", "item", "bs"}));
    // The second call replaced the list instead of adding to it, so the earlier name is gone from
    // the XML.
    EXPECT_EQ(SaveXml(s).find("b-region"), std::string::npos);

    // With a count of zero the array pointer is not needed, and the call empties the list.
    ASSERT_EQ(s->setRegions(0, nullptr), S_OK);
    ASSERT_EQ(s->getRegions(&n, &got), S_OK);
    EXPECT_EQ(n, 0u);
    CoTaskMemFree(got);
    EXPECT_EQ(s->getRegions(nullptr, &got), E_POINTER);
    EXPECT_EQ(s->getRegions(&n, nullptr), E_POINTER);
}

TEST_F(Sections, DatabaseTimeSavesInTheSectionTimeFormat) {
    auto s = Create<IUpdStatCfg>(CLSID_UpdStatCfg);
    // The third field is the day of the week, which SystemTimeToFileTime ignores. The 14 is the
    // day and the 10 the hour, giving "14/12/2026 10:00:00" below.
    SYSTEMTIME st{2026, 12, 0, 14, 10, 0, 0, 0};
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    ASSERT_EQ(s->setDatabaseTime(ft), S_OK);
    std::string xml = SaveXml(s);
    EXPECT_NE(xml.find("<ftDatabaseTime>14/12/2026 10:00:00:000:0000</ftDatabaseTime>"),
              std::string::npos)
        << xml;
    // The other time was never set. A FILETIME of zero stands for the start of 1601, so that date
    // is what gets saved.
    EXPECT_NE(xml.find("<ftAsDatabaseTime>01/01/1601 00:00:00:000:0000</ftAsDatabaseTime>"),
              std::string::npos);
    EXPECT_EQ(s->getDatabaseTime(nullptr), E_POINTER);
    // The count is unsigned, so a negative text is refused instead of wrapping to a large number.
    EXPECT_EQ(LoadXml(s, u"<subset><dwVirusCount>-1</dwVirusCount></subset>"), DISP_E_OVERFLOW);
}

// ---- Anti-spam rules ---------------------------------------------------------------

ASActionT Action(ASActionTypeT type, DWORD save, BSTR mark) {
    // The mark text is borrowed from the caller, who must keep it alive for the call. Both mark
    // switches are on, unlike in the round-trip defaults.
    return ASActionT{type, save, {1, mark, asmpAtTheEnd, 1}};
}

TEST_F(Sections, ActionsAreSetPerCategoryAndRefusedOutsideTheCategories) {
    auto s = Create<IASRulesCfg>(CLSID_ASRulesCfg);
    ASActionT out{};
    // A valid category without a record gives the same code as a category out of range, so the
    // code alone does not tell them apart.
    EXPECT_EQ(s->getAction(asafSpam, &out), E_INVALIDARG);  // a new object has no actions
    EXPECT_EQ(s->getAction(asafSpam, nullptr), E_POINTER);
    Bstr first(u"[SPAM]"), second(u"[spam?]");
    ASSERT_EQ(s->setAction(asafSpam, Action(asatReject, 0, first.get())), S_OK);
    // Setting a category again overwrites its record: the checks below find asatDelete and
    // "[spam?]", not the first pair.
    ASSERT_EQ(s->setAction(asafSpam, Action(asatDelete, 1, second.get())), S_OK);
    // asafLimit is itself out of range, and -1 tests the other end.
    EXPECT_EQ(s->setAction(asafLimit, Action(asatPass, 0, nullptr)), E_INVALIDARG);
    EXPECT_EQ(s->setAction(ASActionForT(-1), Action(asatPass, 0, nullptr)), E_INVALIDARG);
    EXPECT_EQ(s->getAction(asafLimit, &out), E_INVALIDARG);

    ASSERT_EQ(s->getAction(asafSpam, &out), S_OK);
    EXPECT_EQ(out.asat, asatDelete);
    EXPECT_EQ(out.dwSave, 1u);
    EXPECT_EQ(out.asmrk.asmp, asmpAtTheEnd);
    EXPECT_EQ(Utf8(out.asmrk.bsMarkString), "[spam?]");
    SysFreeString(out.asmrk.bsMarkString);
    std::string xml = SaveXml(s);
    // The first and the last match coincide when there is no second item.
    EXPECT_EQ(xml.find("<item>"), xml.rfind("<item>")) << "one spam record: " << xml;
}

TEST_F(Sections, LoadedActionListsAnswerFromTheFirstMatchingRecord) {
    auto s = Create<IASRulesCfg>(CLSID_ASRulesCfg);
    // Setters keep one record per category, so the duplicate for category 0 has to come from a
    // load. Loading neither merges the two nor refuses the list.
    ASSERT_EQ(LoadXml(s,
                      u"<subset><ActionsList>"
                      u"<item><ASActionFor>0</ASActionFor><ASActionType>1</ASActionType></item>"
                      u"<item><ASActionFor>0</ASActionFor><ASActionType>2</ASActionType></item>"
                      u"<item><ASActionFor>7</ASActionFor><ASActionType>3</ASActionType>"
                      u"<ASMark><MarkString>m</MarkString></ASMark></item>"
                      u"</ActionsList><ASRBLT>2</ASRBLT></subset>"),
              S_OK);
    ASActionT out{};
    ASSERT_EQ(s->getAction(asafSpam, &out), S_OK);
    // The first record holds type 1, which is asatReject; the second, with type 2, is not reached.
    EXPECT_EQ(out.asat, asatReject);
    SysFreeString(out.asmrk.bsMarkString);
    ASSERT_EQ(s->setAction(asafSpam, Action(asatToJunk, 0, nullptr)), S_OK);
    ASSERT_EQ(s->getAction(ASActionForT(7), &out), S_OK);
    EXPECT_EQ(Utf8(out.asmrk.bsMarkString), "m");
    SysFreeString(out.asmrk.bsMarkString);
    // Category 7 already has a loaded record, and that record can be read and overwritten by its
    // number.
    ASSERT_EQ(s->setAction(ASActionForT(7), Action(asatPass, 0, nullptr)), S_OK);
    ASRBLT rbl{};
    ASSERT_EQ(s->getRBLChoice(&rbl), S_OK);
    EXPECT_EQ(rbl, asrblMore);

    std::string xml = SaveXml(s);
    // Both spam records are saved; only the first changed.
    std::size_t first = xml.find("<ASActionType>");
    // Starting one character after the first match makes the search find the next record.
    std::size_t secondRecord = xml.find("<ASActionType>", first + 1);
    ASSERT_NE(secondRecord, std::string::npos);
    // The 16 characters are the 14 of the tag, one digit and the following '<', so a longer number
    // would not match. The 3 is asatToJunk from the setter; the second record keeps its loaded 2.
    EXPECT_EQ(xml.compare(first, 16, "<ASActionType>3<"), 0) << xml;
    EXPECT_EQ(xml.compare(secondRecord, 16, "<ASActionType>2<"), 0) << xml;
}

// Source and enabled state vary; the id is the same for all, so two bindings with different
// sources still count as the same sink.
platform::smtpbind::Binding SinkBinding(const char16_t* source, bool enabled) {
    platform::smtpbind::Binding b;
    b.source = source;
    b.eventType = platform::smtpbind::kInboundCommandEvent;
    b.id = kSmtpSinkBindingId;
    b.enabled = enabled;
    b.sinkClass = u"tvg4esmtp.SmtpEvtFilter";
    return b;
}

TEST_F(Sections, SwitchingFilteringRunsTheRegistrationProgram) {
    auto s = Create<IASRulesCfg>(CLSID_ASRulesCfg);
    DWORD v = 9;
    // The answer comes from the binding and not from the stored switch, so without a binding there
    // is nothing to report.
    EXPECT_EQ(s->getEnabled(&v), E_UNEXPECTED);  // no binding yet
    EXPECT_EQ(s->getEnabled(nullptr), E_POINTER);
    // Without a binding the program fails; the failure is no success code and the
    // stored switch becomes 0.
    HRESULT hr = s->setEnabled(1);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_NE(SaveXml(s).find("<Enabled>0</Enabled>"), std::string::npos);

    ASSERT_EQ(platform::smtpbind::AddBinding(SinkBinding(u"1", false)), 0);
    ASSERT_EQ(platform::smtpbind::AddBinding(SinkBinding(u"2", false)), 0);
    // Any nonzero value is meant to switch on; 5 shows that the number is stored as given and not
    // reduced to 1.
    ASSERT_EQ(s->setEnabled(5), S_OK);
    EXPECT_NE(SaveXml(s).find("<Enabled>5</Enabled>"), std::string::npos);  // stored unchanged
    // The switch reaches both bindings with the id, not just the first one.
    for (const auto& b : platform::smtpbind::ListBindings(platform::smtpbind::kInboundCommandEvent))
        EXPECT_TRUE(b.enabled);
    // Reading has a side effect: the state found in the binding replaces the stored switch, so the
    // saved value goes from 5 to 1.
    ASSERT_EQ(s->getEnabled(&v), S_OK);
    EXPECT_EQ(v, 1u);
    EXPECT_NE(SaveXml(s).find("<Enabled>1</Enabled>"), std::string::npos);

    ASSERT_EQ(s->setEnabled(0), S_OK);
    EXPECT_FALSE(platform::smtpbind::FindSinkBinding(kSmtpSinkBindingId)->enabled);
    ASSERT_EQ(s->getEnabled(&v), S_OK);
    EXPECT_EQ(v, 0u);
}

TEST_F(Sections, BindingIdsCompareExactly) {
    platform::smtpbind::Binding lower = SinkBinding(u"1", true);
    // The id differs from the expected one in letter case alone, and that is enough for the
    // section not to find it.
    lower.id = platform::AsciiLower(kSmtpSinkBindingId);
    ASSERT_EQ(platform::smtpbind::AddBinding(lower), 0);
    auto s = Create<IASRulesCfg>(CLSID_ASRulesCfg);
    DWORD v = 0;
    EXPECT_EQ(s->getEnabled(&v), E_UNEXPECTED);
    // A source that climbs to a parent folder is turned down by AddBinding itself.
    platform::smtpbind::Binding climbing = SinkBinding(u"..\\x", true);
    EXPECT_NE(platform::smtpbind::AddBinding(climbing), 0);
}

// ---- Notification templates --------------------------------------------------------

NotifyItemT Template(const GUID& id, NotifyTypeT type, BSTR name) {
    // Zeroed first, so the texts not set here are null and the other switches are 0.
    NotifyItemT ni{};
    ni.id = id;
    ni.type = type;
    ni.bsName = name;
    ni.dwEvtlogNotifyEnabled = 1;
    return ni;
}

TEST_F(Sections, SenderAddressAcceptsOnlyItsCharacterSet) {
    auto s = Create<INoticeCfg>(CLSID_NoticeCfg);
    // Covers the kinds of character that are allowed: letters, a digit, '_', '@', '-' and '.'. The
    // refused texts below bring in a space, angle brackets, a comma and Cyrillic letters.
    ASSERT_EQ(s->setNotificationAddr(Bstr(u"Admin_1@mail-host.example").get()), S_OK);
    struct {
        const char16_t* text;
    } refused[] = {{u"admin @host"}, {u"<admin@host>"}, {u"a,b"}, {u"адм@host"}};
    for (const auto& r : refused)
        EXPECT_EQ(s->setNotificationAddr(Bstr(r.text).get()), NOTICECFG_E_BADADDRESS)
            << Utf8(r.text);
    Bstr got;
    ASSERT_EQ(s->getNotificationAddr(got.put()), S_OK);
    // Four refusals later the first address is still in place.
    EXPECT_EQ(got.str(), u"Admin_1@mail-host.example");
    // Null clears the address and is not treated as an error.
    ASSERT_EQ(s->setNotificationAddr(nullptr), S_OK);
    ASSERT_EQ(s->getNotificationAddr(got.put()), S_OK);
    EXPECT_EQ(got.str(), u"");
    EXPECT_EQ(s->getNotificationAddr(nullptr), E_INVALIDARG);
    // Loading applies the same character check but reports it with a general code instead of
    // NOTICECFG_E_BADADDRESS.
    EXPECT_EQ(LoadXml(s, u"<subset><bsNotifyAddr>a b</bsNotifyAddr></subset>"), E_UNEXPECTED);
}

TEST_F(Sections, TemplatesWithRepeatedIdsAreAddedAndRemovedOneByOne) {
    auto s = Create<INoticeCfg>(CLSID_NoticeCfg);
    const GUID id = platform::MakeGuid("dbf883ad-358e-4ca4-afc3-c510cc284a07");
    const GUID other = platform::MakeGuid("1abb850a-6be2-41f3-98b9-5429f631ec12");
    Bstr a(u"first"), b(u"second");
    ASSERT_EQ(s->addNotification(Template(id, nttVirusFound, a.get())), S_OK);
    // Ids are not unique keys: the second template with the same id is added next to the first.
    ASSERT_EQ(s->addNotification(Template(id, nttSpamFound, b.get())), S_OK);

    // The first argument selects the template to replace. None has this id, so the call fails
    // whichever id the new content carries.
    EXPECT_EQ(s->setNotification(other, Template(id, nttNone, a.get())), E_INVALIDARG);
    EXPECT_EQ(s->setNotification(other, Template(other, nttNone, a.get())), E_INVALIDARG);

    UINT n = 0;
    NotifyItemT* items = nullptr;
    // A type without templates is a success with a count of zero, not an error.
    ASSERT_EQ(s->getNotificationsByType(nttObjCorrupted, &n, &items), S_OK);
    EXPECT_EQ(n, 0u);
    CoTaskMemFree(items);
    EXPECT_EQ(s->getNotifications(nullptr, &items), E_POINTER);

    // Removes one template per call, the earliest first: "first" goes, "second" remains, the next
    // call removes that one, and a third finds nothing and fails.
    ASSERT_EQ(s->delNotification(id), S_OK);
    ASSERT_EQ(s->getNotifications(&n, &items), S_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(Utf8(items[0].bsName), "second");
    NotifyItemClear(items[0]);
    CoTaskMemFree(items);
    ASSERT_EQ(s->delNotification(id), S_OK);
    EXPECT_EQ(s->delNotification(id), E_INVALIDARG);
}

TEST_F(Sections, ReadOnlyTemplatesRefuseChangesButNotTheAddress) {
    auto s = Create<INoticeCfg>(CLSID_NoticeCfg);
    Bstr a(u"t");
    // Has to be added before the flag is set, since adding is refused afterwards.
    ASSERT_EQ(s->addNotification(Template(GUID_NULL, nttVirusFound, a.get())), S_OK);
    ComPtr<ICfgSubset> subset;
    ASSERT_EQ(s.As(&subset), S_OK);
    ASSERT_EQ(subset->SetFlags(1, 1), S_OK);
    EXPECT_EQ(s->addNotification(Template(GUID_NULL, nttVirusFound, a.get())), E_UNEXPECTED);
    EXPECT_EQ(s->delNotification(GUID_NULL), E_UNEXPECTED);
    // The id exists, so E_UNEXPECTED comes from the flag; an unknown id would give E_INVALIDARG,
    // as the test above shows.
    EXPECT_EQ(s->setNotification(GUID_NULL, Template(GUID_NULL, nttNone, a.get())), E_UNEXPECTED);
    EXPECT_EQ(s->setNotificationAddr(Bstr(u"x@y").get()), S_OK);
    UINT n = 0;
    NotifyItemT* items = nullptr;
    ASSERT_EQ(s->getNotifications(&n, &items), S_OK);
    EXPECT_EQ(n, 1u);
    NotifyItemClear(items[0]);
    CoTaskMemFree(items);
}

// ---- Logging -----------------------------------------------------------------------

TEST_F(Sections, LogPathTest) {
    auto s = Create<ITraceCfg>(CLSID_TraceCfg);
    // Accepted are drive paths, relative paths and server shares. A ".." is refused as a path
    // step, even right after the drive colon, but allowed inside a name, as in "a..b".
    struct {
        const char16_t* path;
        bool valid;
    } cases[] = {
        {u"C:\\Logs", true},
        {u"logs", true},
        {u"Logs\\Trace", true},
        {u"\\\\server\\share\\logs", true},
        {u"C:\\Logs:1", false},
        {u"\\Logs", false},
        {u"1:\\Logs", false},
        {u"C:\\Logs ", false},
        {u" C:\\Logs", false},
        {u"C:\\Lo*gs", false},
        {u"C:/Logs", false},
        {u"C:", false},
        {u"", false},
        {u"..\\..\\etc", false},
        {u"logs\\..\\..\\x", false},
        {u"C:..\\x", false},
        {u"C:\\a..b\\logs", true},
        {u"\\\\server\\..\\logs", false},
    };
    // Gives the object a valid path to start from. Accepted cases replace it, so the loop checks
    // that a refused text was not stored, not that this one is still there.
    ASSERT_EQ(s->setLogPath(Bstr(u"D:\\kept").get()), S_OK);
    for (const auto& c : cases) {
        EXPECT_EQ(s->setLogPath(Bstr(c.path).get()), c.valid ? S_OK : E_INVALIDARG) << Utf8(c.path);
        if (c.valid) continue;
        Bstr now;
        ASSERT_EQ(s->getLogPath(now.put()), S_OK);
        EXPECT_NE(now.str(), c.path);
    }
    EXPECT_EQ(s->setLogPath(nullptr), E_INVALIDARG);
    // A loaded path passes the same test as the setter's but fails with E_UNEXPECTED. An empty
    // Path element is refused too, while a text without the element loads.
    EXPECT_EQ(LoadXml(s, u"<subset><Path>..\\x</Path></subset>"), E_UNEXPECTED);
    EXPECT_EQ(LoadXml(s, u"<subset><Path></Path></subset>"), E_UNEXPECTED);
    EXPECT_EQ(LoadXml(s, u"<subset><FileCount>2</FileCount></subset>"), S_OK);
}

TEST_F(Sections, FileSettingsAndRulesAreStoredAsGiven) {
    auto s = Create<ITraceCfg>(CLSID_TraceCfg);
    // Negative numbers are kept as they are; the section puts no range on either value.
    ASSERT_EQ(s->setLogFileSettings(-3, -60), S_OK);
    INT count = 0, life = 0;
    ASSERT_EQ(s->getLogFileSettings(&count, &life), S_OK);
    EXPECT_EQ(count, -3);
    EXPECT_EQ(life, -60);
    EXPECT_EQ(s->getLogFileSettings(nullptr, &life), E_INVALIDARG);

    // The rules are unsorted, hold a negative number and end with an all-zero one, so sorting,
    // clamping or dropping blank rules would show in the comparison.
    FilteringRule rules[] = {{3, 2, 1, 0}, {-1, 7, 64, 4}, {0, 0, 0, 0}};
    ASSERT_EQ(s->setLogFilterSettings(3, rules), S_OK);
    // An empty Path element would not load back.
    ASSERT_EQ(s->setLogPath(Bstr(u"logs").get()), S_OK);
    EXPECT_EQ(s->setLogFilterSettings(3, nullptr), E_POINTER);
    std::string xml = SaveXml(s);
    EXPECT_TRUE(ChildrenInOrder(xml, {"item", "Level", "Destination", "Category", "Source"}));

    // Loading into a second object shows that the XML alone is enough to rebuild the list.
    auto back = Create<ITraceCfg>(CLSID_TraceCfg);
    ASSERT_EQ(LoadXml(back, platform::ToUtf16(xml)), S_OK);
    UINT n = 0;
    FilteringRule* got = nullptr;
    ASSERT_EQ(back->getLogFilterSettings(&n, &got), S_OK);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::memcmp(got, rules, sizeof rules), 0);
    CoTaskMemFree(got);
    EXPECT_EQ(back->getLogFilterSettings(nullptr, &got), E_INVALIDARG);

    ASSERT_EQ(back->setLogFilterSettings(0, nullptr), S_OK);
    ASSERT_EQ(back->getLogFilterSettings(&n, &got), S_OK);
    EXPECT_EQ(n, 0u);
    CoTaskMemFree(got);
    // Text that is no number gives a type mismatch, unlike a number out of range, which gives
    // DISP_E_OVERFLOW.
    EXPECT_EQ(LoadXml(back, u"<subset><FileCount>many</FileCount></subset>"), DISP_E_TYPEMISMATCH);
}

TEST_F(Sections, OneObjectServesManyThreads) {
    auto s = Create<ITraceCfg>(CLSID_TraceCfg);
    ASSERT_EQ(s->setLogPath(Bstr(u"logs").get()), S_OK);
    // Writers swap between a list of two rules and a list of five; every save and
    // every read sees one of them whole.
    FilteringRule two[2] = {{1, 1, 1, 1}, {2, 2, 2, 2}};
    // With 5 in all fields, a list of five that contained part of the other list would show a
    // different level.
    FilteringRule five[5] = {{5, 5, 5, 5}, {5, 5, 5, 5}, {5, 5, 5, 5}, {5, 5, 5, 5}, {5, 5, 5, 5}};
    ASSERT_EQ(s->setLogFilterSettings(2, two), S_OK);
    // Threads count what went wrong, and the test checks the sum once they are done.
    std::atomic<int> bad{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        // The section and both lists are captured by reference and outlive the threads, which are
        // joined below. The number t is copied because the loop goes on changing it.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Threads 0 and 2 write, the first with two rules and the other with five, and
                // save after each write. Threads 1 and 3 read.
                if (t % 2 == 0) {
                    s->setLogFilterSettings(t == 0 ? 2 : 5, t == 0 ? two : five);
                    std::string xml = SaveXml(s);
                    std::size_t items = 0;
                    for (std::size_t at = xml.find("<item>"); at != std::string::npos;
                         at = xml.find("<item>", at + 1))
                        ++items;
                    // A save may show the other writer's list, so both counts are right; anything
                    // else means it caught a half-replaced list.
                    if (items != 2 && items != 5) ++bad;
                } else {
                    UINT n = 0;
                    FilteringRule* got = nullptr;
                    if (FAILED(s->getLogFilterSettings(&n, &got))) ++bad;
                    if (n != 2 && n != 5) ++bad;
                    for (UINT k = 1; k < n; ++k)
                        if (n == 5 && got[k].level != 5) ++bad;
                    CoTaskMemFree(got);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- Anti-spam service sections ----------------------------------------------------

TEST_F(Sections, NullTextsAreRefusedExceptForTheBackupAndRootFolders) {
    auto base = Create<ISpamBaseCfg>(CLSID_SpamBaseCfg);
    ASSERT_EQ(base->setASTempDir(Bstr(u"C:\\tmp").get()), S_OK);
    // Refused without touching the folder set just before.
    EXPECT_EQ(base->setASTempDir(nullptr), E_POINTER);
    Bstr v;
    ASSERT_EQ(base->getASTempDir(v.put()), S_OK);
    EXPECT_EQ(v.str(), u"C:\\tmp");
    // For these two folders null is accepted and stored as empty text.
    ASSERT_EQ(base->setASBackup(nullptr), S_OK);
    ASSERT_EQ(base->setASBasesRoot(nullptr), S_OK);
    ASSERT_EQ(base->getASBackup(v.put()), S_OK);
    EXPECT_EQ(v.str(), u"");
    EXPECT_EQ(base->getASBasePath(nullptr), E_POINTER);

    auto log = Create<ISpamLogCfg>(CLSID_SpamLogCfg);
    EXPECT_EQ(log->setLogPath(nullptr), E_POINTER);
    // This path is plain text to the section: the outer spaces and the colon would fail the path
    // test of ITraceCfg.
    ASSERT_EQ(log->setLogPath(Bstr(u" any: text ").get()), S_OK);

    auto net = Create<ISpamNetCfg>(CLSID_SpamNetCfg);
    EXPECT_EQ(net->setASIP(nullptr), E_POINTER);
    EXPECT_EQ(net->setTvg4eIP(nullptr), E_POINTER);
    ASSERT_EQ(net->setASIP(Bstr(u"127.0.0.1").get()), S_OK);
    ASSERT_EQ(net->setASPort(2525), S_OK);
    std::string xml = SaveXml(net);
    // Position 0 means that nothing, such as an XML declaration, stands before the root element. A
    // port that was never set is written as 0.
    EXPECT_EQ(
        xml.find("<subset><ASPort>2525</ASPort><ASIP>127.0.0.1</ASIP><Tvg4ePort>0</Tvg4ePort>"), 0u)
        << xml;
}

// Texts the configuration file cannot hold are refused by the setter, so nothing
// unreadable is ever saved; the value stays what it was.
TEST_F(Sections, TextsTheFileCannotHoldAreRefusedBySetters) {
    // Refused are control characters other than tab, line feed and carriage return, the code
    // 0xFFFE and half a surrogate pair; a complete pair is fine. The entry with an embedded zero
    // passes its length, or the string would end at the zero.
    const struct {
        std::u16string text;
        bool storable;
    } cases[] = {
        {u"C:\\a\x01b", false},
        {u"tab\tline\nreturn\r", true},
        {std::u16string(u"nul\0x", 5), false},
        {u"\x1F", false},
        {u"\xFFFE", false},
        {u"\xD800", false},
        {u"\xDC00x", false},
        {u"\xD83D\xDE00", true},
        {u"Журнал", true},
    };
    for (const auto& c : cases) EXPECT_EQ(CfgTextStorable(c.text), c.storable) << Utf8(c.text);

    auto log = Create<ISpamLogCfg>(CLSID_SpamLogCfg);
    ASSERT_EQ(log->setLogPath(Bstr(u"C:\\kept").get()), S_OK);
    // The setter applies the same rule as CfgTextStorable and leaves the earlier path in place.
    EXPECT_EQ(log->setLogPath(Bstr(u"C:\\a\x01b").get()), E_INVALIDARG);
    Bstr v;
    ASSERT_EQ(log->getLogPath(v.put()), S_OK);
    EXPECT_EQ(v.str(), u"C:\\kept");
    EXPECT_NE(SaveXml(log).find("C:\\kept"), std::string::npos);

    auto notice = Create<INoticeCfg>(CLSID_NoticeCfg);
    Bstr name(u"bad\x02name");
    NotifyItemT item{};
    item.id = platform::MakeGuid("0b0b0b0b-0000-4000-8000-000000000001");
    item.bsName = name.get();
    // One unstorable text refuses the whole template, so the list stays empty.
    EXPECT_EQ(notice->addNotification(item), E_INVALIDARG);
    // Starts at 7 so that the zero below has to come from the getter.
    UINT count = 7;
    NotifyItemT* items = nullptr;
    ASSERT_EQ(notice->getNotifications(&count, &items), S_OK);
    EXPECT_EQ(count, 0u);
    CoTaskMemFree(items);
}

}  // namespace
}  // namespace sectiontest

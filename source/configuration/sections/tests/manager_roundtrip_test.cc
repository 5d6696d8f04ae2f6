// Every section library created by CLSID through the configuration manager, filled
// with the product's default values, committed, written to the file, and read back
// by a new manager; the saved elements stand in the order each section writes them.
#include <cstring>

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

// A test asks the running manager for a section in write mode, fills it through the typed setters
// and passes it to CommitAndReload, which shuts that manager down and requests the section again
// from a second one. Values are checked on the object that comes back, so one that lived only in
// memory fails the test. Both managers are started from the same m_defs list, which ties a section
// name to its interface id and class id. ChildrenInOrder then checks the element order of the
// reloaded object's XML.
constexpr GUID kTemplateId = platform::MakeGuid("dbf883ad-358e-4ca4-afc3-c510cc284a07");
const std::u16string kInstall = u"C:\\Program Files\\Quorvanta Lab\\TVG4E\\";
// Mixes Cyrillic, quotes, CRLF pairs and a tail of tabs and a space. The reloaded body must be
// equal to it, so a save or load that trimmed the end or turned CRLF into LF would fail.
const std::u16string kBody =
    u"%PRODUCT_NAME% (версия %SCANNER_VERSION%) обнаружил вредоносный объект в почтовом "
    u"сообщении:\r\n\r\nОт: %FROM%\r\nКому: %TO%\r\nКопия: %CC%\r\n"
    u"Время получения сообщения: %RECV_TIME%\r\nТема сообщения: %SUBJECT%\r\n\r\n"
    u"В этом почтовом сообщении %OBJECT_NAME% содержит вредоносный объект \"%VIRUS_NAME%\". "
    u"\r\nНад вредоносным объектом было выполнено следующее действие: %ACTION%.\r\n\r\n\t\t \t";

using platform::FileTimeToTicks;
using platform::TicksToFileTime;

class ManagerRoundTrip : public SectionTest {
protected:
    void SetUp() override {
        // The base SetUp starts COM, which must be running before StartManager creates the manager
        // by class id.
        SectionTest::SetUp();
        RegisterAll({"Config", "UpdStatCfg", "ASRulesCfg", "NoticeCfg", "SpamLogCfg", "SpamNetCfg",
                     "TraceCfg", "SpamBaseCfg"});
        // setEnabled works on a binding with this id; sections_test.cc shows that switching on
        // fails while there is none. AntiSpamRules expects S_OK from it, so the binding is added
        // before any test body runs.
        platform::smtpbind::Binding b;
        b.source = u"1";
        b.eventType = platform::smtpbind::kInboundCommandEvent;
        b.id = kSmtpSinkBindingId;
        b.enabled = true;
        ASSERT_EQ(platform::smtpbind::AddBinding(b), 0);
        // The interface id doubles as the subset id under which Request finds the section. The
        // list is a member so that the second manager gets exactly the same definitions as the
        // first.
        m_defs = {{u"ASBr", IID_IASRulesCfg, CLSID_ASRulesCfg},
                  {u"ASIP", IID_ISpamNetCfg, CLSID_SpamNetCfg},
                  {u"ASLog", IID_ISpamLogCfg, CLSID_SpamLogCfg},
                  {u"ASUpdate", IID_ISpamBaseCfg, CLSID_SpamBaseCfg},
                  {u"Logger", IID_ITraceCfg, CLSID_TraceCfg},
                  {u"Notifier", IID_INoticeCfg, CLSID_NoticeCfg},
                  {u"UpdaterStat", IID_IUpdStatCfg, CLSID_UpdStatCfg}};
        StartManager(m_defs);
    }

    // Commits the section, restarts the manager from the file and reads it back.
    template <class I>
    ComPtr<I> CommitAndReload(const ComPtr<I>& section, const GUID& subset) {
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. A failed commit is recorded and the reload still runs.
        EXPECT_EQ(Commit(section), S_OK);
        // Shutdown is what writes the file, so it has to come before the next start. The caller's
        // pointer still refers to the object of the stopped manager; read results from the
        // returned pointer instead.
        StopManager();
        StartManager(m_defs);
        return Request<I>(subset, false);
    }

    std::vector<Def> m_defs;
};

TEST_F(ManagerRoundTrip, AntiSpamRules) {
    auto s = Request<IASRulesCfg>(IID_IASRulesCfg, true);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->setEnabled(0), S_OK);
    ASSERT_EQ(s->setFilteringFlags(0), S_OK);
    ASSERT_EQ(s->setRBLChoice(asrblPremium), S_OK);
    // One table drives both the writing and the checking loop. asafFormal differs from the other
    // three in type and in xspam, so a record returned for the wrong category can be noticed.
    struct {
        ASActionForT category;
        ASActionTypeT type;
        DWORD xspam;
    } defaults[] = {{asafSpam, asatToJunk, 0},
                    {asafSuspicious, asatToJunk, 0},
                    {asafFormal, asatPass, 1},
                    {asafObscene, asatToJunk, 0}};
    for (const auto& d : defaults) {
        // The mark text is passed as null, which the setter accepts for a mark that is not
        // inserted.
        ASActionT a{d.type, 1, {0, nullptr, asmpAtTheBeginning, d.xspam}};
        ASSERT_EQ(s->setAction(d.category, a), S_OK);
    }
    auto back = CommitAndReload(s, IID_IASRulesCfg);
    ASSERT_TRUE(back);
    // Starts at 9 so that a getter which returned S_OK without writing would fail the comparison
    // with 0.
    DWORD flags = 9;
    ASSERT_EQ(back->getFilteringFlags(&flags), S_OK);
    EXPECT_EQ(flags, 0u);
    for (const auto& d : defaults) {
        ASActionT a{};
        ASSERT_EQ(back->getAction(d.category, &a), S_OK);
        EXPECT_EQ(a.asat, d.type);
        EXPECT_EQ(a.dwSave, 1u);
        EXPECT_EQ(a.asmrk.dwInsertXSpamStatus, d.xspam);
        // SysStringLen gives 0 for a null BSTR as well as for an empty one, so the check holds
        // whichever of the two the null mark comes back as.
        EXPECT_EQ(SysStringLen(a.asmrk.bsMarkString), 0u);
        SysFreeString(a.asmrk.bsMarkString);
    }
    std::string xml = SaveXml(back);
    // The names are listed flat although they sit at different depths, because ChildrenInOrder
    // scans the text forward. ASMark and its children come from the first item; ASRBLT is then
    // found beyond the list.
    EXPECT_TRUE(
        ChildrenInOrder(xml, {"ActionsList", "item", "ASMark", "InsertXSpamStatus", "ASMarkPlace",
                              "MarkString", "InsertMark", "Save", "ASActionType", "ASActionFor",
                              "ASRBLT", "FilteringFlags", "Enabled"}));
}

TEST_F(ManagerRoundTrip, AntiSpamServiceAddresses) {
    auto s = Request<ISpamNetCfg>(IID_ISpamNetCfg, true);
    ASSERT_TRUE(s);
    // The temporary Bstr lives until the end of the full expression, so its pointer is valid for
    // the whole call.
    ASSERT_EQ(s->setASIP(Bstr(u"127.0.0.1").get()), S_OK);
    ASSERT_EQ(s->setASPort(2255), S_OK);
    ASSERT_EQ(s->setTvg4eIP(Bstr(u"127.0.0.1").get()), S_OK);
    ASSERT_EQ(s->setTvg4ePort(2255), S_OK);
    auto back = CommitAndReload(s, IID_ISpamNetCfg);
    ASSERT_TRUE(back);
    Bstr ip;
    DWORD port = 0;
    ASSERT_EQ(back->getTvg4eIP(ip.put()), S_OK);
    EXPECT_EQ(ip.str(), u"127.0.0.1");
    ASSERT_EQ(back->getASPort(&port), S_OK);
    EXPECT_EQ(port, 2255u);
    // The file puts each port before its address, whatever the order of the setter calls above.
    EXPECT_TRUE(ChildrenInOrder(SaveXml(back), {"ASPort", "ASIP", "Tvg4ePort", "Tvg4eIP"}));
}

TEST_F(ManagerRoundTrip, AntiSpamLog) {
    auto s = Request<ISpamLogCfg>(IID_ISpamLogCfg, true);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->setLogLevel(9), S_OK);
    ASSERT_EQ(s->setMaxLogSize(1048576), S_OK);
    ASSERT_EQ(s->setLogPath(Bstr(kInstall + u"logs\\spamcore.log").get()), S_OK);
    auto back = CommitAndReload(s, IID_ISpamLogCfg);
    ASSERT_TRUE(back);
    Bstr path;
    DWORD level = 0, size = 0;
    ASSERT_EQ(back->getLogPath(path.put()), S_OK);
    ASSERT_EQ(back->getLogLevel(&level), S_OK);
    ASSERT_EQ(back->getMaxLogSize(&size), S_OK);
    EXPECT_EQ(path.str(), kInstall + u"logs\\spamcore.log");
    EXPECT_EQ(level, 9u);
    EXPECT_EQ(size, 1048576u);
    // The saved order is fixed by the section: here it is the reverse of the setter calls.
    EXPECT_TRUE(ChildrenInOrder(SaveXml(back), {"LogPath", "MaxLogSize", "LogLevel"}));
}

TEST_F(ManagerRoundTrip, AntiSpamBaseFolders) {
    auto s = Request<ISpamBaseCfg>(IID_ISpamBaseCfg, true);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->setASBasePath(Bstr(kInstall + u"asbases\\b1").get()), S_OK);
    ASSERT_EQ(s->setASTransportBasePath(Bstr(kInstall + u"asbases\\transport").get()), S_OK);
    ASSERT_EQ(s->setASTempDir(Bstr(kInstall + u"asbases\\tmp").get()), S_OK);
    ASSERT_EQ(s->setASBaseReservePath(Bstr(kInstall + u"asbases\\b2").get()), S_OK);
    // Empty text is a valid value here and is not the same as a null pointer, which setASTempDir
    // refuses in sections_test.cc.
    ASSERT_EQ(s->setASLastKnownGoodBasePath(Bstr(u"").get()), S_OK);
    ASSERT_EQ(s->setASBackup(Bstr(kInstall + u"asbases\\backup").get()), S_OK);
    ASSERT_EQ(s->setASBasesRoot(Bstr(kInstall + u"asbases").get()), S_OK);
    auto back = CommitAndReload(s, IID_ISpamBaseCfg);
    ASSERT_TRUE(back);
    // One Bstr takes three results in turn, so each check has to stand before the next getter
    // replaces the value.
    Bstr v;
    ASSERT_EQ(back->getASBasePath(v.put()), S_OK);
    EXPECT_EQ(v.str(), kInstall + u"asbases\\b1");
    ASSERT_EQ(back->getASBaseReservePath(v.put()), S_OK);
    EXPECT_EQ(v.str(), kInstall + u"asbases\\b2");
    ASSERT_EQ(back->getASBasesRoot(v.put()), S_OK);
    EXPECT_EQ(v.str(), kInstall + u"asbases");
    // m_bsASBasePath carries a prefix that the other element names lack. The name is part of the
    // saved format, and this list pins it.
    EXPECT_TRUE(ChildrenInOrder(
        SaveXml(back), {"bsASBasesRoot", "bsASBackup", "bsASLastKnownGoodBasePath", "bsASTempDir",
                        "bsASTransportBasePath", "bsASBaseReservePath", "m_bsASBasePath"}));
}

TEST_F(ManagerRoundTrip, Logger) {
    auto s = Request<ITraceCfg>(IID_ITraceCfg, true);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->setLogPath(Bstr(kInstall + u"logs").get()), S_OK);
    // The life span is in minutes, as the saved element says: 43200 / 60 / 24 = 30 days.
    ASSERT_EQ(s->setLogFileSettings(5, 43200), S_OK);
    FilteringRule rules[] = {{1, 2, 64, 3}, {0, 5, 1, 1}};
    ASSERT_EQ(s->setLogFilterSettings(2, rules), S_OK);
    auto back = CommitAndReload(s, IID_ITraceCfg);
    ASSERT_TRUE(back);
    INT count = 0, life = 0;
    ASSERT_EQ(back->getLogFileSettings(&count, &life), S_OK);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(life, 43200);
    UINT n = 0;
    FilteringRule* got = nullptr;
    ASSERT_EQ(back->getLogFilterSettings(&n, &got), S_OK);
    ASSERT_EQ(n, 2u);
    // Compares both records in one go, so their order counts too. The ASSERT on n must come first,
    // or a shorter result would be read past its end.
    EXPECT_EQ(std::memcmp(got, rules, sizeof rules), 0);
    CoTaskMemFree(got);
    EXPECT_TRUE(ChildrenInOrder(
        SaveXml(back), {"FilteringRules", "item", "Level", "Destination", "Category", "Source",
                        "FileLifeSpanInMinutes", "FileCount", "Path"}));
}

TEST_F(ManagerRoundTrip, NotificationTemplates) {
    auto s = Request<INoticeCfg>(IID_INoticeCfg, true);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->setNotificationAddr(Bstr(u"ZTR").get()), S_OK);
    // The template holds bare BSTR pointers, so the texts are named variables that outlive the
    // addNotification call.
    Bstr name(u"Уведомление администратора"), desc(u""), subj(u"Обнаружен вредоносный объект"),
        body(kBody), empty(u"");
    // Filled by position. The element list at the end of this test names the same fields
    // backwards: the final 1 is dwEvtlogNotifyEnabled, the empty text before it bsNetsendNotifyTo,
    // and so on up to the id.
    NotifyItemT ni{kTemplateId, nttVirusFound,
                   name.get(),  desc.get(),
                   0,           subj.get(),
                   body.get(),  0,
                   0,           empty.get(),
                   0,           0,
                   empty.get(), 0,
                   empty.get(), 1};
    ASSERT_EQ(s->addNotification(ni), S_OK);
    auto back = CommitAndReload(s, IID_INoticeCfg);
    ASSERT_TRUE(back);
    Bstr addr;
    ASSERT_EQ(back->getNotificationAddr(addr.put()), S_OK);
    EXPECT_EQ(addr.str(), u"ZTR");
    UINT n = 0;
    NotifyItemT* items = nullptr;
    ASSERT_EQ(back->getNotificationsByType(nttVirusFound, &n, &items), S_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(items[0].id, kTemplateId);
    EXPECT_EQ(Utf8(items[0].bsName), Utf8(name.str()));
    // The length comes from SysStringLen, so the view covers the whole body including its trailing
    // whitespace.
    EXPECT_EQ(Utf8(std::u16string_view(items[0].bsBody, SysStringLen(items[0].bsBody))),
              Utf8(kBody));
    EXPECT_EQ(items[0].dwEvtlogNotifyEnabled, 1u);
    // The item is cleared while the array that holds it still exists; freeing the array first
    // would leave the item in released memory.
    NotifyItemClear(items[0]);
    CoTaskMemFree(items);
    EXPECT_TRUE(ChildrenInOrder(
        SaveXml(back),
        {"bsNotifyAddr", "items", "item", "dwEvtlogNotifyEnabled", "bsNetsendNotifyTo",
         "dwNetsendNotifyEnabled", "bsEmailNotifyCc", "dwEmailNotifySenders",
         "dwEmailNotifyRecvers", "bsEmailNotifyTo", "dwEmailNotifyFalsers", "dwEmailNotifyEnabled",
         "bsBody", "bsSubj", "dwEnabled", "bsDesc", "bsName", "type", "id"}));
}

TEST_F(ManagerRoundTrip, UpdateStatistics) {
    auto s = Request<IUpdStatCfg>(IID_IUpdStatCfg, true);
    ASSERT_TRUE(s);
    // A tick is 100 ns, so the second time lies 1.2345 ms after the first, which is a whole
    // second. A saved format that stopped at milliseconds would lose 2345 ticks and fail.
    const ULONGLONG av = 134'098'000'000'000'000ULL, as = av + 12345;
    ASSERT_EQ(s->setDatabaseTime(TicksToFileTime(av)), S_OK);
    ASSERT_EQ(s->setVirusCount(123456), S_OK);
    ASSERT_EQ(s->setAsDatabaseTime(TicksToFileTime(as)), S_OK);
    Bstr r1(u"Europe"), r2(u"Азия");
    // The array borrows its pointers; r1 and r2 still own the strings and free them.
    BSTR regions[] = {r1.get(), r2.get()};
    ASSERT_EQ(s->setRegions(2, regions), S_OK);
    auto back = CommitAndReload(s, IID_IUpdStatCfg);
    ASSERT_TRUE(back);
    FILETIME ft{};
    ASSERT_EQ(back->getDatabaseTime(&ft), S_OK);
    EXPECT_EQ(FileTimeToTicks(ft), av);
    ASSERT_EQ(back->getAsDatabaseTime(&ft), S_OK);
    EXPECT_EQ(FileTimeToTicks(ft), as);
    DWORD count = 0;
    ASSERT_EQ(back->getVirusCount(&count), S_OK);
    EXPECT_EQ(count, 123456u);
    UINT n = 0;
    BSTR* got = nullptr;
    ASSERT_EQ(back->getRegions(&n, &got), S_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(Utf8(got[0]), "Europe");
    EXPECT_EQ(Utf8(got[1]), Utf8(u"Азия"));
    // The strings are separate allocations from the array, so they are freed first and the array
    // last.
    for (UINT i = 0; i < n; ++i) SysFreeString(got[i]);
    CoTaskMemFree(got);
    EXPECT_TRUE(ChildrenInOrder(SaveXml(back), {"ftAsDatabaseTime", "dwVirusCount",
                                                "ftDatabaseTime", "RegionList", "item", "bs"}));
}

}  // namespace
}  // namespace sectiontest

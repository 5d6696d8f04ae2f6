// The configuration file store, the time stamp text and the object cache: the exact
// file layout, damaged and odd files, and the write-behind bookkeeping.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "config/cfgmgr.h"
#include "configuration/config2/cfgcom.h"
#include "configuration/config2/cfgfileio.h"
#include "configuration/config2/cfgfilestore.h"
#include "configuration/config2/cfgxml.h"
#include "configuration/config2/objectcache.h"
#include "platform/files.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

using namespace Config;

// Checks the configuration file layer from the bottom up: time stamp text, whole-file replacement,
// the store on top of it, the Windows-1251 encoder and the object cache. Store tests write through
// one store and then look at the bytes on disk or open a second store, so what is checked is the
// file and not the first store's memory. Paths on drive C: given to the code appear under
// TestRoot()/c on the host, which is where the tests plant and read files. Time comes from a
// manual clock, so the stamps in the expected text are fixed.
constexpr GUID kItem = platform::MakeGuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
constexpr GUID kItem2 = platform::MakeGuid("1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
constexpr ULONGLONG kT = 133'485'408'000'000'000ULL + 1234567;  // 2024-01-01 00:00:00.123:4567

TEST(CfgTimestamp, TextFormAndParsing) {
    // The last two fields split the 1234567 ticks of 100 ns: 10000 ticks make a millisecond, so
    // 123 goes to the milliseconds and the remaining 4567 to the ticks.
    EXPECT_EQ(FormatCfgTimestamp(TicksToFileTime(kT)), u"01/01/2024 00:00:00:123:4567");
    EXPECT_EQ(FormatCfgTimestamp(TicksToFileTime(0)), u"01/01/1601 00:00:00:000:0000");
    // Formatting must lose no tick, or a stamp read back from the file would differ from the one
    // written. 9999 is the largest value that still shows zero milliseconds.
    for (ULONGLONG t : {kT, ULONGLONG(0), ULONGLONG(9999), ULONGLONG(0x3FFFFFFFFFFFFFFF)})
        EXPECT_EQ(FileTimeToTicks(*ParseCfgTimestamp(FormatCfgTimestamp(TicksToFileTime(t)))), t);
    // normalised is the text after parsing and formatting again. It is null for refused texts,
    // where it is not read.
    struct Case {
        const char16_t* text;
        bool ok;
        const char16_t* normalised;
    } cases[] = {
        {u"01/02/2008", true, u"01/02/2008 00:00:00:000:0000"},
        {u"01/02/2008 10:30", true, u"01/02/2008 10:30:00:000:0000"},
        {u"1/2/2008 10:30:05:7:12", true, u"01/02/2008 10:30:05:007:0012"},
        {u"01/02/2008 10", false, nullptr},
        {u"01/02", false, nullptr},
        {u"", false, nullptr},
        {u"31/02/2008", false, nullptr},
        {u"01/01/1600", false, nullptr},
        {u"01/01/2008 24:00", false, nullptr},
        {u"01/01/2008 10:00:00:1000", false, nullptr},
        {u"99999999999999999999/1/2000", false, nullptr},
    };
    for (auto& c : cases) {
        // The ASSERT also guards the dereference below: a text wrongly refused ends the test
        // before the empty optional is used. Missing fields become zero, and short ones are read
        // as plain numbers and padded on the left, so 7:12 comes back as 007:0012 and not as
        // 700:1200.
        auto ft = ParseCfgTimestamp(c.text);
        ASSERT_EQ(ft.has_value(), c.ok) << platform::ToUtf8(c.text);
        if (c.ok) {
            EXPECT_EQ(FormatCfgTimestamp(*ft), c.normalised);
        }
    }
}

// The names in a folder, "." and ".." left out.
std::vector<std::u16string> FolderNames(const std::u16string& folder) {
    // A folder that cannot be listed gives an empty list, the same as an empty folder. The names
    // come in the order of the enumeration, so a caller that expects several has to sort them.
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + u"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileW has already filled fd with the first entry, so the body must run once before
    // FindNextFileW overwrites it.
    do {
        std::u16string n = fd.cFileName;
        if (n != u"." && n != u"..") names.push_back(n);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return names;
}

TEST(CfgFileIo, ReplaceCreatesFoldersKeepsNoTemporaryAndFailsWithoutHarm) {
    const std::u16string folder = u"C:\\deep\\er\\conf";
    const std::u16string file = folder + u"\\a.conf";
    std::string bytes;
    // The folders do not exist yet either, so the error is the one for a missing path and not for
    // a missing file.
    EXPECT_EQ(fileio::ReadWholeFile(file, bytes), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));

    ASSERT_EQ(fileio::ReplaceFileAtomically(file, "first"), S_OK);
    // Replacing 5 bytes by 200000 shows that an existing target is accepted and that a long text
    // arrives complete.
    ASSERT_EQ(fileio::ReplaceFileAtomically(file, std::string(200000, 'x')), S_OK);
    ASSERT_EQ(fileio::ReadWholeFile(file, bytes), S_OK);
    EXPECT_EQ(bytes, std::string(200000, 'x'));
    EXPECT_EQ(platform::testing::ReadFile(platform::testing::TestRoot() + "/c/deep/er/conf/a.conf"),
              bytes);
    // Comparing the whole folder list catches a leftover temporary under any name.
    EXPECT_EQ(FolderNames(folder), std::vector<std::u16string>{u"a.conf"});

    // A target that cannot be replaced: the old file stays and the temporary goes.
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(fileio::ReplaceFileAtomically(file, "second"),
              HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    ASSERT_EQ(fileio::ReadWholeFile(file, bytes), S_OK);
    // The size tells the two texts apart: 200000 bytes is the old content, 6 would be "second".
    EXPECT_EQ(bytes.size(), 200000u);
    EXPECT_EQ(FolderNames(folder), std::vector<std::u16string>{u"a.conf"});
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The configuration holds what other accounts must not read: a new file starts
// private, and a replaced one keeps the mode and owner an administrator gave it.
TEST(CfgFileIo, ReplaceKeepsModeAndOwnerAndStartsNewFilesPrivate) {
    const std::u16string file = u"C:\\modes\\a.conf";
    const std::string host = platform::testing::TestRoot() + "/c/modes/a.conf";
    const mode_t oldMask = umask(0);  // the process's mask must not be what makes it private
    const HRESULT created = fileio::ReplaceFileAtomically(file, "first");
    // The mask belongs to the whole process, so it is put back before the ASSERT, which could
    // leave the test early and pass the zero mask on to later tests.
    umask(oldMask);
    ASSERT_EQ(created, S_OK);
    struct stat st {};
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    // 07777 cuts off the file type bits that stat delivers in the same field, leaving the
    // permission and set-id bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(chmod(host.c_str(), 0640), 0);
    // Giving a file to another user needs root on the host, so the owner half of the test runs
    // under root and is left out otherwise. The mode half runs in both cases.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(host.c_str(), 4321, 4322), 0);
    }
    ASSERT_EQ(fileio::ReplaceFileAtomically(file, "second"), S_OK);
    // st still holds the values from before the replacement and has to be read again.
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    EXPECT_EQ(platform::testing::ReadFile(host), "second");
}

// Temporary files of writers that are gone (killed during a save) go at the next
// open; one of a writer that still runs, and other files' ones, stay.
TEST(CfgFileIo, LeftoversOfDeadWritersGoAtTheNextOpen) {
    // Gets a process id that belonged to a real process and is free again. The child leaves with
    // _exit so that it runs none of the exit handlers inherited from the test process.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    // Until it is waited for, an ended child stays in the process table and its id still looks
    // alive. The wait must therefore come before the store is opened.
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string deadName = ".s.conf." + std::to_string(dead) + ".3.tmp";
    // The parent of the test process stands for another writer that is still running.
    const std::string liveName = ".s.conf." + std::to_string(getppid()) + ".0.tmp";
    platform::testing::WriteFile("c/left/s.conf", "");
    platform::testing::WriteFile("c/left/" + deadName, "<root");
    // A name with 32 hex digits in place of process id and counter carries no id to look up; it is
    // expected to go as well.
    platform::testing::WriteFile("c/left/.s.conf.0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d.tmp", "<ro");
    platform::testing::WriteFile("c/left/" + liveName, "<root/>");
    // This name has the same pattern but belongs to other.conf, so opening s.conf must leave it
    // alone.
    platform::testing::WriteFile("c/left/.other.conf.1.0.tmp", "x");
    CCfgFileStore store(std::make_shared<ManualCfgClock>(kT));
    Bstr p(u"c:\\left\\s.conf");
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // The variant borrows the string, which p frees. Calling VariantClear on v would free it a
    // second time.
    v.bstrVal = p.get();
    ASSERT_EQ(store.Open(&v), S_OK);
    std::vector<std::u16string> names = FolderNames(u"C:\\left");
    // The enumeration order is not fixed. Sorted, the dot names come first, and .other before .s.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u".other.conf.1.0.tmp",
                                                  platform::ToUtf16(liveName), u"s.conf"}));
}

class StoreTest : public ::testing::Test {
protected:
    // The file is named after the running test, so the tests do not see each other's items. host
    // and the path in Open name the same file, once for the host and once for the store.
    void SetUp() override {
        clock = std::make_shared<ManualCfgClock>(kT);
        name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        host = platform::testing::TestRoot() + "/c/cfg/" + name + ".conf";
    }
    // p owns the path text and v borrows it, so both stay alive until the store's Open has
    // returned. Nothing is cleared afterwards.
    HRESULT Open(CCfgFileStore& s) {
        Bstr p(u"c:\\cfg\\" + platform::ToUtf16(name) + u".conf");
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = p.get();
        return s.Open(&v);
    }
    std::shared_ptr<ManualCfgClock> clock;
    std::string name;
    std::string host;
};

struct RecordingSink : CCfgStoreSink {
    std::vector<GUID> items;
    // The GUID is copied, so the list does not depend on the caller's pointer after the call.
    void ItemWritten(const GUID* item, const FILETIME*) override { items.push_back(*item); }
};

TEST_F(StoreTest, FileLayoutIsExact) {
    CCfgFileStore store(clock);
    ASSERT_EQ(Open(store), S_OK);
    FILETIME ft = TicksToFileTime(kT);
    // The two Cyrillic letters become the single bytes C6 and B8 of Windows-1251, while the &amp;
    // already in the caller's text must stay as it is and not be escaped again.
    ASSERT_EQ(store.WriteItem(&kItem, &ft, u"<subset><A>\u0416\u0451 &amp; x</A></subset>"), S_OK);
    ASSERT_EQ(store.WriteItem(&kItem2, &ft, u"<subset/>"), S_OK);
    const std::string expected =
        "<?xml version='1.0' encoding='Windows-1251'?>\r\n"
        "<root timestamp=\"01/01/2024 00:00:00:123:4567\">\r\n"
        "\t<item guid=\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\" timestamp=\"01/01/2024 "
        "00:00:00:123:4567\"><subset><A>\xC6\xB8 &amp; x</A></subset></item>\r\n"
        "\t<item guid=\"1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\" timestamp=\"01/01/2024 "
        "00:00:00:123:4567\"><subset/></item>\r\n"
        "</root>\r\n";
    // The store is still open here: WriteItem has brought the file up to date by the time it
    // returns.
    EXPECT_EQ(platform::testing::ReadFile(host), expected);

    // Rewriting keeps the place; the text read back is exactly the caller's.
    FILETIME later = TicksToFileTime(kT + 10'000'000);
    // The new stamp is 10'000'000 ticks, one second, later, so reading it back below tells the
    // second write from the first.
    ASSERT_EQ(store.WriteItem(&kItem, &later, u"<subset><B/></subset>"), S_OK);
    std::string text = platform::testing::ReadFile(host);
    // 1a1b2c3d starts the GUID of the second item. The new content standing before it shows that
    // the item was replaced in its old place and not appended.
    EXPECT_LT(text.find("<B/>"), text.find("1a1b2c3d"));
    ASSERT_EQ(store.Close(), S_OK);

    // A second store on the closed file can know the items from the file alone.
    CCfgFileStore again(clock);
    ASSERT_EQ(Open(again), S_OK);
    FILETIME got{};
    std::optional<std::u16string> content;
    ASSERT_EQ(again.ReadItem(&kItem, &got, &content), S_OK);
    EXPECT_EQ(FileTimeToTicks(got), kT + 10'000'000);
    EXPECT_EQ(content, u"<subset><B/></subset>");
    ASSERT_EQ(again.ReadItem(&kItem2, &got, &content), S_OK);
}

TEST_F(StoreTest, WatchedItemsCallTheSinkAndBadContentIsRefused) {
    CCfgFileStore store(clock);
    ASSERT_EQ(Open(store), S_OK);
    RecordingSink sink;
    store.SetChangeSink(&sink);
    FILETIME ft = TicksToFileTime(kT);
    std::optional<std::u16string> content;
    ASSERT_EQ(store.WatchItem(&kItem), S_OK);
    // Watching an item does not create it: until the first write, a read reports no data.
    EXPECT_EQ(store.ReadItem(&kItem, &ft, &content), cfgerr::kNoData);
    ASSERT_EQ(store.WriteItem(&kItem, &ft, u"<subset/>"), S_OK);
    ASSERT_EQ(store.WriteItem(&kItem2, &ft, u"<subset/>"), S_OK);
    // Both writes succeeded, but the second item is not watched, so one call is expected and not
    // two.
    ASSERT_EQ(sink.items.size(), 1u);
    store.UnwatchItem(&kItem);
    ASSERT_EQ(store.WriteItem(&kItem, &ft, u"<subset><x/></subset>"), S_OK);
    EXPECT_EQ(sink.items.size(), 1u);

    const std::string before = platform::testing::ReadFile(host);
    // One tick later, a rewrite that stamps the current time would no longer give the same bytes,
    // so the comparison below would notice it.
    clock->Advance(1);
    // Plain text is not an XML element. It is refused before the file is touched, otherwise one
    // bad item could make the whole file unreadable.
    EXPECT_EQ(store.WriteItem(&kItem, &ft, u"abc"), E_INVALIDARG);
    EXPECT_EQ(platform::testing::ReadFile(host), before);
}

TEST_F(StoreTest, AWriteTheFileCannotTakeFailsLeavesTheFileAndIsForgotten) {
    CCfgFileStore store(clock);
    ASSERT_EQ(Open(store), S_OK);
    RecordingSink sink;
    store.SetChangeSink(&sink);
    // The item that is going to fail is the watched one. Without this the empty sink below would
    // prove nothing.
    ASSERT_EQ(store.WatchItem(&kItem2), S_OK);
    FILETIME ft = TicksToFileTime(kT);
    ASSERT_EQ(store.WriteItem(&kItem, &ft, u"<subset><A/></subset>"), S_OK);
    const std::string before = platform::testing::ReadFile(host);
    // The file's place taken by a folder: the write fails, nobody hears of it as written.
    std::filesystem::remove(host);
    // The inner folder keeps the directory at the file's path from being empty, so it cannot
    // simply be removed or replaced.
    std::filesystem::create_directories(host + "/blocker");
    EXPECT_TRUE(FAILED(store.WriteItem(&kItem2, &ft, u"<subset><Lost/></subset>")));
    EXPECT_TRUE(sink.items.empty());
    std::optional<std::u16string> content;
    // The failed item must leave the store's memory too, or the next successful write would carry
    // it into the file.
    EXPECT_EQ(store.ReadItem(&kItem2, &ft, &content), cfgerr::kNoData);
    std::filesystem::remove_all(host);
    // The next write holds what was written before, and not the failed item.
    ASSERT_EQ(store.WriteItem(&kItem, &ft, u"<subset><B/></subset>"), S_OK);
    std::string text = platform::testing::ReadFile(host);
    EXPECT_NE(text.find("<B/>"), std::string::npos);
    EXPECT_EQ(text.find("Lost"), std::string::npos);
    // Confirms that the first write had reached the file before the folder took its place.
    EXPECT_FALSE(before.empty());
}

TEST(CfgXml, ATextTheConversionCannotTakeFailsInsteadOfBeingCutShort) {
    // The old content makes the check for an empty output meaningful: a failing call has to clear
    // it.
    std::string out = "x";
    EXPECT_EQ(Config::xml::EncodeWindows1251(u"a\x01b", &out), E_INVALIDARG);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(Config::xml::EncodeWindows1251(u"\u0416 \u4E2D\r\n", &out), S_OK);
    // U+4E2D is not in Windows-1251 and becomes a decimal character reference, 0x4E2D being 20013.
    // The line end passes through unchanged.
    EXPECT_EQ(out, "\xC6 &#20013;\r\n");
}

TEST_F(StoreTest, DamagedOrOddFilesGiveAClearErrorOrADocumentedSkip) {
    // The stamp holds a date alone, which the parser takes as midnight.
    const std::string goodItem =
        "<item guid=\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\" "
        "timestamp=\"01/01/2024\"><subset><A>1</A></subset></item>";
    struct Case {
        const char* name;
        std::string bytes;
        // open is the result expected from opening the file, readsItem whether kItem can be read
        // afterwards. An empty file separates the two: it opens, but holds no item.
        HRESULT open;
        bool readsItem;
    } cases[] = {
        {"not xml", "garbage \x01\x02", cfgerr::kBadConfigFile, false},
        {"truncated", "<?xml version='1.0'?><root><item guid=", cfgerr::kBadConfigFile, false},
        {"wrong root", "<config>" + goodItem + "</config>", cfgerr::kBadConfigFile, false},
        {"braced guid",
         "<root><item guid=\"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}\"><subset/></item></root>",
         kRpcInvalidStringUuid, false},
        {"empty file", "", S_OK, false},
        {"no guid attribute is not an item", "<root><item><subset/></item>" + goodItem + "</root>",
         S_OK, true},
        {"other element name with a guid",
         "<root><thing "
         "guid=\"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\"><subset><A>1</A></subset></thing></root>",
         S_OK, true},
        {"bad time stamp",
         "<root><item guid=\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\" "
         "timestamp=\"x\"><subset/></item></root>",
         S_OK, true},
        {"indented with a comment", "<root>\n  <!-- c -->\n  " + goodItem + "\n</root>", S_OK,
         true},
        {"entity declarations", "<!DOCTYPE root [<!ENTITY e \"x\">]><root>" + goodItem + "</root>",
         S_OK, true},
        // The file is rewritten without its DTD, so a used entity would be lost.
        {"entity used in an item",
         "<!DOCTYPE root [<!ENTITY e \"x\">]><root><item "
         "guid=\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\">"
         "<subset><A>&e;</A></subset></item></root>",
         cfgerr::kBadConfigFile, false},
        {"entity used in an attribute",
         "<!DOCTYPE root [<!ENTITY e \"x\">]><root>" + goodItem + "<other a=\"&e;\"/></root>",
         cfgerr::kBadConfigFile, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // name is the fixture's, so each case overwrites the same file. The store of the case
        // before has gone out of scope by then.
        platform::testing::WriteFile("c/cfg/" + name + ".conf", c.bytes);
        CCfgFileStore store(clock);
        ASSERT_EQ(Open(store), c.open);
        FILETIME ft{};
        std::optional<std::u16string> content;
        // Reading is also tried after a refused open, where it has to fail and not return a partly
        // loaded item.
        EXPECT_EQ(SUCCEEDED(store.ReadItem(&kItem, &ft, &content)), c.readsItem);
        if (FAILED(c.open)) {
            // Refused: nothing is ever written over it.
            FILETIME now = TicksToFileTime(kT);
            EXPECT_FALSE(SUCCEEDED(store.WriteItem(&kItem2, &now, u"<subset/>")));
            store.Close();
            // Compared after Close, so a write delayed until closing would be caught too.
            EXPECT_EQ(platform::testing::ReadFile(host), c.bytes);
        }
    }
}

TEST_F(StoreTest, DuplicateItemsKeepTheFirstAndLoseNothing) {
    platform::testing::WriteFile(
        "c/cfg/" + name + ".conf",
        "<root><item "
        "guid=\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\"><subset><A>first</A></subset></item>"
        "<item guid=\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\"><subset><A>second</A></subset></item>"
        "<extra keep=\"1\"/></root>");
    CCfgFileStore store(clock);
    ASSERT_EQ(Open(store), S_OK);
    FILETIME ft{};
    std::optional<std::u16string> content;
    ASSERT_EQ(store.ReadItem(&kItem, &ft, &content), S_OK);
    EXPECT_EQ(content, u"<subset><A>first</A></subset>");
    // The store writes the file as a whole, so saving an unrelated item shows what it kept of the
    // parts it does not serve: the second duplicate and the unknown element.
    ASSERT_EQ(store.WriteItem(&kItem2, &ft, u"<subset/>"), S_OK);
    std::string text = platform::testing::ReadFile(host);
    EXPECT_NE(text.find("second"), std::string::npos);
    EXPECT_NE(text.find("<extra keep=\"1\"/>"), std::string::npos);
}

CacheEntry Entry(const GUID& data, const char16_t* text, ULONGLONG ts, bool dirty, LONGLONG delay) {
    CacheEntry e;
    e.binding.data = data;
    // With a null text the entry keeps its default empty pointer, which the cache has to tell
    // apart from a text.
    if (text) e.text = std::make_shared<const std::u16string>(text);
    e.timestamp = ts;
    e.dirty = dirty;
    e.delay = delay;
    return e;
}

TEST(ObjectCache, AddKeepsTheOldStampForTheSameTextOnly) {
    CObjectCache cache;
    ULONGLONG stamp = 0;
    EXPECT_EQ(cache.Add(Entry(kItem, u"<a/>", 100, false, 0), &stamp), S_OK);
    EXPECT_EQ(stamp, 100u);
    // The text is unchanged, so the call reports kSameText and hands back the old stamp 100
    // instead of 200.
    EXPECT_EQ(cache.Add(Entry(kItem, u"<a/>", 200, true, kFlushDelay), &stamp),
              CObjectCache::kSameText);
    EXPECT_EQ(stamp, 100u);
    CacheEntry got;
    ASSERT_EQ(cache.Lookup(kItem, got), 0);
    // The merged entry takes the dirty mark from the second add but keeps the delay 0 of the
    // first, so the longer delay does not put off its write.
    EXPECT_TRUE(got.dirty);
    EXPECT_EQ(got.delay, 0);
    // Different case is different text; a null text is never the same.
    EXPECT_EQ(cache.Add(Entry(kItem, u"<A/>", 300, true, kFlushDelay), &stamp), S_OK);
    EXPECT_EQ(cache.Add(Entry(kItem, nullptr, 400, true, kFlushDelay), &stamp), S_OK);
    // Null on null still counts as a change, so the new stamp 500 is taken.
    EXPECT_EQ(cache.Add(Entry(kItem, nullptr, 500, true, kFlushDelay), &stamp), S_OK);
    EXPECT_EQ(stamp, 500u);
    CacheEntry untouched = Entry(kItem2, u"x", 1, false, 0);
    // Lookup returns 1 for a missing key and leaves the caller's entry as it was.
    EXPECT_EQ(cache.Lookup(kItem2, untouched), 1);
    EXPECT_EQ(untouched.timestamp, 1u);
}

TEST(ObjectCache, CollectDueHonoursTheDelayAndMarkCleanTheStamp) {
    CObjectCache cache;
    std::vector<CacheEntry> due;
    LONGLONG next = 0;
    // With nothing dirty there is no next due time, which kNever expresses.
    cache.CollectDue(due, next, false, 0);
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(next, kNever);
    const ULONGLONG t = 1'000'000'000;
    cache.Add(Entry(kItem, u"<a/>", t, true, kFlushDelay));
    // This entry is clean. It has delay 0 and would be due at once if the dirty mark were not
    // checked.
    cache.Add(Entry(kItem2, u"<b/>", t, false, 0));
    cache.CollectDue(due, next, false, t + 90'000'000);
    EXPECT_TRUE(due.empty());
    // next is the time left and not a point in time: the delay of 100'000'000 ticks less the
    // 90'000'000 that have passed.
    EXPECT_EQ(next, 10'000'000);
    // The third argument collects dirty entries without regard to their delay, here at the very
    // moment of the commit.
    cache.CollectDue(due, next, true, t);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(next, kNever);
    // An entry is due exactly at the end of its delay. It is collected a second time because
    // collecting does not make it clean, and the count of one shows that the list is emptied
    // first.
    cache.CollectDue(due, next, false, t + kFlushDelay);
    ASSERT_EQ(due.size(), 1u);
    // A newer commit while the old text was written keeps the entry dirty.
    cache.Add(Entry(kItem, u"<c/>", t + 5, true, kFlushDelay));
    // due[0] carries stamp t while the cache now holds t + 5, so the mark is refused with 1.
    // Clearing it would lose the newer text, which has not been written.
    EXPECT_EQ(cache.MarkClean(due[0]), 1);
    cache.Remove(kItem);
    // An entry removed in the meantime gives the same answer and is not brought back.
    EXPECT_EQ(cache.MarkClean(due[0]), 1);
}

}  // namespace

/*
 * Checks macro expansion, listing and scanning over a placeholder table, and the text made from a
 * file time. Values are set on a CMacroText object and put into given texts, while the list and
 * scan functions need no object and report through callbacks. The expected ids and counts mirror
 * the table, so a change of its entries or their order has to be carried over here.
 */
#include "common/macrotext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wintime.h"

namespace {

TEST(MacroText, ExpandsKnownPlaceholdersAndDropsOtherTokens) {
    CMacroText m;
    m.SetSubject(u"Hello");
    m.SetVirusName(u"EICAR-Test-File");
    m.SetFrom(u"first");
    m.SetFrom(u"second");  // the second value wins
    m.SetTo(nullptr);      // a null value changes nothing
    struct Case {
        const char16_t* text;
        const char16_t* expected;
    } cases[] = {
        {u"Subject: %SUBJECT%.", u"Subject: Hello."},
        {u"%VIRUS_NAME% from %FROM%", u"EICAR-Test-File from second"},
        {u"To: %TO%!", u"To: !"},  // no value: the placeholder goes, the text stays
        {u"100%% sure", u"100% sure"},
        {u"50% off", u"50% off"},  // a lone percent sign stays
        {u"a %b c% d", u"a  d"},   // two unrelated percent signs lose what lies between
        {u"%subject%", u""},       // names are matched with their case
        {u"%PRODUCT_NAME%", u"TVG4Exchange"},
        {u"", u""},
    };
    // One object serves all the cases, so expanding a text must leave the stored values as they
    // were.
    for (const Case& c : cases) EXPECT_EQ(m.ExpandMacros(c.text), c.expected);
    EXPECT_EQ(m.GetMacroValue(u"%SUBJECT%"), u"Hello");
    EXPECT_EQ(m.GetMacroValue(u"%NOPE%"), u"");
}

TEST(MacroText, ListsByKindInTableOrder) {
    std::vector<DWORD> outbreak, all;
    ListMacros(kMacroOutbreakText, [&](const MacroEntry& e) { outbreak.push_back(e.id); });
    ListAllMacros([&](const MacroEntry& e) { all.push_back(e.id); });
    // The ids come in table order, not numeric order, which is why 0 stands last.
    EXPECT_EQ(outbreak, (std::vector<DWORD>{9, 19, 23, 24, 25, 26, 0}));
    ASSERT_EQ(all.size(), 27u);
    EXPECT_EQ(all.front(), 1u);
    EXPECT_EQ(all.back(), 0u);
    std::vector<DWORD> notice;
    ListMacros(kMacroNotificationText, [&](const MacroEntry& e) { notice.push_back(e.id); });
    EXPECT_EQ(notice.size(), 24u);  // all but the three outbreak-only entries
}

TEST(MacroText, ScanSeparatesKnownAndUnknownTokens) {
    std::vector<std::u16string> known, unknown;
    ScanMacros(
        u"%SUBJECT% and %WHAT% and %% and 5% left",
        [&](const MacroEntry& e) { known.push_back(e.name); },
        [&](std::u16string_view t) { unknown.emplace_back(t); });
    // The unpaired percent sign of "5%" is reported to neither callback, while %% counts as a
    // known entry.
    EXPECT_EQ(known, (std::vector<std::u16string>{u"%SUBJECT%", u"%%"}));
    EXPECT_EQ(unknown, (std::vector<std::u16string>{u"%WHAT%"}));
}

TEST(MacroText, FileTimeTextIsLocalWithItsZone) {
    EXPECT_EQ(FormatFileTimeText(FILETIME{0, 0}, true), u"");
    // A day in mid-December keeps the year at 2026 whatever the local zone is.
    SYSTEMTIME st{2026, 12, 4, 17, 9, 5, 7, 0};
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    std::u16string dateOnly = FormatFileTimeText(ft, false);
    std::u16string withTime = FormatFileTimeText(ft, true);
    EXPECT_NE(dateOnly.find(u"2026"), std::u16string::npos);
    // The one extra character is the blank between date and time; something must still follow it.
    ASSERT_GT(withTime.size(), dateOnly.size() + 1);
    EXPECT_EQ(withTime.substr(0, dateOnly.size() + 1), dateOnly + u" ");
    EXPECT_NE(withTime.find(u"UTC"), std::u16string::npos);
}

}  // namespace

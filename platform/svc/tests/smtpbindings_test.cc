// The SMTP event binding store as the SMTP host reads it for every message: each
// binding's values come back as they were written, whatever their length, and a value
// that is missing or of another type reads as the default.
#include "platform/smtpbindings.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"

namespace {

namespace bind = platform::smtpbind;

std::u16string KeyOf(const std::u16string& source, const std::u16string& event,
                     const std::u16string& id) {
    return std::u16string(bind::kStoreRoot) + u"\\" + bind::kSmtpSourceType + u"\\" + source +
           u"\\" + event + u"\\" + id;
}

bind::Binding Make(const std::u16string& source, const std::u16string& id) {
    bind::Binding b;
    b.source = source;
    b.eventType = bind::kInboundCommandEvent;
    b.id = id;
    b.enabled = true;
    b.sinkClass = u"Tvg4esmtp.SmtpEvtFilter";
    b.displayName = u"Фильтр " + id;
    b.rule = u"_EOD";
    b.priority = 7;
    return b;
}

void ExpectSame(const bind::Binding& got, const bind::Binding& want) {
    EXPECT_EQ(got.source, want.source);
    EXPECT_EQ(got.eventType, want.eventType);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.enabled, want.enabled);
    EXPECT_EQ(got.sinkClass, want.sinkClass);
    EXPECT_EQ(got.displayName, want.displayName);
    EXPECT_EQ(got.rule, want.rule);
    EXPECT_EQ(got.priority, want.priority);
}

TEST(SmtpBindings, ListAndGetReadEveryValueAsWritten) {
    bind::Binding first = Make(u"1", u"{A}");
    bind::Binding longer = Make(u"1", u"{B}");
    // Longer than a first small read of the value.
    longer.sinkClass = std::u16string(3000, u's');
    longer.enabled = false;
    longer.priority = 0;
    bind::Binding second = Make(u"2", u"{A}");
    second.rule = u"";
    for (const auto& b : {first, longer, second}) ASSERT_EQ(bind::AddBinding(b), 0);
    // A binding of another event is not listed with these.
    bind::Binding other = Make(u"1", u"{C}");
    other.eventType = u"{OTHER}";
    ASSERT_EQ(bind::AddBinding(other), 0);

    auto all = bind::ListBindings(bind::kInboundCommandEvent);
    ASSERT_EQ(all.size(), 3u);
    ExpectSame(all[0], first);
    ExpectSame(all[1], longer);
    ExpectSame(all[2], second);
    for (const auto& b : {first, longer, second}) {
        auto got = bind::GetBinding(b.source, b.eventType, b.id);
        ASSERT_TRUE(got);
        ExpectSame(*got, b);
    }
    EXPECT_FALSE(bind::GetBinding(u"2", bind::kInboundCommandEvent, u"{B}"));
    ASSERT_EQ(bind::ListBindings(u"{OTHER}").size(), 1u);
    ExpectSame(bind::ListBindings(u"{OTHER}")[0], other);
}

TEST(SmtpBindings, MissingValuesAndValuesOfAnotherTypeReadAsTheDefaults) {
    namespace reg = platform::reg;
    const std::u16string bare = KeyOf(u"1", bind::kInboundCommandEvent, u"{BARE}");
    const std::u16string odd = KeyOf(u"1", bind::kInboundCommandEvent, u"{ODD}");
    // A key with no values at all, and one whose values have the wrong types.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, bare.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              0);
    RegCloseKey(key);
    ASSERT_EQ(reg::SetString(HKEY_LOCAL_MACHINE, odd, u"Enabled", u"1"), 0);
    ASSERT_EQ(reg::SetDword(HKEY_LOCAL_MACHINE, odd, u"SinkClass", 1), 0);
    ASSERT_EQ(reg::SetDword(HKEY_LOCAL_MACHINE, odd, u"DisplayName", 2), 0);
    // An expandable string is a string; text after an embedded NUL is not part of it.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, odd.c_str(), 0, KEY_SET_VALUE, &key), 0);
    const char16_t rule[] = u"_EOD\0tail";
    ASSERT_EQ(RegSetValueExW(key, u"Rule", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(rule),
                             sizeof rule),
              0);
    // A DWORD of two bytes is no DWORD.
    const BYTE shortDword[2] = {3, 0};
    ASSERT_EQ(RegSetValueExW(key, u"Priority", 0, REG_DWORD, shortDword, sizeof shortDword), 0);
    RegCloseKey(key);

    auto all = bind::ListBindings(bind::kInboundCommandEvent);
    ASSERT_EQ(all.size(), 2u);
    for (const auto& b : all) {
        SCOPED_TRACE(std::string(b.id.begin(), b.id.end()));
        EXPECT_EQ(b.source, u"1");
        EXPECT_FALSE(b.enabled);
        EXPECT_EQ(b.sinkClass, u"");
        EXPECT_EQ(b.displayName, u"");
        EXPECT_EQ(b.priority, bind::kDefaultPriority);
        EXPECT_EQ(b.rule, b.id == u"{ODD}" ? u"_EOD" : u"");
        auto got = bind::GetBinding(u"1", bind::kInboundCommandEvent, b.id);
        ASSERT_TRUE(got);
        ExpectSame(*got, b);
    }
}

}  // namespace

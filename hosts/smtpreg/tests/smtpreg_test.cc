// smtpreg and the binding store: the program's exit codes and the bindings it
// switches.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/smtpbindings.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

// Must equal the id that smtpreg itself looks for. With another value -enable would find no
// binding and exit with 2.
constexpr char16_t kSink[] = u"{9C4FEDF6-BD12-4958-A90E-AD5F84C5095E}";

// Runs the program to its end and returns its exit code. If it cannot be started the result is
// DWORD(-1), which is none of the codes 0 to 3 and so fails the caller's comparison as well.
DWORD RunSmtpreg(const std::vector<std::string>& args) {
    DWORD pid = 0;
    HANDLE h = platform::SpawnProcess(platform::testing::BinDir() + "/smtpreg", args, &pid);
    EXPECT_NE(h, nullptr);
    if (!h) return DWORD(-1);
    EXPECT_EQ(WaitForSingleObject(h, 60'000), WAIT_OBJECT_0);  // deadlock guard only
    DWORD code = DWORD(-1);
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return code;
}

platform::smtpbind::Binding Make(const char16_t* source, const char16_t* id, bool enabled) {
    platform::smtpbind::Binding b;
    b.source = source;
    b.eventType = platform::smtpbind::kInboundCommandEvent;
    b.id = id;
    b.enabled = enabled;
    b.sinkClass = u"sink";
    b.displayName = u"SMTP filter";
    b.rule = u"MAIL FROM";
    return b;
}

TEST(Smtpreg, ExitCodes) {
    EXPECT_EQ(RunSmtpreg({}), 1u);
    EXPECT_EQ(RunSmtpreg({"-toggle"}), 1u);
    EXPECT_EQ(RunSmtpreg({"-enable"}), 2u);  // nothing is bound yet
}

TEST(Smtpreg, SwitchesEveryBindingOfTheSinkAndNoOther) {
    // The sink is bound under two sources, and a foreign id shares source 1 with it, so switching
    // by source or stopping at the first match would both be noticed.
    ASSERT_EQ(platform::smtpbind::AddBinding(Make(u"1", kSink, false)), 0);
    ASSERT_EQ(platform::smtpbind::AddBinding(Make(u"2", kSink, false)), 0);
    ASSERT_EQ(platform::smtpbind::AddBinding(
                  Make(u"1", u"{00000000-0000-0000-0000-000000000001}", false)),
              0);
    ASSERT_EQ(RunSmtpreg({"-enable"}), 0u);
    int on = 0;
    for (const auto& b :
         platform::smtpbind::ListBindings(platform::smtpbind::kInboundCommandEvent)) {
        EXPECT_EQ(b.enabled, b.id == kSink) << platform::ToUtf8(b.id);
        on += b.enabled;
        // Switching a binding must leave its other fields alone; the rule stands for them here.
        if (b.id == kSink) {
            EXPECT_EQ(b.rule, u"MAIL FROM");
        }
    }
    EXPECT_EQ(on, 2);
    ASSERT_EQ(RunSmtpreg({"-disable"}), 0u);
    EXPECT_FALSE(platform::smtpbind::FindSinkBinding(kSink)->enabled);
    ASSERT_EQ(
        platform::smtpbind::RemoveBinding(u"1", platform::smtpbind::kInboundCommandEvent, kSink),
        0);
    // With source 1 removed, the lookup by id must find the binding that remains.
    ASSERT_EQ(platform::smtpbind::FindSinkBinding(kSink)->source, u"2");
}

TEST(Smtpreg, NamesThatWouldLeaveTheStoreAreRefused) {
    // A backslash, an empty name and a ".." part are each refused, and the empty list at the end
    // shows that the refused adds wrote nothing.
    EXPECT_NE(platform::smtpbind::AddBinding(Make(u"a\\b", kSink, true)), 0);
    EXPECT_NE(platform::smtpbind::AddBinding(Make(u"", kSink, true)), 0);
    EXPECT_NE(platform::smtpbind::RemoveBinding(u"1", u"x\\..", kSink), 0);
    EXPECT_TRUE(platform::smtpbind::ListBindings(platform::smtpbind::kInboundCommandEvent).empty());
}

}  // namespace

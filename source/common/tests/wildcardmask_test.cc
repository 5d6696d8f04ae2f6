/*
 * Compiles masks with * and ? and matches names against them, through a helper that builds a fresh
 * CWildcardMask for each pair. A mask has to cover the whole name, and letter case counts.
 * Malformed masks must already fail in Compile, with an exception, so Match is not reached for
 * them.
 */
#include "common/wildcardmask.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

bool Matches(const char* mask, const std::string& name) {
    CWildcardMask m;
    m.Compile(mask);
    return m.Match(name);
}

struct Case {
    const char* mask;
    const char* name;
    bool match;
};

TEST(WildcardMask, MatchesAsTheMaskLanguageSays) {
    const Case cases[] = {
        {"*", "", true},
        {"*", "anything.at.all", true},
        {"*.exe", ".exe", true},
        {"*.exe", "setup.exe", true},
        {"*.exe", "setup.exe.txt", false},
        {"*.exe", "SETUP.EXE", false},
        {"*.exe", "setup.exf", false},
        {"?", "a", true},
        {"?", "", false},
        {"?", "ab", false},
        {"*?", "", false},
        {"*?", "x", true},
        {"*?", "xyz", true},
        {"a*b", "ab", true},
        {"a*b", "a123b", true},
        {"a*b", "abc", false},
        {"a*b", "ba", false},
        {"a*", "a", true},
        {"a*", "abc", true},
        {"a*", "ba", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*a*", "bab", true},
        {"*a*", "bbb", false},
        {"abc", "abc", true},
        {"abc", "abcd", false},
        {"?*", "", false},
        {"?*", "z", true},
        // Repeated letters need the automaton's several live states.
        {"*ab", "aab", true},
        {"*aab", "aaab", true},
        {"x*y*z", "x__y__y__z", true},
        {"x*y*z", "x__z__y", false},
    };
    // The message prints the pair, since all cases share one line of code.
    for (const Case& c : cases)
        EXPECT_EQ(Matches(c.mask, c.name), c.match) << c.mask << " ~ \"" << c.name << "\"";
}

TEST(WildcardMask, RejectsEmptyMaskAndDoubleStar) {
    for (const char* bad : {"", "**", "a**b", "*.**"}) {
        CWildcardMask m;
        try {
            m.Compile(bad);
            // Reached only if Compile returns. An exception of another type is not caught below
            // and fails the test as well.
            ADD_FAILURE() << "accepted \"" << bad << "\"";
        } catch (const std::invalid_argument& e) {
            // The text is compared exactly, so rewording the exception breaks this test.
            EXPECT_STREQ(e.what(), "Bad format of regular expression");
        }
    }
}

TEST(WildcardMask, BytesOutsideTheMaskMatchOnlyWildcards) {
    // Non-ASCII bytes (a Windows-1251 name) and byte 1 itself take the "other" symbol.
    EXPECT_TRUE(Matches("*.doc", "\xcf\xf0\xe8\xec\xe5\xf0.doc"));
    // Byte 1 does not occur in the mask, so '?' takes it but the letter 'a' in the next check does
    // not.
    EXPECT_TRUE(Matches("?.txt", "\x01.txt"));
    EXPECT_FALSE(Matches("a.txt", "\x01.txt"));
    // A non-ASCII byte that is written in the mask matches itself like a letter; 0xF0 is not in
    // the mask and cannot stand in for it.
    EXPECT_TRUE(Matches("\xcf*", "\xcf\xf0"));
    EXPECT_FALSE(Matches("\xcf*", "\xf0\xcf"));
}

}  // namespace

#include "desktop/manifest/wildcard.hpp"

#include <gtest/gtest.h>

namespace zorla::desktop::manifest {
namespace {

TEST(WildcardMatch, MatchesTheWholeText) {
    struct Case {
        const char* pattern;
        const char* text;
        QuestionMark question_mark;
        bool matches;
    };
    const Case cases[] = {
        {"main", "main", QuestionMark::any_byte, true},
        {"main", "main2", QuestionMark::any_byte, false},
        {"main", "mai", QuestionMark::any_byte, false},
        {"main", "", QuestionMark::any_byte, false},
        {"*", "", QuestionMark::any_byte, true},
        {"*", "quick-chat", QuestionMark::any_byte, true},
        {"quick-*", "quick-chat", QuestionMark::any_byte, true},
        {"quick-*", "quick", QuestionMark::any_byte, false},
        {"*-chat", "quick-chat", QuestionMark::any_byte, true},
        {"m?in", "main", QuestionMark::any_byte, true},
        {"m?in", "min", QuestionMark::any_byte, false},
        {"m?in", "main", QuestionMark::literal, false},
        {"m?in", "m?in", QuestionMark::literal, true},
        {"/*", "/", QuestionMark::literal, true},
        {"/*", "/a/b?c", QuestionMark::literal, true},
        {"/*", "", QuestionMark::literal, false},
        {"/a/*/c", "/a/b/c/c", QuestionMark::literal, true},
        {"/a/*/c", "/a/c", QuestionMark::literal, false},
        {"a*b*c", "aXbYbZc", QuestionMark::literal, true},
        {"a*b*c", "aXbYbZ", QuestionMark::literal, false},
        {"**", "x", QuestionMark::literal, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wildcard_match(c.pattern, c.text, c.question_mark), c.matches) << c.pattern << " / " << c.text;
    }
}

TEST(WildcardMatch, StaysLinearOnPatternsThatWouldBacktrack) {
    const std::string text(20000, 'a');
    EXPECT_FALSE(wildcard_match("*a*a*a*a*a*a*a*a*b", text, QuestionMark::literal));
}

}  // namespace
}  // namespace zorla::desktop::manifest

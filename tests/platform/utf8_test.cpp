#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar {
namespace {

TEST(Utf8PrefixWithin, NeverEndsInsideACharacter) {
    const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
    struct Case {
        std::string text;
        size_t max;
        std::string want;
    } cases[] = {
        {"short", 10, "short"},
        {"exact", 5, "exact"},
        {"abcdef", 3, "abc"},
        {"a" + e, 2, "a"},  // the cut falls inside é
        {"a" + e, 3, "a" + e},
        {euro + euro, 4, euro},  // one byte into the second €
        {euro + euro, 5, euro},  // two bytes into it
        {"ab" + face, 5, "ab"},  // inside a four-byte character, at each of its bytes
        {"ab" + face, 4, "ab"},
        {"ab" + face, 3, "ab"},
        {"ab" + face, 6, "ab" + face},
        {"x\x80\x80\x80\x80\x80", 5, "x\x80\x80\x80\x80"},  // not UTF-8 there: cut where asked
        {e, 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::prefixWithin(c.text, c.max), c.want) << c.text << " within " << c.max;
}

}  // namespace
}  // namespace quillmar

/*
 * Checks, without a database or a request, how stored permission text becomes words, which need
 * each word covers and how text is escaped for log lines.
 */
#include "server/middleware/delegation.h"
#include "platform/quote.h"

#include <gtest/gtest.h>

namespace quillmar::middleware {
namespace {

using Words = std::vector<std::string>;

// One element that is not text voids the whole list: ["read", 1] gives no words, not "read".
// Malformed text gives an empty list too, so it grants nothing and raises no error.
TEST(ParsePerms, KeepsOnlyArraysOfTexts) {
    const std::vector<std::pair<std::string, Words>> cases = {
        {"", {}},
        {R"(["read","edit"])", {"read", "edit"}},
        {R"( [ "send" ] )", {"send"}},
        {"[]", {}},
        {"null", {}},
        {R"({"read":true})", {}},
        {R"("read")", {}},
        {R"(["read", 1])", {}},
        {"[\"read\"", {}},
        {"not json", {}},
    };
    for (const auto& [stored, words] : cases) EXPECT_EQ(parsePerms(stored), words) << stored;
}

TEST(Grants, EachWordGrantsOnlyItselfAndOldSendWordsGrantSend) {
    struct Case {
        Words words;
        bool read, edit, send;
    };
    // Words are compared exactly, so "READ" grants nothing, and unknown words are passed over
    // without an error.
    const std::vector<Case> cases = {
        {{"read"}, true, false, false},
        {{"edit"}, false, true, false},  // editing does not imply reading
        {{"send"}, false, false, true},
        {{"compose"}, false, false, true},
        {{"reply"}, false, false, true},
        {{"read", "edit", "send"}, true, true, true},
        {{"READ", "write", "admin", ""}, false, false, false},
        {{}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(grants(c.words, Need::Read), c.read);
        EXPECT_EQ(grants(c.words, Need::Edit), c.edit);
        EXPECT_EQ(grants(c.words, Need::Send), c.send);
        // Not covered even by the row that holds read, edit and send together.
        EXPECT_FALSE(grants(c.words, Need::Never));
    }
}

TEST(Quote, EscapesWhatCouldBreakALogLine) {
    EXPECT_EQ(quote("alice@x.test"), R"("alice@x.test")");
    EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(quote("a\nb\r\tc"), R"("a\nb\r\tc")");
    EXPECT_EQ(quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
    EXPECT_EQ(quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");     // UTF-8 kept
    EXPECT_EQ(quote("\xC2\x85"), R"("\u0085")");            // a C1 control
    EXPECT_EQ(quote("\xE2\x80\xA8"), R"("\u2028")");        // line separator
    // 0xC3 opens a two-byte sequence that is cut off here, so it is escaped as a single byte.
    EXPECT_EQ(quote("\xFF\xC3"), R"("\xff\xc3")");          // invalid bytes
    EXPECT_EQ(quote("\xED\xA0\x80"), R"("\xed\xa0\x80")");  // an encoded surrogate
}

}  // namespace
}  // namespace quillmar::middleware

/*
 * Checks how address headers and the split fields of an IMAP envelope become Address values of a
 * display name and an address. parseAddressList() is run over a table of raw headers, both well
 * formed and broken, and the whole list is compared in order. firstAddress() is checked on a list
 * and on empty input. envelopeAddress() gets name, mailbox and host apart and has to rebuild the
 * address, quoting the local part where needed.
 */
#include "platform/mime/address.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quillmar::mime {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Address, outside the unnamed one below. Without it a failed comparison would not print in this
// readable form.
void PrintTo(const Address& a, std::ostream* os) { *os << '{' << a.name << " | " << a.address << '}'; }

namespace {

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct ListCase {
    const char* name;
    std::string raw;
    std::vector<Address> want;
};

class ParseAddressList : public ::testing::TestWithParam<ListCase> {};

// Comparing whole vectors checks the number and order of addresses as well as their content.
TEST_P(ParseAddressList, Parses) {
    const ListCase& c = GetParam();
    EXPECT_EQ(parseAddressList(c.raw), c.want);
}

// A group gives its members in place and loses its own name, so an empty group gives no address at
// all. A comma separates addresses only outside quotes. With no name before the address, a
// trailing comment serves as the name, and an address without a domain is kept as written.
INSTANTIATE_TEST_SUITE_P(
    Lists, ParseAddressList,
    ::testing::Values(
        ListCase{"bare", "ann@example.com", {{"", "ann@example.com"}}},
        ListCase{"angle_only", "<ann@example.com>", {{"", "ann@example.com"}}},
        ListCase{"named", "Ann Lee <ann@example.com>", {{"Ann Lee", "ann@example.com"}}},
        ListCase{"quoted_name_with_comma",
                 "\"Lee, Ann\" <ann@example.com>, Bob <bob@example.org>",
                 {{"Lee, Ann", "ann@example.com"}, {"Bob", "bob@example.org"}}},
        ListCase{"quoted_name_with_escapes",
                 R"("Ann \"the boss\" Lee" <ann@example.com>)",
                 {{"Ann \"the boss\" Lee", "ann@example.com"}}},
        ListCase{"encoded_name", "=?UTF-8?Q?J=C3=B6rg?= <j@example.de>", {{"Jörg", "j@example.de"}}},
        ListCase{
            "encoded_word_inside_quotes", "\"=?ISO-8859-1?Q?Ren=E9?=\" <r@example.fr>", {{"René", "r@example.fr"}}},
        ListCase{"comment_as_name", "ann@example.com (Ann Lee)", {{"Ann Lee", "ann@example.com"}}},
        ListCase{"group_members_in_place",
                 "Team: ann@example.com, \"Bob B\" <bob@example.org>;, carl@example.net",
                 {{"", "ann@example.com"}, {"Bob B", "bob@example.org"}, {"", "carl@example.net"}}},
        ListCase{"empty_group", "undisclosed-recipients:;", {}},
        ListCase{"folded",
                 "Ann <ann@example.com>,\r\n Bob <bob@example.org>",
                 {{"Ann", "ann@example.com"}, {"Bob", "bob@example.org"}}},
        ListCase{
            "empty_elements_skipped", "a@example.com,, ,b@example.com", {{"", "a@example.com"}, {"", "b@example.com"}}},
        ListCase{"no_domain", "foo", {{"", "foo"}}}, ListCase{"named_no_domain", "Foo <foo>", {{"Foo", "foo"}}},
        ListCase{"empty", "", {}}, ListCase{"blank", "  \t ", {}},
        // A comment left open after a domain literal: the parser must not
        // lose memory on it, and the address before it stands, the comment
        // as its name as a closed one would be.
        ListCase{"literal_then_open_comment", "b@[1.2.3.4] (", {{"", "b@[1.2.3.4]"}}},
        ListCase{"literal_then_open_nested_comment", "a@b.c, d@[e] ((x)", {{"", "a@b.c"}, {"(x)", "d@[e]"}}},
        ListCase{"literal_then_open_comment_with_quote", "d@[e] (\"(\")", {{"()", "d@[e]"}}},
        ListCase{"literal_then_comment_ending_in_backslash", "d@[e] (\\", {{"", "d@[e]"}}},
        ListCase{"quote_before_literal_then_open_comment", "=\",b@[](", {{"", "b@[]"}}},
        ListCase{"parenthesis_quoted_after_literal", "b@[x], \"Ann (\" <c@d.e>", {{"", "b@[x]"}, {"Ann (", "c@d.e"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseAddressListBroken, UnterminatedAngleStillYieldsTheAddress) {
    auto got = parseAddressList("Ann <ann@example.com");
    // Must stop the test on failure, since got[0] on an empty vector is undefined behaviour.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address, "ann@example.com");
}

TEST(FirstAddress, TakesTheFirstOrNothing) {
    EXPECT_EQ(firstAddress("Ann <ann@example.com>, bob@example.org"), (Address{"Ann", "ann@example.com"}));
    // No address is reported as an empty Address, not as an error, so callers have to test for
    // empty fields.
    EXPECT_EQ(firstAddress(""), Address{});
}

TEST(EnvelopeAddress, DecodesTheNameAndJoinsMailboxAndHost) {
    // The base64 text holds the UTF-8 bytes of Jörg; only the name is decoded, while mailbox and
    // host are joined with "@".
    EXPECT_EQ(envelopeAddress("=?UTF-8?B?SsO2cmc=?=", "joerg", "example.de"), (Address{"Jörg", "joerg@example.de"}));
    EXPECT_EQ(envelopeAddress("", "ann", "example.com"), (Address{"", "ann@example.com"}));
    // A plain name passes through unchanged; the "&" has no special meaning here.
    EXPECT_EQ(envelopeAddress("Tom & Jerry", "tj", "example.com").name, "Tom & Jerry");
}

TEST(EnvelopeAddress, NullSenderIsEmptyAndQuotedLocalPartsKeepTheirQuotes) {
    struct Case {
        std::string name, mailbox, host;
        Address want;
    };
    const std::vector<Case> cases = {
        {"MAILER-DAEMON", "MISSING_MAILBOX", "MISSING_DOMAIN", {"MAILER-DAEMON", ""}},
        {"", "MISSING_MAILBOX", "MISSING_DOMAIN", {"", ""}},
        {"Mail Delivery System", "", "", {"Mail Delivery System", ""}},
        {"", "john doe", "example.test", {"", "\"john doe\"@example.test"}},
        {"", "\"john doe\"", "example.test", {"", "\"john doe\"@example.test"}},
        {"", "say \"hi\"\\", "example.test", {"", "\"say \\\"hi\\\"\\\\\"@example.test"}},
        {"", ".lead", "example.test", {"", "\".lead\"@example.test"}},
        {"", "first.last+tag", "example.test", {"", "first.last+tag@example.test"}},
        {"", "größe", "example.test", {"", "größe@example.test"}},
        // A header address without a domain is kept as it was written, never
        // with the server's placeholder for the missing part.
        {"Foo", "foo", "MISSING_DOMAIN", {"Foo", "foo"}},
        {"", "foo", "", {"", "foo"}},
        {"", "john doe", "MISSING_DOMAIN", {"", "\"john doe\""}},
        {"", "MISSING_MAILBOX", "example.test", {"", "@example.test"}},
    };
    // Only the mailbox is printed on failure, and several cases share one, so the compared values
    // tell them apart.
    for (const auto& c : cases) EXPECT_EQ(envelopeAddress(c.name, c.mailbox, c.host), c.want) << c.mailbox;
}

}  // namespace
}  // namespace quillmar::mime

/*
 * Pins down the text helpers around spam scoring: splitting a raw header block into a lower-cased
 * map, finding key=value pairs, taking the domain out of an address, reading a number prefix and
 * recognising junk folder paths. The tests pass literal strings straight to free functions and
 * share no state, so they can run in any order. The table-driven ones print the input on failure,
 * because the loop line alone would not tell which row broke.
 */
#include "spam/headers.h"
#include "spam/junk_folder.h"
#include "spam/text.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::spam {
namespace {

TEST(ParseHeadersFromRaw, ReadsNamesLowerCasedAndValuesTrimmed) {
    HeaderMap h = parseHeadersFromRaw("Message-ID:  <a@b>  \r\nX-Spam-Flag: YES\r\nTo:\r\n");
    EXPECT_EQ(h.at("message-id"), "<a@b>");
    EXPECT_EQ(h.at("x-spam-flag"), "YES");
    EXPECT_EQ(h.at("to"), "");
    // headerValue answers "" for an absent name, where at() would throw, so through it a missing
    // header looks the same as the empty To above.
    EXPECT_EQ(headerValue(h, "date"), "");
}

TEST(ParseHeadersFromRaw, JoinsFoldedLinesWithSingleSpaces) {
    HeaderMap h = parseHeadersFromRaw(
        "Subject: first part\r\n"
        "     second part   \r\n"
        "\tthird part\r\n"
        "Date: x\r\n");
    // Each continuation is trimmed at both ends before it is joined, so neither the five spaces
    // nor the tab survive. Date has no indent and therefore ends the folding.
    EXPECT_EQ(h.at("subject"), "first part second part third part");
    EXPECT_EQ(h.at("date"), "x");
}

TEST(ParseHeadersFromRaw, KeepsTheLastOfARepeatedHeader) {
    HeaderMap h = parseHeadersFromRaw(
        "Authentication-Results: mx; spf=fail\r\n"
        "Authentication-Results: mx; spf=pass\r\n");
    EXPECT_EQ(h.at("authentication-results"), "mx; spf=pass");
}

TEST(ParseHeadersFromRaw, StopsAtTheFirstEmptyLine) {
    HeaderMap h = parseHeadersFromRaw("From: a@b\r\n\r\nX-Spam-Flag: YES\r\n");
    EXPECT_EQ(h.count("x-spam-flag"), 0u);
    // Bare line feeds and stray carriage returns before them count the same.
    h = parseHeadersFromRaw("From: a@b\r\r\n\nDate: x\n");
    // Both carriage returns go with the line end, and the bare line feed after them is an empty
    // line, so Date already belongs to the body.
    EXPECT_EQ(h.at("from"), "a@b");
    EXPECT_EQ(h.count("date"), 0u);
}

TEST(ParseHeadersFromRaw, SkipsLinesWithoutColonAndKeepsTheCurrentHeader) {
    HeaderMap h = parseHeadersFromRaw(
        "Subject: one\r\n"
        "garbage line\r\n"
        " two\r\n");
    // The line without a colon neither extends the subject nor closes it, so the indented line
    // after it still attaches to "one".
    EXPECT_EQ(h.at("subject"), "one two");
    EXPECT_EQ(h.size(), 1u);
}

TEST(ParseHeadersFromRaw, AnIndentedFirstLineIsAHeader) {
    // Indentation means continuation only when there is a header to continue. Here there is none
    // yet, so the line is read as a header and its name trimmed.
    HeaderMap h = parseHeadersFromRaw("  X-First: 1\r\nX-Second: 2");
    EXPECT_EQ(h.at("x-first"), "1");
    EXPECT_EQ(h.at("x-second"), "2");  // no final line break: read to the end
}

// The value is compared as a prefix right behind the equals sign: "failed" matches fail, but
// "softfail" does not, since it starts with other letters.
TEST(ContainsWord, MatchesKeyEqualsValue) {
    struct Case {
        const char* text;
        const char* key;
        const char* value;
        bool want;
    } cases[] = {
        {"mx; spf=fail smtp.mailfrom=x", "spf", "fail", true},
        {"mx; SPF = FAIL", "spf", "fail", true},
        {"mx; spf=failed", "spf", "fail", true},
        {"mx; spf=softfail", "spf", "fail", false},
        {"mx; spf=softfail", "spf", "softfail", true},
        {"mx; spf\t=fail", "spf", "fail", false},  // only spaces are skipped
        {"mx; spf=\tfail", "spf", "fail", false},
        {"mx; spf pass; spf=fail", "spf", "fail", true},  // a later occurrence qualifies
        {"mx; dkim=pass", "spf", "fail", false},
        {"", "spf", "fail", false},
    };
    for (const auto& c : cases) EXPECT_EQ(containsWord(c.text, c.key, c.value), c.want) << c.text;
}

// The text inside the last "<" wins over the whole string, which is why the at sign in the quoted
// name is ignored. What follows the last at sign is then trimmed and lower-cased.
TEST(ExtractDomain, ReadsBareAndNamedForms) {
    struct Case {
        const char* address;
        const char* want;
    } cases[] = {
        {"ann@Example.COM", "example.com"},
        {"Ann Lee <ann@Example.com>", "example.com"},
        {"\"a@b\" <ann@example.com>", "example.com"},
        {"x <y> <ann@ example.org >", "example.org"},  // last "<" and trimmed
        {"Ann <>", ""},                                // nothing between: whole text, no at sign
        {"a@b@c.net", "c.net"},
        {"no-at-sign", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(extractDomain(c.address), c.want) << c.address;
}

TEST(Tld, KeepsTheLastTwoLabels) {
    EXPECT_EQ(tld("mail.example.com"), "example.com");
    EXPECT_EQ(tld("example.com"), "example.com");
    EXPECT_EQ(tld("localhost"), "localhost");
}

TEST(ReadLeadingNumber, ReadsADecimalPrefix) {
    EXPECT_EQ(readLeadingNumber("5.1"), 5.1);
    EXPECT_EQ(readLeadingNumber("  12.5 required=5"), 12.5);
    EXPECT_EQ(readLeadingNumber("-3"), -3);
    EXPECT_EQ(readLeadingNumber("+7."), 7);
    // An exponent counts only with digits behind it: "2e1x" gives 2 * 10 = 20, while "3e" falls
    // back to 3.
    EXPECT_EQ(readLeadingNumber("2e1x"), 20);
    EXPECT_EQ(readLeadingNumber("3e"), 3);
    EXPECT_FALSE(readLeadingNumber("high"));
    EXPECT_FALSE(readLeadingNumber("-"));
    EXPECT_FALSE(readLeadingNumber(""));
}

// A name must fill the whole path or its last level after "." or "/". "Junk/Old" ends in Old and
// "MyJunk" has no separator, so neither matches.
TEST(IsJunkFolder, MatchesWholeNamesAndLastLevels) {
    struct Case {
        const char* path;
        bool want;
    } cases[] = {
        {"Junk", true},
        {"SPAM", true},
        {"INBOX.Junk", true},
        {"Junk E-mail", true},
        {"Junk Email", true},
        {"Bulk Mail", true},
        {"[Gmail]/Spam", true},
        {"[Gmail]/Junk", true},
        {"Correo no deseado", true},
        {"Archive/spam", true},
        {"INBOX", false},
        {"Junkyard", false},
        {"Spam Reports", false},
        {"MyJunk", false},
        {"Junk/Old", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isJunkFolder(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace quillmar::spam

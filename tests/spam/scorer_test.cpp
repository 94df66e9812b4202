/*
 * Exercises scoreSpam as a whole: how points of separate rules add up, where the verdict flips, in
 * which order reasons appear, and how the own-domain exemption overrides the rest. Many tests go
 * through a small wrapper that fixes the subject and the instant, so the date rule answers the
 * same on any day. One test leaves the instant out to reach the real clock, and one starts from
 * raw text, so that parsing and scoring are checked in sequence.
 */
#include "spam/scorer.h"
#include "spam/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::spam {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;
using Reasons = std::vector<std::string>;

// Same instant as the Date in completeHeaders, so the date rule finds no distance.
const std::chrono::sys_seconds kNow = sys_days{std::chrono::year{2025} / 6 / 15} + 12h;

HeaderMap completeHeaders() {
    return HeaderMap{
        {"message-id", "<m1@example.com>"},
        {"date", "Sun, 15 Jun 2025 12:00:00 +0000"},
        {"to", "ann@example.com"},
    };
}

// Lets a test name only what differs from a neutral call. The subject is always empty here, so
// tests about subject rules must call scoreSpam themselves.
SpamResult score(const HeaderMap& headers, std::vector<std::string> flags = {}, bool inJunk = false,
                 std::string from = "", std::string ownDomain = "") {
    return scoreSpam(headers, from, "", inJunk, flags, ownDomain, kNow);
}

TEST(ScoreSpam, EmptyMessageScoresFiftyAndIsNotSpam) {
    SpamResult r = scoreSpam({}, "", "", false, {}, "", kNow);
    EXPECT_EQ(r.score, 50);
    EXPECT_FALSE(r.isSpam);
    ASSERT_TRUE(r.reasons);
    // An absent To counts as an empty one: 30 + 15 + 5 = 50.
    EXPECT_EQ(*r.reasons, (Reasons{"Missing Message-ID", "Missing Date", "Empty To header"}));
}

TEST(ScoreSpam, CleanMessageHasNoReasonsAtAll) {
    SpamResult r = score(completeHeaders());
    EXPECT_EQ(r.score, 0);
    EXPECT_FALSE(r.isSpam);
    EXPECT_FALSE(r.reasons.has_value());
}

TEST(ScoreSpam, SpamFromEightyPoints) {
    HeaderMap h = completeHeaders();
    h["x-spam-score"] = "20";                 // 60
    h["x-php-originating-script"] = "x.php";  // 15
    SpamResult below = score(h);
    EXPECT_EQ(below.score, 75);
    EXPECT_FALSE(below.isSpam);

    h["to"] = "";  // 5 more
    SpamResult at = score(h);
    EXPECT_EQ(at.score, 80);
    EXPECT_TRUE(at.isSpam);

    // The folder alone reaches the limit, without help from any header.
    SpamResult junkOnly = score(completeHeaders(), {}, true);
    EXPECT_EQ(junkOnly.score, 80);
    EXPECT_TRUE(junkOnly.isSpam);
    EXPECT_EQ(*junkOnly.reasons, Reasons{"In Junk/Spam IMAP folder"});
}

TEST(ScoreSpam, NoUpperBound) {
    HeaderMap h{{"x-spam-flag", "YES"}, {"x-spam-status", "Yes, score=30"}, {"x-spam-score", "40"}};
    SpamResult r = score(h, {"$junk"}, true);
    // The status gives 130 for a score above 20, and the 50 comes from the three missing headers.
    // The sum is 485, with no cap.
    EXPECT_EQ(r.score, 100 + 130 + 100 + 50 + 80 + 25);
}

// The flag is compared as a whole and needs its dollar sign. Two spellings in one message still
// give 25, not 50.
TEST(ScoreSpam, JunkKeywordInAnyCaseCountsOnce) {
    struct Case {
        std::vector<std::string> flags;
        int points;
    } cases[] = {
        {{"$junk"}, 25},  {{"$Junk"}, 25}, {{"\\Seen", "$JUNK", "$junk"}, 25}, {{"junk"}, 0}, {{"$notjunk"}, 0},
        {{"$junked"}, 0}, {{}, 0},
    };
    for (const auto& c : cases) {
        SpamResult r = score(completeHeaders(), c.flags);
        EXPECT_EQ(r.score, c.points) << ::testing::PrintToString(c.flags);
        // Rows with zero points carry no reason list, so dereferencing it would be undefined.
        if (c.points) {
            EXPECT_EQ(*r.reasons, Reasons{"$Junk IMAP flag set"});
        }
    }
}

TEST(ScoreSpam, ReasonsFollowRuleOrder) {
    // The table lacks Message-ID and Date on purpose, so that reasons from headers, subject,
    // folder and flag all appear. The subject has 12 capitals and three exclamation marks, enough
    // for both subject rules.
    HeaderMap h{{"x-spam-flag", "YES"}, {"authentication-results", "dkim=fail"}, {"to", "a@b.c"}};
    SpamResult r = scoreSpam(h, "", "FREE!!! MONEY NOW", true, std::vector<std::string>{"$junk"}, "", kNow);
    EXPECT_EQ(*r.reasons, (Reasons{"X-Spam-Flag: YES", "DKIM: fail", "Missing Message-ID", "Missing Date",
                                   "Subject mostly ALL CAPS", "Excessive punctuation in subject",
                                   "In Junk/Spam IMAP folder", "$Junk IMAP flag set"}));
    EXPECT_EQ(r.score, 100 + 30 + 30 + 15 + 10 + 10 + 80 + 25);
}

TEST(ScoreSpam, OwnDomainIsExemptWhateverTheHeadersSay) {
    HeaderMap h{{"x-spam-flag", "YES"}};
    SpamResult r = score(h, {"$junk"}, true, "Boss <boss@Example.COM>", "example.com");
    EXPECT_EQ(r.score, 0);
    EXPECT_FALSE(r.isSpam);
    // The exemption reason replaces all others. The escapes spell a UTF-8 em dash, and the space
    // behind them ends the last one.
    EXPECT_EQ(*r.reasons, Reasons{"Own domain \xE2\x80\x94 exempt from spam scoring"});

    EXPECT_EQ(score(h, {}, false, "boss@example.com", "EXAMPLE.com").score, 0);  // case on both sides
}

// Unlike the Reply-To rule, a subdomain is not enough here. An empty own domain or a sender
// without a domain turns the exemption off, so the spam flag counts again.
TEST(ScoreSpam, OwnDomainNeedsAnExactDomain) {
    HeaderMap h{{"x-spam-flag", "YES"}};
    EXPECT_GT(score(h, {}, false, "boss@mail.example.com", "example.com").score, 0);
    EXPECT_GT(score(h, {}, false, "boss@example.com", "").score, 0);
    EXPECT_GT(score(h, {}, false, "", "example.com").score, 0);
    EXPECT_GT(score(h, {}, false, "boss", "example.com").score, 0);
}

TEST(ScoreSpam, OnlyXSpamFlagOnACompleteMessageIsSpam) {
    HeaderMap h = completeHeaders();
    h["x-spam-flag"] = "YES";
    SpamResult r = score(h);
    EXPECT_EQ(r.score, 100);
    EXPECT_TRUE(r.isSpam);
}

TEST(ScoreSpam, ReadsTheRawBlockAsParsed) {
    const char* raw =
        "Message-ID: <m1@example.com>\r\n"
        "Date: Sun, 15 Jun 2025 12:00:00 +0000\r\n"
        "To: ann@example.com\r\n"
        "Authentication-Results: mx.example.com;\r\n"
        "\tspf=fail smtp.mailfrom=x.test;\r\n"
        "\tdkim=fail header.d=x.test\r\n"
        "Authentication-Results: mx.example.com; spf=softfail\r\n"
        "X-Spam-Status: Yes, score=12.5 required=5.0 tests=A,\r\n"
        " B,C\r\n"
        "\r\n"
        "X-Spam-Flag: YES\r\n";
    SpamResult r = score(parseHeadersFromRaw(raw));
    // The second Authentication-Results replaces the first with its folded failures, leaving
    // softfail at 5. The status score of 12.5 gives 100, and the flag after the empty line is body
    // text.
    EXPECT_EQ(*r.reasons, (Reasons{"X-Spam-Status: Yes, score=12.5 required=5.0 tests=A, B,C", "SPF: softfail"}));
    EXPECT_EQ(r.score, 105);
}

TEST(ScoreSpam, WithoutAnInstantUsesTheClock) {
    HeaderMap h = completeHeaders();
    h["date"] = "Mon, 01 Jan 2001 00:00:00 +0000";
    SpamResult r = scoreSpam(h, "", "", false, {}, "");
    ASSERT_TRUE(r.reasons);
    ASSERT_EQ(r.reasons->size(), 1u);
    // The hours grow with the real clock, so only the fixed start of the reason can be compared.
    EXPECT_TRUE(r.reasons->front().starts_with("Date header far from current: "));
}

}  // namespace
}  // namespace quillmar::spam

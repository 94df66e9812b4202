// Each rule alone, on top of a header table that fires nothing.
#include "spam/rules.h"
#include "spam/scorer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::spam {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// 2025-06-15 12:00:00 UTC.
const std::chrono::sys_seconds kNow = sys_days{std::chrono::year{2025} / 6 / 15} + 12h;

// Baseline to which each case adds its one deviation. Without these three headers every case would
// start at 30 + 15 + 5 = 50 points. The date equals kNow, so the date rule measures a distance of
// zero.
HeaderMap completeHeaders() {
    return HeaderMap{
        {"message-id", "<m1@example.com>"},
        {"date", "Sun, 15 Jun 2025 12:00:00 +0000"},
        {"to", "ann@example.com"},
    };
}

struct RuleCase {
    // Becomes the test name suffix through the lambda of each suite, so it must be unique within
    // the suite and hold only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    HeaderMap overrides;  // an empty value stands for a missing header
    std::string from;
    std::string subject;
    // Total score of the message, not only of one rule. It also settles the expected verdict, so
    // rows need no column for it.
    int points;
    // Exact texts in the order the rules run. An empty list here means that the result must hold
    // no list at all.
    std::vector<std::string> reasons;
};

// Carries no state of its own. The three suites below feed the same test body, split by where the
// evidence comes from: verdicts of an upstream filter, authentication results, and oddities of the
// message itself.
class Rule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rule, FiresAlone) {
    const RuleCase& c = GetParam();
    HeaderMap headers = completeHeaders();
    // Assigning through the index replaces a baseline value or adds a new header. An insert would
    // leave the baseline's message-id, date or to in place, and the cases that blank them would
    // test nothing.
    for (const auto& [k, v] : c.overrides) headers[k] = v;
    // Junk folder, flags and own domain stay neutral, so that points can come only from headers,
    // sender and subject. The fixed instant keeps the date cases independent of the day they run.
    SpamResult r = scoreSpam(headers, c.from, c.subject, false, {}, "", kNow);
    EXPECT_EQ(r.score, c.points);
    // The limit is inclusive: a status of plain "Yes" gives exactly 80 and is spam, while three
    // failed authentication checks give 75 and are not.
    EXPECT_EQ(r.isSpam, c.points >= 80);
    if (c.reasons.empty()) {
        EXPECT_FALSE(r.reasons.has_value());
    } else {
        // Must be fatal, since the next line dereferences the optional.
        ASSERT_TRUE(r.reasons.has_value());
        EXPECT_EQ(*r.reasons, c.reasons);
    }
}

// Longer than the 60 bytes a status reason may quote, so the reason ends inside RDNS_NONE, right
// after "RDNS". Its score of 7.1 is not above 10 and adds nothing to the 80 points for "Yes".
const std::string kLongStatus =
    "Yes, score=7.1 required=5.0 tests=BAYES_99,HTML_MESSAGE,RDNS_NONE,URIBL_BLACK autolearn=no";

// Limits are strict. A status starting with "Yes" gives 80, a score above 10 raises that to 100
// and one above 20 to 130, so exactly 10 stays at 80 and exactly 20 at 100. An unreadable score
// keeps the 80, and "No" gives nothing even with score=50.0. X-Spam-Score has its own steps: above
// 5 gives 30, above 15 gives 60, above 30 gives 100. Its reason prints the parsed number with one
// decimal, so "15" shows as 15.0, whereas the status reason quotes the header text. X-Spam-Flag
// must be YES as a whole value, in either case.
INSTANTIATE_TEST_SUITE_P(
    Upstream, Rule,
    ::testing::Values(
        RuleCase{"flag_yes", {{"x-spam-flag", "YES"}}, "", "", 100, {"X-Spam-Flag: YES"}},
        RuleCase{"flag_lower_case", {{"x-spam-flag", "yes"}}, "", "", 100, {"X-Spam-Flag: YES"}},
        RuleCase{"flag_no", {{"x-spam-flag", "NO"}}, "", "", 0, {}},
        RuleCase{"flag_yes_with_text", {{"x-spam-flag", "YES please"}}, "", "", 0, {}},
        RuleCase{"status_above_10",
                 {{"x-spam-status", "Yes, score=12.5 required=5.0"}},
                 "",
                 "",
                 100,
                 {"X-Spam-Status: Yes, score=12.5 required=5.0"}},
        RuleCase{
            "status_above_20", {{"x-spam-status", "Yes, score=25"}}, "", "", 130, {"X-Spam-Status: Yes, score=25"}},
        RuleCase{"status_yes_alone", {{"x-spam-status", "Yes"}}, "", "", 80, {"X-Spam-Status: Yes"}},
        RuleCase{
            "status_exactly_10", {{"x-spam-status", "Yes, score=10"}}, "", "", 80, {"X-Spam-Status: Yes, score=10"}},
        RuleCase{
            "status_exactly_20", {{"x-spam-status", "Yes, score=20"}}, "", "", 100, {"X-Spam-Status: Yes, score=20"}},
        RuleCase{"status_unreadable_score",
                 {{"x-spam-status", "YES, score=high"}},
                 "",
                 "",
                 80,
                 {"X-Spam-Status: YES, score=high"}},
        RuleCase{"status_score_any_case_and_spaces",
                 {{"x-spam-status", "yes, SCORE=  15"}},
                 "",
                 "",
                 100,
                 {"X-Spam-Status: yes, SCORE=  15"}},
        RuleCase{"status_no", {{"x-spam-status", "No, score=50.0"}}, "", "", 0, {}},
        RuleCase{"status_reason_cut_to_60_bytes",
                 {{"x-spam-status", kLongStatus}},
                 "",
                 "",
                 80,
                 {"X-Spam-Status: " + kLongStatus.substr(0, 60)}},
        RuleCase{"score_5_0", {{"x-spam-score", "5.0"}}, "", "", 0, {}},
        RuleCase{"score_5_1", {{"x-spam-score", "5.1"}}, "", "", 30, {"X-Spam-Score: 5.1"}},
        RuleCase{"score_15", {{"x-spam-score", "15"}}, "", "", 30, {"X-Spam-Score: 15.0"}},
        RuleCase{"score_15_5", {{"x-spam-score", "15.5"}}, "", "", 60, {"X-Spam-Score: 15.5"}},
        RuleCase{"score_30", {{"x-spam-score", "30"}}, "", "", 60, {"X-Spam-Score: 30.0"}},
        RuleCase{"score_31", {{"x-spam-score", "31"}}, "", "", 100, {"X-Spam-Score: 31.0"}},
        RuleCase{"score_trailing_text", {{"x-spam-score", " 8 (of 5)"}}, "", "", 30, {"X-Spam-Score: 8.0"}},
        RuleCase{"score_not_a_number", {{"x-spam-score", "high"}}, "", "", 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each mechanism hits at most once per header source, and fail beats the weaker result wherever it
// stands: softfail before fail gives 25, not 5 or 30. Reasons follow the order SPF, DKIM, DMARC
// even if the header lists them backwards, with 25 + 30 + 20 = 75. Headers numbered -0 and -2 are
// read together, although -1 and the plain name are absent. Received-SPF is scored separately and
// adds to the SPF result, so the same failure reported in both places gives 25 + 25 = 50.
INSTANTIATE_TEST_SUITE_P(
    Authentication, Rule,
    ::testing::Values(
        RuleCase{"spf_fail_wins_over_softfail",
                 {{"authentication-results", "mx; spf=softfail; spf=fail"}},
                 "",
                 "",
                 25,
                 {"SPF: fail"}},
        RuleCase{"spf_softfail", {{"authentication-results", "mx; spf=softfail"}}, "", "", 5, {"SPF: softfail"}},
        RuleCase{"spf_fail_spaced_upper", {{"authentication-results", "mx; SPF = Fail"}}, "", "", 25, {"SPF: fail"}},
        RuleCase{"spf_pass", {{"authentication-results", "mx; spf=pass"}}, "", "", 0, {}},
        RuleCase{"dkim_fail_wins_over_neutral",
                 {{"authentication-results", "mx; dkim=neutral; dkim=fail"}},
                 "",
                 "",
                 30,
                 {"DKIM: fail"}},
        RuleCase{"dkim_neutral", {{"authentication-results", "mx; dkim=neutral"}}, "", "", 10, {"DKIM: neutral"}},
        RuleCase{"dmarc_fail", {{"authentication-results", "mx; dmarc=fail"}}, "", "", 20, {"DMARC: fail"}},
        RuleCase{"all_three_in_rule_order",
                 {{"authentication-results", "mx; dmarc=fail dkim=fail spf=fail"}},
                 "",
                 "",
                 75,
                 {"SPF: fail", "DKIM: fail", "DMARC: fail"}},
        RuleCase{"numbered_headers_joined",
                 {{"authentication-results-0", "mx; spf=fail"}, {"authentication-results-2", "mx; dkim=neutral"}},
                 "",
                 "",
                 35,
                 {"SPF: fail", "DKIM: neutral"}},
        RuleCase{"received_spf_fail",
                 {{"received-spf", "Fail (mx: domain does not designate)"}},
                 "",
                 "",
                 25,
                 {"Received-SPF: fail"}},
        RuleCase{"received_spf_softfail",
                 {{"received-spf", "SoftFail (transitioning)"}},
                 "",
                 "",
                 5,
                 {"Received-SPF: softfail"}},
        RuleCase{"received_spf_pass", {{"received-spf", "pass"}}, "", "", 0, {}},
        RuleCase{"received_spf_with_authentication",
                 {{"authentication-results", "mx; spf=fail"}, {"received-spf", "fail"}},
                 "",
                 "",
                 50,
                 {"SPF: fail", "Received-SPF: fail"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Edges worth knowing: 9 capitals in 15 letters are exactly 60 percent and do not fire, and
// umlauts do not lift ten capitals to eleven. Punctuation needs three of one character, adjacent
// or not, so two each of three kinds stay silent. Keywords match inside words and only one is
// reported, by list order rather than position in the subject. Reply-To domains are compared by
// their last two labels, and a side without a domain disables the rule. In date_zone_counts, 14:30
// +0200 is 12:30 UTC, 743.5 hours away, printed rounded as 744h.
INSTANTIATE_TEST_SUITE_P(
    Heuristics, Rule,
    ::testing::Values(
        RuleCase{"missing_message_id", {{"message-id", ""}}, "", "", 30, {"Missing Message-ID"}},
        RuleCase{"missing_date", {{"date", ""}}, "", "", 15, {"Missing Date"}},
        RuleCase{"reply_to_other_domain",
                 {{"reply-to", "Desk <desk@Other.net>"}},
                 "Ann <ann@example.com>",
                 "",
                 20,
                 {"From/Reply-To domain mismatch: example.com vs other.net"}},
        RuleCase{"reply_to_parent_domain", {{"reply-to", "desk@example.com"}}, "ann@mail.example.com", "", 0, {}},
        RuleCase{
            "reply_to_sibling_subdomain", {{"reply-to", "desk@lists.example.com"}}, "ann@mail.example.com", "", 0, {}},
        RuleCase{"reply_to_without_domain", {{"reply-to", "desk"}}, "ann@example.com", "", 0, {}},
        RuleCase{"reply_to_without_sender", {{"reply-to", "desk@other.net"}}, "", "", 0, {}},
        RuleCase{"php_script",
                 {{"x-php-originating-script", "1000:mailer.php"}},
                 "",
                 "",
                 15,
                 {"X-PHP-Originating-Script header present"}},
        RuleCase{"mailer_the_bat",
                 {{"x-mailer", "The Bat! (v3.51)"}},
                 "",
                 "",
                 10,
                 {"Suspicious X-Mailer: The Bat! (v3.51)"}},
        RuleCase{"mailer_counted_once",
                 {{"x-mailer", "Microsoft CDO for Internet Mail Service"}},
                 "",
                 "",
                 10,
                 {"Suspicious X-Mailer: Microsoft CDO for Internet Mail Service"}},
        RuleCase{"mailer_case_sensitive", {{"x-mailer", "the bat!"}}, "", "", 0, {}},
        RuleCase{"capitals_11", {}, "", "ABCDEFGHIJK", 10, {"Subject mostly ALL CAPS"}},
        RuleCase{"capitals_10", {}, "", "ABCDEFGHIJ", 0, {}},
        RuleCase{"capitals_mostly", {}, "", "FREE OFFER NOW inside", 10, {"Subject mostly ALL CAPS"}},
        RuleCase{"capitals_at_60_percent", {}, "", "ABCDEFGHIabcdef", 0, {}},
        RuleCase{"capitals_non_ascii_not_letters", {}, "", "ÄÖÜÉÈÀ ABCDEFGHIJ", 0, {}},
        RuleCase{"punctuation_two", {}, "", "Hi!!", 0, {}},
        RuleCase{"punctuation_three_bangs", {}, "", "Hi! You! Won!", 10, {"Excessive punctuation in subject"}},
        RuleCase{"punctuation_three_questions", {}, "", "Why???", 10, {"Excessive punctuation in subject"}},
        RuleCase{"punctuation_three_stars", {}, "", "***deal", 10, {"Excessive punctuation in subject"}},
        RuleCase{"punctuation_mixed_two_each", {}, "", "!?*!?*", 0, {}},
        RuleCase{"keyword_inside_word", {}, "", "Hello princess", 15, {"Spam keyword in subject: \"prince\""}},
        RuleCase{"keyword_order_of_list", {}, "", "Lottery or Viagra", 15, {"Spam keyword in subject: \"viagra\""}},
        RuleCase{"keyword_phrase",
                 {},
                 "",
                 "Your Bitcoin Investment",
                 15,
                 {"Spam keyword in subject: \"bitcoin investment\""}},
        RuleCase{"keyword_digits", {}, "", "Case 4190", 15, {"Spam keyword in subject: \"419\""}},
        RuleCase{"empty_to_blank", {{"to", "  \t"}}, "", "", 5, {"Empty To header"}},
        RuleCase{"date_31_days_past",
                 {{"date", "Thu, 15 May 2025 12:00:00 +0000"}},
                 "",
                 "",
                 10,
                 {"Date header far from current: 744h"}},
        RuleCase{"date_31_days_future",
                 {{"date", "Wed, 16 Jul 2025 12:00:00 +0000"}},
                 "",
                 "",
                 10,
                 {"Date header far from current: 744h"}},
        RuleCase{"date_29_days_past", {{"date", "Sat, 17 May 2025 12:00:00 +0000"}}, "", "", 0, {}},
        RuleCase{"date_zone_counts",
                 {{"date", "Thu, 15 May 2025 14:30:00 +0200"}},
                 "",
                 "",
                 10,
                 {"Date header far from current: 744h"}},
        RuleCase{"date_unparsable", {{"date", "sometime last week"}}, "", "", 0, {}},
        RuleCase{"multipart_without_boundary",
                 {{"content-type", "multipart/mixed"}},
                 "",
                 "",
                 5,
                 {"Malformed Content-Type (multipart without boundary)"}},
        RuleCase{"multipart_with_boundary", {{"content-type", "multipart/mixed; boundary=\"b1\""}}, "", "", 0, {}},
        RuleCase{"multipart_upper_case_boundary",
                 {{"content-type", "multipart/mixed; BOUNDARY=b1"}},
                 "",
                 "",
                 5,
                 {"Malformed Content-Type (multipart without boundary)"}},
        RuleCase{"multipart_upper_case_type", {{"content-type", "Multipart/Mixed"}}, "", "", 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the groups directly, past scoreSpam, with evidence for both in one table. Each must leave
// the other's header alone. The missing Message-ID, Date and To add nothing here, because those
// rules belong to neither group.
TEST(RuleGroups, AnswerPointsAndReasonsOfTheirOwnRulesOnly) {
    HeaderMap headers{{"x-spam-flag", "YES"}, {"authentication-results", "spf=fail"}};
    RuleHits upstream = scoreUpstreamHeaders(headers);
    EXPECT_EQ(upstream.points, 100);
    EXPECT_EQ(upstream.reasons, std::vector<std::string>{"X-Spam-Flag: YES"});
    RuleHits auth = scoreAuthenticationResults(headers);
    EXPECT_EQ(auth.points, 25);
    EXPECT_EQ(auth.reasons, std::vector<std::string>{"SPF: fail"});
}

}  // namespace
}  // namespace quillmar::spam

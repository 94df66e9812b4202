/*
 * Turns header values, sender and subject into spam points, each with a reason. The three scoring
 * functions share no changing state and can run in any order; each fills a RuleHits of its own for
 * the caller to add up. An absent header reads as empty text, so the rules test for emptiness
 * rather than presence. Within a score band or a fail and softfail pair one case at most adds
 * points, while separate rules add up.
 */
#include "spam/rules.h"

#include "platform/ascii.h"
#include "platform/mime/date.h"
#include "platform/mime/utf8.h"
#include "spam/text.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace quillmar::spam {
namespace {

// Comparing sizes first spares the lower-casing of values that cannot match.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

// "Yes, score=12.5 required=5.0" gives 12.5; no readable score gives 0.
double statusScore(std::string_view status) {
    // ASCII lower-casing keeps byte positions, so the position found in the
    // lower-cased text is the one to read in the original.
    const size_t at = asciiLower(status).find("score=");
    // Six is the length of "score=". In "Yes, score=12.5" it is found at 5, so reading starts at
    // 11, on the number.
    if (at == std::string::npos) return 0;
    return readLeadingNumber(status.substr(at + 6)).value_or(0);
}

// HeaderMap keeps one value per name, so further results are looked for under numbered names. They
// are joined into one lower-case text, which lets each rule search them all at once.
std::string authenticationText(const HeaderMap& headers) {
    std::string text;
    for (std::string_view name : {"authentication-results", "authentication-results-0", "authentication-results-1",
                                  "authentication-results-2"}) {
        const std::string_view value = headerValue(headers, name);
        if (value.empty()) continue;
        if (!text.empty()) text += ' ';
        text += value;
    }
    return mime::lowerUtf8(text);
}

int countOf(std::string_view text, char c) {
    int n = 0;
    for (char x : text) n += x == c;
    return n;
}

bool mostlyCapitals(std::string_view subject) {
    int letters = 0;
    int capitals = 0;
    for (char c : subject) {
        if (c >= 'A' && c <= 'Z') {
            ++letters, ++capitals;
        } else if (c >= 'a' && c <= 'z') {
            ++letters;
        }
    }
    // The minimum of 11 letters spares short subjects and rules out a division by zero. "FREE
    // MONEY now ok" has 9 capitals in 14 letters, about 0.64, and counts; exactly 0.6 does not.
    // Only ASCII letters are counted.
    return letters > 10 && static_cast<double>(capitals) / letters > 0.6;
}

// Entries must be lower case, as they are looked for in the lower-cased subject.
constexpr std::array<std::string_view, 8> subjectKeywords = {
    "viagra", "cialis", "pharmacy", "lottery", "prince", "419", "bitcoin investment", "crypto signal",
};

constexpr std::array<std::string_view, 3> suspiciousMailers = {"The Bat!", "Internet Mail Service", "Microsoft CDO"};

// Thirty days in hours.
constexpr double farDateHours = 720;

}  // namespace

RuleHits scoreUpstreamHeaders(const HeaderMap& headers) {
    RuleHits hits;
    if (equalsIgnoringAsciiCase(headerValue(headers, "x-spam-flag"), "yes")) hits.add(100, "X-Spam-Flag: YES");

    const std::string_view status = headerValue(headers, "x-spam-status");
    if (asciiLower(status).starts_with("yes")) {
        const double score = statusScore(status);
        // Tested from the highest band down: 25 gives 130 and 12.5 gives 100. A score of 10 or
        // less, or one that cannot be read, still gives 80 for the "yes" itself.
        const int points = score > 20 ? 130 : score > 10 ? 100 : 80;
        hits.add(points, fmt::format("X-Spam-Status: {}", status.substr(0, 60)));
    }

    const std::string_view spamScore = headerValue(headers, "x-spam-score");
    if (!spamScore.empty()) {
        // No number, or one up to 5, adds nothing; 6 gives 30, 20 gives 60 and 31 gives 100. These
        // points come on top of those for X-Spam-Status.
        if (auto number = readLeadingNumber(spamScore); number && *number > 5) {
            const int points = *number > 30 ? 100 : *number > 15 ? 60 : 30;
            hits.add(points, fmt::format("X-Spam-Score: {:.1f}", *number));
        }
    }
    return hits;
}

RuleHits scoreAuthenticationResults(const HeaderMap& headers) {
    RuleHits hits;
    if (const std::string text = authenticationText(headers); !text.empty()) {
        // The joined text may hold several results, so fail is tried first: when both words are
        // found the rule gives 25, not 5 or 30.
        if (containsWord(text, "spf", "fail")) {
            hits.add(25, "SPF: fail");
        } else if (containsWord(text, "spf", "softfail")) {
            hits.add(5, "SPF: softfail");
        }
        if (containsWord(text, "dkim", "fail")) {
            hits.add(30, "DKIM: fail");
        } else if (containsWord(text, "dkim", "neutral")) {
            hits.add(10, "DKIM: neutral");
        }
        // Stands apart from the two rules above, so a failure of all three adds 25 + 30 + 20 = 75.
        if (containsWord(text, "dmarc", "fail")) hits.add(20, "DMARC: fail");
    }

    // Counted besides Authentication-Results: an SPF fail in both headers adds 50.
    const std::string receivedSpf = asciiLower(headerValue(headers, "received-spf"));
    if (receivedSpf.starts_with("fail")) {
        hits.add(25, "Received-SPF: fail");
    } else if (receivedSpf.starts_with("softfail")) {
        hits.add(5, "Received-SPF: softfail");
    }
    return hits;
}

RuleHits scoreHeaderHeuristics(const HeaderMap& headers, std::string_view fromAddress, std::string_view subject,
                               std::chrono::sys_seconds now) {
    RuleHits hits;
    const std::string_view date = headerValue(headers, "date");

    if (headerValue(headers, "message-id").empty()) hits.add(30, "Missing Message-ID");
    if (date.empty()) hits.add(15, "Missing Date");

    const std::string fromDomain = extractDomain(fromAddress);
    const std::string replyDomain = extractDomain(headerValue(headers, "reply-to"));
    // Different domains are not enough, their tld results must differ too: a.com with b.com adds
    // nothing, a.com with b.net adds 20. An address without a readable domain skips the rule.
    if (!fromDomain.empty() && !replyDomain.empty() && fromDomain != replyDomain &&
        tld(fromDomain) != tld(replyDomain)) {
        hits.add(20, fmt::format("From/Reply-To domain mismatch: {} vs {}", fromDomain, replyDomain));
    }

    if (!headerValue(headers, "x-php-originating-script").empty())
        hits.add(15, "X-PHP-Originating-Script header present");

    const std::string_view mailer = headerValue(headers, "x-mailer");
    for (std::string_view suspicious : suspiciousMailers) {
        if (contains(mailer, suspicious)) {
            hits.add(10, fmt::format("Suspicious X-Mailer: {}", mailer));
            // The rule scores once, however many entries match.
            break;
        }
    }

    if (mostlyCapitals(subject)) hits.add(10, "Subject mostly ALL CAPS");
    if (countOf(subject, '!') >= 3 || countOf(subject, '?') >= 3 || countOf(subject, '*') >= 3) {
        hits.add(10, "Excessive punctuation in subject");
    }

    const std::string lowerSubject = mime::lowerUtf8(subject);
    for (std::string_view keyword : subjectKeywords) {
        if (contains(lowerSubject, keyword)) {
            hits.add(15, fmt::format("Spam keyword in subject: \"{}\"", keyword));
            break;
        }
    }

    // Trimming makes a To header of blanks count as empty, like an absent one.
    if (trimSpace(headerValue(headers, "to")).empty()) hits.add(5, "Empty To header");

    if (!date.empty()) {
        // A date that cannot be parsed adds nothing here, and a missing one was scored above.
        if (auto sent = mime::parseDate(date)) {
            // The absolute value treats future dates like past ones: 40 days either way is 960
            // hours and adds 10.
            const double hours = std::abs(std::chrono::duration<double, std::ratio<3600>>(*sent - now).count());
            if (hours > farDateHours) hits.add(10, fmt::format("Date header far from current: {:.0f}h", hours));
        }
    }

    const std::string_view contentType = headerValue(headers, "content-type");
    if (contains(contentType, "multipart/") && !contains(contentType, "boundary=")) {
        hits.add(5, "Malformed Content-Type (multipart without boundary)");
    }
    return hits;
}

}  // namespace quillmar::spam

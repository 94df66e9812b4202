/*
 * Adds the header rules, the folder and the flags up into one spam score with its reasons. The
 * overload without a time reads the clock and calls the other, which does the work against the
 * time it is given. Mail from the own domain returns before any rule runs.
 */
#include "spam/scorer.h"

#include "platform/ascii.h"
#include "platform/mime/utf8.h"
#include "spam/rules.h"
#include "spam/text.h"

#include <algorithm>

namespace quillmar::spam {
namespace {

// Moves the reasons out of group, so its texts are spent afterwards. The order of the merge calls
// is the order of the reasons in the result.
void merge(RuleHits& total, RuleHits&& group) {
    total.points += group.points;
    for (auto& reason : group.reasons) total.reasons.push_back(std::move(reason));
}

bool hasJunkKeyword(std::span<const std::string> flags) {
    return std::any_of(flags.begin(), flags.end(), [](const std::string& f) { return asciiLower(f) == "$junk"; });
}

}  // namespace

SpamResult scoreSpam(const HeaderMap& headers, std::string_view fromAddress, std::string_view subject,
                     bool inJunkFolder, std::span<const std::string> flags, std::string_view ownDomain) {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    return scoreSpam(headers, fromAddress, subject, inJunkFolder, flags, ownDomain, now);
}

SpamResult scoreSpam(const HeaderMap& headers, std::string_view fromAddress, std::string_view subject,
                     bool inJunkFolder, std::span<const std::string> flags, std::string_view ownDomain,
                     std::chrono::sys_seconds now) {
    // The emptiness tests keep an unset own domain or a missing sender from counting as a match.
    // The own domain is lower-cased, so it may be given in any case.
    if (!ownDomain.empty() && !fromAddress.empty() && extractDomain(fromAddress) == mime::lowerUtf8(ownDomain)) {
        return SpamResult{0, false, std::vector<std::string>{"Own domain \u2014 exempt from spam scoring"}};
    }

    RuleHits total;
    merge(total, scoreUpstreamHeaders(headers));
    merge(total, scoreAuthenticationResults(headers));
    merge(total, scoreHeaderHeuristics(headers, fromAddress, subject, now));
    if (inJunkFolder) total.add(80, "In Junk/Spam IMAP folder");
    if (hasJunkKeyword(flags)) total.add(25, "$Junk IMAP flag set");

    SpamResult result;
    result.score = total.points;
    // Reaching the threshold exactly already counts as spam.
    result.isSpam = total.points >= spamThreshold;
    if (!total.reasons.empty()) result.reasons = std::move(total.reasons);
    return result;
}

}  // namespace quillmar::spam

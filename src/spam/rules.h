// The three groups of header rules. Each answers the points and the reasons of
// the rules that fired, in rule order.
#pragma once

#include "spam/headers.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::spam {

struct RuleHits {
    int points = 0;
    std::vector<std::string> reasons;

    void add(int rulePoints, std::string reason) {
        points += rulePoints;
        reasons.push_back(std::move(reason));
    }
};

// Verdicts of filters upstream: X-Spam-Flag, X-Spam-Status, X-Spam-Score.
RuleHits scoreUpstreamHeaders(const HeaderMap& headers);

// SPF, DKIM and DMARC results from Authentication-Results (up to four of
// them) and Received-SPF.
RuleHits scoreAuthenticationResults(const HeaderMap& headers);

// Missing or odd headers and shouting subjects. `now` is the reference for
// the date rule.
RuleHits scoreHeaderHeuristics(const HeaderMap& headers, std::string_view fromAddress, std::string_view subject,
                               std::chrono::sys_seconds now);

}  // namespace quillmar::spam

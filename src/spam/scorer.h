// The spam score of one message from its headers, its folder and its flags.
// Pure: the clock is the only outside input.
#pragma once

#include "spam/headers.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::spam {

inline constexpr int spamThreshold = 80;

struct SpamResult {
    int score = 0;
    bool isSpam = false;  // score >= spamThreshold
    // One reason per rule that fired, in rule order; absent (not empty) when
    // none fired, which the score store writes as null.
    std::optional<std::vector<std::string>> reasons;
};

// `fromAddress` and `subject` are read from these arguments, not the table.
// `ownDomain` is the domain of the user's own address (empty when unknown):
// senders in it are exempt. A "$junk" keyword counts in any letter case, as
// the IMAP client reports keywords lower-cased.
SpamResult scoreSpam(const HeaderMap& headers, std::string_view fromAddress, std::string_view subject,
                     bool inJunkFolder, std::span<const std::string> flags, std::string_view ownDomain);

// The same, with the instant the date rule compares against.
SpamResult scoreSpam(const HeaderMap& headers, std::string_view fromAddress, std::string_view subject,
                     bool inJunkFolder, std::span<const std::string> flags, std::string_view ownDomain,
                     std::chrono::sys_seconds now);

}  // namespace quillmar::spam

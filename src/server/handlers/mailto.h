// Prefill of the compose page from a mailto URL and direct query values, and
// the address-field splitter that sending and scheduling share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::handlers {

struct ComposePrefill {
    std::string to, cc, bcc, subject, body;
    bool operator==(const ComposePrefill&) const = default;
};

// One mailto URL ("mailto:" optional, any case, "//" after it tolerated).
// Address pieces that fail to decode stay as written; header pairs that fail
// to decode are skipped. Keys are case-sensitive.
ComposePrefill parseMailtoURL(std::string_view raw);

// `mailto` parsed, then each non-empty direct value (`query` reads to, cc,
// bcc, subject, body, already decoded; "+" read as a space) wins its field.
ComposePrefill parseMailtoPrefill(const std::function<std::string(std::string_view)>& query);

// Spaces, tabs, CR and LF removed at both ends.
std::string trim(std::string_view s);

// Cut at commas only, each piece trimmed, empty pieces dropped.
std::vector<std::string> splitAndTrim(std::string_view s);

// Every CR and LF removed: nothing the user typed may start a header line.
std::string stripLineBreaks(std::string_view s);

}  // namespace quillmar::handlers

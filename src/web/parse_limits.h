// Bounds on what a body may cost the HTML5 parser, applied to the text
// before it is parsed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::web {

struct LimitedBody {
    // The body with the start tags cut out that would nest beyond a generous
    // depth, carry a flood of attributes or pile up formatting for the parser
    // to reopen (their content stays); none when nothing needs cutting.
    std::optional<std::string> text;
    // The body was cut short: the tree the parser would build from the rest
    // is larger than any mail needs.
    bool truncated = false;
};

// Linear in the size of the body.
LimitedBody limitParseCost(std::string_view html);

// What the parser may build from one body, roughly in bytes of tree: every
// tag and text run, and every formatting element it reopens.
inline constexpr std::size_t kMaxParseCost = 64u << 20;

}  // namespace quillmar::web

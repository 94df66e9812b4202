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
// Nor more elements and text runs than this: twice what a sanitised body may
// hold, so that only a body made mostly of what the sanitiser drops is cut
// sooner than it would be anyway.
inline constexpr std::size_t kMaxParsedNodes = 400000;
// Nor more of the body than this: an ordinary body's safe form is about its
// own size, so what lies beyond could not be shown within the output's bound,
// and parsing it would cost time and memory for nothing.
inline constexpr std::size_t kMaxParsedBytes = 8u << 20;

}  // namespace quillmar::web

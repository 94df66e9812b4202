// Bounds on what a body may cost the HTML5 parser, applied to the text
// before it is parsed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::web {

// The body with the start tags cut out that would nest beyond a generous
// depth or carry a flood of attributes (their content stays); none when
// nothing needs cutting.
std::optional<std::string> limitParseCost(std::string_view html);

}  // namespace quillmar::web

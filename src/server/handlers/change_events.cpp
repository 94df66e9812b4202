/*
 * Turns the text of an id parameter into a number, giving none unless the whole text is a 64-bit
 * integer.
 */
#include "server/handlers/change_events.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace quillmar::handlers {

std::optional<int64_t> parseID(std::string_view text) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace quillmar::handlers

#include "server/handlers/change_events.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace quillmar::handlers {

void publishLabelsChanged(sync::EventSink& hub, const std::string& email, nlohmann::json data) {
    data["email"] = email;
    hub.publish(email, "labels_changed", data);
}

std::optional<int64_t> parseID(std::string_view text) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace quillmar::handlers

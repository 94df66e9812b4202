#include "server/handlers/json_body.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {

std::optional<std::vector<std::string>> textFields(const http::Request& req, std::initializer_list<std::string_view> names) {
    auto text = req.bodyText();
    if (!text) return std::nullopt;
    auto body = nlohmann::json::parse(*text, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(names.size());
    for (auto name : names) {
        auto it = body.find(name);
        if (it == body.end() || it->is_null()) {
            out.emplace_back();
            continue;
        }
        if (!it->is_string()) return std::nullopt;
        out.push_back(it->get<std::string>());
    }
    return out;
}

}  // namespace quillmar::handlers

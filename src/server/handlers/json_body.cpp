/*
 * Reads a request body as JSON, and from it a fixed list of string fields. textFields gets its
 * object from jsonBody, which discards a body that labelledJSON does not accept.
 */
#include "server/handlers/json_body.h"

#include "platform/json.h"

#include <nlohmann/json.hpp>

namespace quillmar::handlers {

bool labelledJSON(const http::Request& req) {
    std::string_view type = req.header("Content-Type");
    // Drops parameters: "application/json ; charset=utf-8" leaves a trailing space for the loop
    // below, and without a semicolon the whole value stays.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    return http::equalsIgnoreCase(type, "application/json");
}

nlohmann::json jsonBody(const http::Request& req) {
    auto text = req.bodyText();
    if (!text || !labelledJSON(req)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return json::parse(*text);
}

std::optional<std::vector<std::string>> textFields(const http::Request& req,
                                                   std::initializer_list<std::string_view> names) {
    auto body = jsonBody(req);
    if (!body.is_object()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(names.size());
    for (auto name : names) {
        auto it = body.find(name);
        // An absent field still takes a slot, so callers can match results to names by position.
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

#include "db/header_bounds.h"

#include "platform/json.h"
#include "platform/utf8.h"

#include <nlohmann/json.hpp>

namespace quillmar::db {

std::string_view boundedText(std::string_view text, std::size_t maxBytes) { return utf8::prefixWithin(text, maxBytes); }

namespace {

// Whether some string of the JSON text is longer than `maxBytes` as written.
// Written, a string is never shorter than its value, so a text without such a
// string needs no cut.
bool hasStringLongerThan(std::string_view json, std::size_t maxBytes) {
    bool inString = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (!inString) {
            if (c == '"') {
                inString = true;
                start = i + 1;
            }
            continue;
        }
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == '"') {
            if (i - start > maxBytes) return true;
            inString = false;
        }
    }
    return inString && json.size() - start > maxBytes;
}

constexpr std::size_t kShortestBound = kNameBytes < kAddressBytes ? kNameBytes : kAddressBytes;

}  // namespace

bool addressListWithinBounds(std::string_view json) { return !hasStringLongerThan(json, kShortestBound); }

std::string boundedAddressList(std::string_view json) {
    if (addressListWithinBounds(json)) return std::string(json);
    auto list = nlohmann::json::parse(json, nullptr, false);
    if (!list.is_array()) return std::string(json);
    for (auto& entry : list) {
        if (!entry.is_object()) continue;
        for (auto& [key, limit] : {std::pair{"name", kNameBytes}, std::pair{"address", kAddressBytes}}) {
            auto it = entry.find(key);
            if (it == entry.end() || !it->is_string()) continue;
            std::string& text = it->get_ref<std::string&>();
            boundText(text, limit);
        }
    }
    // "name" before "address", as the list is written when a message is read.
    std::string out = "[";
    for (const auto& entry : list) {
        if (out.size() > 1) out += ',';
        if (!entry.is_object() || entry.size() != 2 || !entry.contains("name") || !entry.contains("address")) {
            out += json::compact(entry);
            continue;
        }
        out += "{\"name\":" + json::compact(entry["name"]) + ",\"address\":" + json::compact(entry["address"]) + "}";
    }
    return out + "]";
}

}  // namespace quillmar::db

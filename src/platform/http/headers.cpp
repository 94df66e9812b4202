/*
 * Implements the header list as a linear scan over name and value pairs in insertion order,
 * comparing names without letter case. Lookups return views into the stored strings, which a later
 * change to the list can invalidate.
 */
#include "platform/http/headers.h"

#include <algorithm>

namespace quillmar::http {

std::string_view Headers::get(std::string_view name) const {
    for (const auto& [k, v] : items_)
        if (equalsIgnoreCase(k, name)) return v;
    return {};
}

// Tells a field with an empty value from an absent one, which get cannot.
bool Headers::has(std::string_view name) const {
    for (const auto& item : items_)
        if (equalsIgnoreCase(item.first, name)) return true;
    return false;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : items_)
        if (equalsIgnoreCase(k, name)) out.emplace_back(v);
    return out;
}

std::size_t Headers::count(std::string_view name) const {
    return std::size_t(std::count_if(items_.begin(), items_.end(),
                                     [&](const auto& item) { return equalsIgnoreCase(item.first, name); }));
}

void Headers::set(std::string_view name, std::string_view value) {
    // Keeps the position of the first field of that name, so a replaced
    // header does not move behind ones added later.
    auto first = std::find_if(items_.begin(), items_.end(),
                              [&](const auto& item) { return equalsIgnoreCase(item.first, name); });
    if (first == items_.end()) {
        items_.emplace_back(std::string(name), std::string(value));
        return;
    }
    // Only the value changes; the stored name keeps its first spelling. With A: 1, B: 2, a: 3,
    // setting "a" to 9 leaves A: 9, B: 2.
    first->second.assign(value);
    auto rest =
        std::remove_if(first + 1, items_.end(), [&](const auto& item) { return equalsIgnoreCase(item.first, name); });
    items_.erase(rest, items_.end());
}

// Leaves existing fields of that name in place, as repeated fields need.
void Headers::add(std::string_view name, std::string_view value) {
    items_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(items_, [&](const auto& item) { return equalsIgnoreCase(item.first, name); });
}

}  // namespace quillmar::http

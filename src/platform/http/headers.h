// Header fields of a request or an answer: names compare without letter case,
// order is kept and a name may repeat (Set-Cookie).
#pragma once

#include "platform/ascii.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::http {

using quillmar::equalsIgnoreCase;

class Headers {
public:
    // The first value of the field, empty when absent.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::vector<std::string_view> all(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    // Replaces every field of that name by one.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    // Room for n fields, so that filling them grows the list at most once.
    void reserve(std::size_t n) { items_.reserve(n); }
    // No field left; the list keeps its storage.
    void clear() { items_.clear(); }
    std::size_t capacity() const { return items_.capacity(); }

    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
    bool empty() const { return items_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace quillmar::http

// The one JSON writer for answers and stored JSON: object keys sorted,
// "<" ">" "&" written as \u003c \u003e \u0026 (safe inside HTML), invalid
// UTF-8 replaced by U+FFFD, a trailing line break, and no exceptions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmar::json {

// With the trailing line break, as HTTP answers carry it.
std::string write(const nlohmann::json& value);

// The same text without the line break, for values stored in a column or
// embedded in another text.
std::string compact(const nlohmann::json& value);

// Two-space indentation, no trailing line break (configuration files).
std::string indented(const nlohmann::json& value);

// One object of plain members written as write() would write the same
// members held in a json value (keys sorted, a key given twice keeps its last
// value, the same escapes, the line break), without building that value: the
// answers pages ask for most often. Keys and texts must outlive the writer.
class FlatObject {
public:
    FlatObject() { members_.reserve(8); }
    FlatObject& add(std::string_view key, std::string_view text);
    FlatObject& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    FlatObject& add(std::string_view key, bool value);
    FlatObject& add(std::string_view key, std::int64_t value);
    std::string write() const;

private:
    std::vector<std::pair<std::string_view, std::variant<std::string_view, bool, std::int64_t>>> members_;
};

// compact()'s text of one string or integer, appended: for writers that make
// large answers straight from records instead of building a json value.
void appendString(std::string& out, std::string_view text);
void appendInt(std::string& out, std::int64_t value);

// One object written member by member as compact() writes the same members
// held in a json value. The caller gives the keys in ascending byte order, as
// the value would hold them (checked in debug builds), each once.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    ObjectWriter& text(std::string_view key, std::string_view value);
    ObjectWriter& flag(std::string_view key, bool value);
    ObjectWriter& integer(std::string_view key, std::int64_t value);
    // Writes the key; the caller then appends the member's JSON text to out.
    std::string& member(std::string_view key);
    void close() { out_.push_back('}'); }

private:
    std::string& out_;
    std::string_view last_;
    bool first_ = true;
};

// Arrays and objects a request body may nest.
inline constexpr std::size_t kMaxRequestDepth = 64;

// Parses outside input: a discarded value when the text is not JSON or nests
// deeper than maxDepth (checked before any value is built).
nlohmann::json parse(std::string_view text, std::size_t maxDepth = kMaxRequestDepth);

}  // namespace quillmar::json

/*
 * Turns JSON text into typed values and reports failures as Result errors. A caller parses the
 * text, hands an object to forEachKnown with the key names it knows, and calls a read overload
 * from the visitor for the values it gets. The dotted name passed along this path ends up in the
 * message that typeError builds. The first error a visitor returns stops the walk and goes up
 * unchanged.
 */
#include "config/json_fields.h"

#include <fmt/format.h>

#include <limits>

namespace quillmar::config::jsonfields {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "number";
    }
}

std::unexpected<Error> typeError(const Json& v, std::string_view field, std::string_view want) {
    // A number is quoted with its value: 1.5 for an integer gives "cannot unmarshal number 1.5
    // into field db.port of type integer".
    std::string what = v.is_number() ? "number " + v.dump() : std::string(kind(v));
    return fail(fmt::format("cannot unmarshal {} into field {} of type {}", what, field, want));
}

}  // namespace

Result<Json> parse(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the reason.
        std::string_view msg = e.what();
        if (!msg.empty() && msg.front() == '[') {
            auto close = msg.find("] ");
            if (close != std::string_view::npos) msg.remove_prefix(close + 2);
        }
        return fail(std::string(msg));
    }
}

std::string join(std::string_view where, std::string_view name) {
    return where.empty() ? std::string(name) : fmt::format("{}.{}", where, name);
}

Result<void> forEachKnown(const Json& obj, std::string_view where, std::initializer_list<std::string_view> names,
                          const std::function<Result<void>(std::string_view, const Json&)>& visit) {
    if (obj.is_null()) return {};
    if (!obj.is_object()) {
        if (where.empty()) return fail(fmt::format("cannot unmarshal {} into an object", kind(obj)));
        return typeError(obj, where, "object");
    }
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        // Null is skipped before the name lookup, so the target keeps what it had, even a value
        // set by an earlier spelling.
        if (it.value().is_null()) continue;
        const std::string_view* match = nullptr;
        for (const auto& n : names) {
            if (n == it.key()) {
                match = &n;
                break;
            }
            // A match by folded case is just remembered, so an exact spelling further along names
            // still takes precedence.
            if (!match && equalFold(n, it.key())) match = &n;
        }
        if (!match) continue;
        if (auto r = visit(*match, it.value()); !r) return r;
    }
    return {};
}

Result<void> read(const Json& v, std::string_view field, std::string& out) {
    if (!v.is_string()) return typeError(v, field, "string");
    out = v.get<std::string>();
    return {};
}

Result<void> read(const Json& v, std::string_view field, int64_t& out) {
    // is_number_integer is also true for unsigned values, which need the range test below.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<int64_t>();
        return {};
    }
    // 9223372036854775807 passes; 9223372036854775808 falls through to the error instead of
    // wrapping to a negative number. A float such as 1.0 matches neither branch.
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
        out = int64_t(v.get<uint64_t>());
        return {};
    }
    return typeError(v, field, "integer");
}

Result<void> read(const Json& v, std::string_view field, bool& out) {
    if (!v.is_boolean()) return typeError(v, field, "bool");
    out = v.get<bool>();
    return {};
}

}  // namespace quillmar::config::jsonfields

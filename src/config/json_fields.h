// Strict decoding of the small JSON configuration files: keys match without
// regard to ASCII letter case and in document order (a later spelling of the
// same key wins), unknown keys and null values are skipped, and a value of
// the wrong JSON type is an error that names the key.
#pragma once

#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quillmar::config::jsonfields {

using Json = nlohmann::ordered_json;

// Parses a whole document; the error text is the parser's reason.
Result<Json> parse(std::string_view text);

// Calls visit(name, value) for each member of obj whose key matches one of
// names; `name` is the spelling in names. `where` is the dotted path of obj
// for messages ("" at the top). A null obj has no members; any other
// non-object is an error.
Result<void> forEachKnown(const Json& obj, std::string_view where, std::initializer_list<std::string_view> names,
                          const std::function<Result<void>(std::string_view name, const Json& value)>& visit);

// Typed reads; `field` is the dotted key for the error text.
Result<void> read(const Json& v, std::string_view field, std::string& out);
Result<void> read(const Json& v, std::string_view field, int64_t& out);  // integral numbers only
Result<void> read(const Json& v, std::string_view field, bool& out);

std::string join(std::string_view where, std::string_view name);

}  // namespace quillmar::config::jsonfields

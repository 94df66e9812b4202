// LIKE patterns for "contains" searches where the user's text matches itself:
// "%" and "_" typed by the user are no wildcards.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::db {

// Written after LIKE ?: "!" is an escape to both engines (MySQL's default
// backslash escape is not one to SQLite).
inline constexpr std::string_view kLikeEscapeClause = " ESCAPE '!'";

// "%" + the text with "!", "%" and "_" escaped by "!" + "%".
std::string containsPattern(std::string_view text);

}  // namespace quillmar::db

// MySQL-dialect statement texts turned into SQLite's dialect. The program
// writes its SQL once, for MySQL/MariaDB; this is what lets SQLite run it.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::sqlitedb {

// Cheap pre-check: false means `rewrite` would leave the text as it is.
bool mayNeedRewrite(std::string_view sql);

// The text in SQLite's dialect; a pure function of the text that never fails.
std::string rewrite(std::string_view sql);

// An interval unit (DAY, minute, ...) as the word of SQLite's date modifiers
// ("days", "minutes", ...); anything unknown is "days".
std::string_view unitWords(std::string_view unit);

}  // namespace quillmar::sqlitedb

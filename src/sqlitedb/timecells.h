// Times across the SQLite boundary: bound as UTC text, read back from
// time-shaped text cells.
#pragma once

#include "platform/sql/value.h"

#include <span>
#include <string_view>
#include <vector>

namespace quillmar::sqlitedb {

// At least 19 characters beginning "YYYY-MM-DD HH:MM:SS" (blank or T between
// date and time). A cheap test meant to run on every text cell.
bool looksLikeTime(std::string_view text);

// A copy of the arguments with every time as "YYYY-MM-DDTHH:MM:SSZ"; the
// other values pass as they are.
std::vector<sql::Value> normalizeArgs(std::span<const sql::Value> args);

// Replaces each text cell that looks like a time and parses as one, all of
// it, by that time. Byte strings are left alone.
void convertTimeCells(std::vector<sql::Value>& row);

}  // namespace quillmar::sqlitedb

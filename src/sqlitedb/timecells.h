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

// A copy of the arguments with every time as "YYYY-MM-DDTHH:MM:SSZ" (the text
// the engine's driver binds a time as); the other values pass as they are.
std::vector<sql::Value> normalizeArgs(std::span<const sql::Value> args);

// Whether a declared column type is a time type: DATETIME, TIMESTAMP or DATE,
// in any case, with or without a length.
bool isTimeColumnType(std::string_view declared);

// Which result columns hold times, from their declared types.
std::vector<bool> timeColumns(const std::vector<std::string>& declaredTypes);

// Replaces each text cell of a time column that looks like a time and parses
// as one, all of it, by that time. Other columns keep their text however it
// looks (a subject may read "2024-03-05 07:08:09"); byte strings are left alone.
void convertTimeCells(std::vector<sql::Value>& row, const std::vector<bool>& timeColumns);

}  // namespace quillmar::sqlitedb

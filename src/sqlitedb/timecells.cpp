/*
 * Decides which result cells hold times and turns their text into time values. timeColumns marks
 * the columns from their declared types, and convertTimeCells then changes the marked cells of a
 * row in place. There looksLikeTime rules out text of the wrong shape before parseTimeArg does the
 * full parse.
 */
#include "sqlitedb/timecells.h"

#include "platform/timeutil.h"
#include "sqlitedb/functions.h"

namespace quillmar::sqlitedb {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool looksLikeTime(std::string_view s) {
    if (s.size() < 19) return false;
    // '#' marks a digit; everything else must be the character itself.
    constexpr std::string_view shape = "####-##-##?##:##:##";
    // Only the shape is tested: "2024-99-99 99:99:99" passes here and is turned down later by
    // parseTimeArg.
    for (size_t i = 0; i < shape.size(); ++i) {
        char want = shape[i], c = s[i];
        if (want == '#') {
            if (!isDigit(c)) return false;
        } else if (want == '?') {
            if (c != 'T' && c != ' ') return false;
        } else if (c != want) {
            return false;
        }
    }
    return true;
}

std::vector<sql::Value> normalizeArgs(std::span<const sql::Value> args) {
    std::vector<sql::Value> out;
    out.reserve(args.size());
    for (const sql::Value& v : args) {
        if (const auto* t = v.getIf<sql::Time>()) out.emplace_back(timeutil::formatUtc(*t));
        else out.push_back(v);
    }
    return out;
}

bool isTimeColumnType(std::string_view declared) {
    std::string upper;
    for (char c : declared) {
        // Stops at a length or a second word, so "datetime(6)" is compared as "DATETIME".
        if (c == '(' || c == ' ') break;
        upper += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    return upper == "DATETIME" || upper == "TIMESTAMP" || upper == "DATE";
}

std::vector<bool> timeColumns(const std::vector<std::string>& declaredTypes) {
    std::vector<bool> out(declaredTypes.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = isTimeColumnType(declaredTypes[i]);
    return out;
}

void convertTimeCells(std::vector<sql::Value>& row, const std::vector<bool>& timeColumns) {
    for (size_t i = 0; i < row.size() && i < timeColumns.size(); ++i) {
        if (!timeColumns[i]) continue;
        sql::Value& cell = row[i];
        const auto* text = cell.getIf<std::string>();
        // A bare "2024-01-02" in a DATE column is under 19 characters and stays text.
        if (!text || !looksLikeTime(*text)) continue;
        // The pointer refers to the string inside the cell, so it must not be used after this
        // assignment.
        if (auto t = parseTimeArg(*text)) cell = sql::Value(*t);
    }
}

}  // namespace quillmar::sqlitedb

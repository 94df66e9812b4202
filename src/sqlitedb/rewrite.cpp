/*
 * Turns MySQL statement text into SQLite's form by running a fixed chain of regular-expression
 * replacements over the whole text. rewrite first asks mayNeedRewrite, a plain substring test, and
 * returns a copy at once when that finds nothing. Fixed substitutions go to RE2 directly; the
 * aliased delete and the intervals need logic and go through replaceEach with a callback. Each
 * step works on the output of the one before, so the order of the steps matters.
 */
#include "sqlitedb/rewrite.h"

#include <re2/re2.h>

#include <array>
#include <cctype>

namespace quillmar::sqlitedb {
namespace {

// Left without its closing parenthesis so that intervalForm can add a modifier before closing the
// call.
constexpr std::string_view kNowUtc = "strftime('%Y-%m-%dT%H:%M:%SZ','now'";

// Latin-1 keeps every byte one character, so a text that is not valid UTF-8
// still matches; all patterns are plain ASCII.
struct Patterns {
    RE2 tsDiffUnit{R"((?i)TIMESTAMPDIFF\s*\(\s*(SECOND|MINUTE|HOUR|DAY)\s*,)", RE2::Latin1};
    RE2 backtick{"`([a-zA-Z_][a-zA-Z0-9_]*)`", RE2::Latin1};
    RE2 insertIgnore{R"((?i)\bINSERT\s+IGNORE\s+INTO\b)", RE2::Latin1};
    RE2 onDup{R"((?i)\bON\s+DUPLICATE\s+KEY\s+UPDATE\b)", RE2::Latin1};
    // RE2's `$` outside multi-line mode is the end of the whole text.
    RE2 deleteAlias{
        R"((?is)DELETE\s+([a-zA-Z_][a-zA-Z0-9_]*)\s+FROM\s+([a-zA-Z_][a-zA-Z0-9_]*)\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*(.*)$)",
        RE2::Latin1};
    RE2 dateSub{
        R"((?i)DATE_SUB\s*\(\s*NOW\s*\(\s*\)\s*,\s*INTERVAL\s+(\?|\d+)\s+(DAY|MINUTE|HOUR|SECOND|MONTH|YEAR)S?\s*\))",
        RE2::Latin1};
    RE2 nowMinus{R"((?i)NOW\s*\(\s*\)\s*-\s*INTERVAL\s+(\d+)\s+(DAY|MINUTE|HOUR|SECOND|MONTH|YEAR)S?)", RE2::Latin1};
    RE2 now{R"((?i)\bNOW\s*\(\s*\))", RE2::Latin1};
    RE2 greatest{R"((?i)\bGREATEST\s*\()", RE2::Latin1};
    RE2 forUpdate{R"((?i)\s+FOR\s+UPDATE\s*$)", RE2::Latin1};
    RE2 truncate{R"((?i)\bTRUNCATE\s+TABLE\s+)", RE2::Latin1};
    RE2 valuesCol{R"((?i)\bVALUES\s*\(\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*\))", RE2::Latin1};
    // MariaDB's index hints say which index locks rows; SQLite locks the file.
    RE2 forceIndex{R"((?i)\s+FORCE\s+INDEX\s*\([^)]*\))", RE2::Latin1};
};

const Patterns& patterns() {
    // Compiled once, at the first call; initialising a local static is thread-safe, and the
    // patterns are only read afterwards.
    static const Patterns p;
    return p;
}

std::string_view view(re2::StringPiece s) { return {s.data(), s.size()}; }

// Replaces every non-overlapping match, left to right, with what `build`
// makes of its groups (groups[0] is the whole match).
template <size_t Groups, class Build>
void replaceEach(std::string& text, const RE2& re, Build build) {
    std::array<re2::StringPiece, Groups + 1> groups;
    // The input and the groups point into the text, so it must stay unchanged until the loop is
    // done; output gathers separately.
    re2::StringPiece input(text);
    std::string out;
    size_t pos = 0;
    bool changed = false;
    while (pos <= text.size() &&
           re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), int(groups.size()))) {
        size_t start = size_t(groups[0].data() - text.data());
        size_t end = start + groups[0].size();
        out.append(text, pos, start - pos);
        build(out, groups);
        changed = true;
        // An empty match copies one character and moves past it, or the loop would find the same
        // spot for ever. pos may then end one past the text, hence the test before the last
        // append.
        if (end == start) {
            if (end < text.size()) out.push_back(text[end]);
            pos = end + 1;
        } else {
            pos = end;
        }
    }
    if (!changed) return;
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    text = std::move(out);
}

std::string_view trimSpace(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// strftime('%Y-%m-%dT%H:%M:%SZ','now','-24 hours'), or with a placeholder
// spliced into the modifier at run time.
void intervalForm(std::string& out, std::string_view amount, std::string_view unit) {
    out += kNowUtc;
    // A placeholder inside a string literal would not be bound, so SQL joins the modifier: '-' ||
    // ? || ' hours'. The ? keeps its place among the statement's parameters. A literal 24 gives
    // '-24 hours'.
    if (amount == "?") {
        out += ",'-' || ? || ' ";
    } else {
        out += ",'-";
        out += amount;
        out += ' ';
    }
    out += unitWords(unit);
    out += "')";
}

bool equalsUpper(std::string_view s, std::string_view upper) {
    if (s.size() != upper.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != upper[i]) return false;
    return true;
}

}  // namespace

// Expects the singular: the patterns leave a trailing S outside the group, and "HOURS" passed
// directly would fall through to "days".
std::string_view unitWords(std::string_view unit) {
    if (equalsUpper(unit, "SECOND")) return "seconds";
    if (equalsUpper(unit, "MINUTE")) return "minutes";
    if (equalsUpper(unit, "HOUR")) return "hours";
    if (equalsUpper(unit, "MONTH")) return "months";
    if (equalsUpper(unit, "YEAR")) return "years";
    return "days";
}

bool mayNeedRewrite(std::string_view sql) {
    std::string lower(sql);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::string_view needles[] = {
        "insert ignore", "on duplicate", "greatest", "least",    "timestampdiff", "power(", "now()",       "for update",
        "truncate",      "values(",      "values (", "date_sub", "interval",      "`",      "force index",
    };
    // A hit need not mean a change: "least" is listed although no pattern touches it, since the
    // connection has a function of that name.
    for (std::string_view n : needles)
        if (lower.find(n) != std::string::npos) return true;
    return lower.starts_with("delete ") && lower.find(" from ") != std::string::npos;
}

std::string rewrite(std::string_view sql) {
    std::string text(sql);
    if (!mayNeedRewrite(sql)) return text;
    const Patterns& p = patterns();

    // SQLite would read a bare SECOND as a column name; quoted, it reaches the registered function
    // as text.
    RE2::GlobalReplace(&text, p.tsDiffUnit, "TIMESTAMPDIFF('\\1',");
    RE2::GlobalReplace(&text, p.backtick, "\"\\1\"");
    RE2::GlobalReplace(&text, p.insertIgnore, "INSERT OR IGNORE INTO");
    RE2::GlobalReplace(&text, p.onDup, "ON CONFLICT DO UPDATE SET");
    // DELETE m FROM messages m WHERE m.id = 1 becomes DELETE FROM messages WHERE rowid IN (SELECT
    // m.rowid FROM messages m WHERE m.id = 1). When the name after DELETE is not the table's
    // alias, the match is put back unchanged.
    replaceEach<4>(text, p.deleteAlias, [](std::string& out, const auto& g) {
        std::string_view alias = view(g[1]), table = view(g[2]);
        if (alias != view(g[3])) {
            out += view(g[0]);
            return;
        }
        out += "DELETE FROM ";
        out += table;
        out += " WHERE rowid IN (SELECT ";
        out += alias;
        out += ".rowid FROM ";
        out += table;
        out += ' ';
        out += alias;
        out += ' ';
        out += trimSpace(view(g[4]));
        out += ')';
    });
    auto interval = [](std::string& out, const auto& g) { intervalForm(out, view(g[1]), view(g[2])); };
    // Both interval forms must run before the plain NOW() step, which would otherwise replace the
    // NOW() they look for.
    replaceEach<2>(text, p.dateSub, interval);
    replaceEach<2>(text, p.nowMinus, interval);
    RE2::GlobalReplace(&text, p.now, "strftime('%Y-%m-%dT%H:%M:%SZ','now')");
    RE2::GlobalReplace(&text, p.greatest, "max(");
    RE2::GlobalReplace(&text, p.forUpdate, "");
    RE2::GlobalReplace(&text, p.truncate, "DELETE FROM ");
    // Pairs with the ON CONFLICT step: n = VALUES(n) becomes n = excluded.n, the value the insert
    // tried to store. A list such as VALUES (?, ?) does not match, since the pattern wants one
    // bare name.
    RE2::GlobalReplace(&text, p.valuesCol, "excluded.\\1");
    RE2::GlobalReplace(&text, p.forceIndex, "");
    return text;
}

}  // namespace quillmar::sqlitedb

// Running a filter's actions on one stored message, on the connection the
// caller hands over (a transaction of its own, or the pool); archive and move
// to trash also queue the change for the IMAP server, best effort.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"
#include "sync/filter_rules.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmar::sync {

// The colours of labels that the label action creates.
inline constexpr std::array<std::string_view, 15> kColorPalette{
    "#ef4444", "#f97316", "#f59e0b", "#eab308", "#84cc16", "#22c55e", "#10b981", "#14b8a6",
    "#06b6d4", "#0ea5e9", "#3b82f6", "#6366f1", "#8b5cf6", "#a855f7", "#d946ef",
};

// The label action's own slug rule (not the one of labels users make):
// trimmed, lower-cased, every character but a-z and 0-9 as "-", runs of "-"
// squeezed to one and "-" trimmed from both ends. May be empty.
std::string slugifyLabel(std::string_view name);

// The palette entry at the sum of the name's code points modulo 15 (an
// invalid UTF-8 byte counts as U+FFFD).
std::string pickColor(std::string_view name);

// One action; an unknown type fails with "unknown action type: <type>".
Result<void> executeAction(sql::Queryable& q, const std::string& email, int64_t messageID, const FilterAction& action);

// Every action in order; a failing one is logged and the rest still run.
void executeFilterActions(sql::Queryable& q, const std::string& email, int64_t messageID,
                          std::span<const FilterAction> actions);

}  // namespace quillmar::sync

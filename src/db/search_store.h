// Runs a search text as a paged message list: the parsed query becomes joins,
// conditions and bound arguments over `messages m`.
#pragma once

#include "db/message_list.h"
#include "platform/result.h"
#include "platform/sql/value.h"
#include "search/query.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::db {

struct SearchSQL {
    std::string joins;              // after "FROM messages m", each starting with " JOIN"
    std::string where;              // conditions joined with " AND ", without WHERE
    std::vector<sql::Value> args;   // the joins' owner arguments, then the conditions'
    bool narrowed = false;          // some condition narrows through the trigram table
};

// Every value is bound; "%", "_" and the escape character in a searched text
// match themselves. With `trigram`, each searched text of three characters or
// more also narrows the rows through SQLite's trigram table messages_fts; the
// LIKE conditions stay as the exact test, so the rows are the same.
SearchSQL buildSQL(const search::ParsedQuery& q, const std::string& owner, bool trigram = false);

// Whether a search may use the engine's substring index: Auto uses SQLite's
// trigram table when the database is SQLite; None always scans.
enum class TextIndex { None, Auto };

// One page of matches in list order (`sort` as for listOrderExpr), with their
// labels and the number of all matches. Search rows carry no spam verdicts. A
// text without a filter answers no rows and total 0 without touching the database.
Result<MessagePage> searchMessagesSorted(const std::string& owner, const std::string& text, int64_t page,
                                         int64_t perPage, std::string_view sort);
Result<MessagePage> searchMessagesSortedWith(TextIndex index, const std::string& owner, const std::string& text,
                                             int64_t page, int64_t perPage, std::string_view sort);

// Fills the trigram table from the stored messages (SQLite; nothing on
// MySQL/MariaDB). The table's triggers keep it current afterwards.
Result<void> rebuildMessageTextIndex();
inline constexpr const char* kBuildMessageTextIndex = "build_messages_fts";

// The next older and next newer match around a message; 0, 0 for a text without a filter.
Result<Neighbors> getMessageNeighborsSearch(const std::string& owner, const std::string& text, int64_t messageID);

}  // namespace quillmar::db

// Runs a search text as a paged message list: the parsed query becomes joins,
// conditions and bound arguments over `messages m`.
#pragma once

#include "db/message_list.h"
#include "platform/result.h"
#include "platform/sql/value.h"
#include "search/query.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::db {

struct SearchSQL {
    std::string joins;              // after "FROM messages m", each starting with " JOIN"
    std::string where;              // conditions joined with " AND ", without WHERE
    std::vector<sql::Value> args;   // the joins' owner arguments, then the conditions'
    std::string textMatch;          // the FTS5 query of the texts the index narrows; empty when none
    std::optional<int64_t> textOwner;  // the owner's number in the index when textMatch is set
    bool textOnly = false;          // nothing but the owner and those texts: the index alone is the answer
    bool setDriven = false;         // the index's ids should drive the statement
};

// Every value is bound; "%", "_" and the escape character in a searched text
// match themselves. With the owner's number in SQLite's text index
// messages_text, each searched text of three characters or more also narrows
// the rows through the index; the LIKE conditions stay, so the rows are the
// same.
SearchSQL buildSQL(const search::ParsedQuery& q, const std::string& owner,
                   std::optional<int64_t> textOwner = std::nullopt);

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

// Fills the text index from the stored messages (SQLite; nothing on
// MySQL/MariaDB). The triggers on messages keep it current afterwards.
Result<void> rebuildMessageTextIndex();
inline constexpr const char* kBuildMessageTextIndex = "build_messages_text";

// The next older and next newer match around a message; 0, 0 for a text without a filter.
Result<Neighbors> getMessageNeighborsSearch(const std::string& owner, const std::string& text, int64_t messageID);

}  // namespace quillmar::db

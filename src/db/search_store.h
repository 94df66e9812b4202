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
    std::string joins;                 // after "FROM messages m", each starting with " JOIN"
    std::string where;                 // conditions joined with " AND ", without WHERE
    std::vector<sql::Value> args;      // the joins' owner arguments, then the conditions'
    std::string textMatch;             // the FTS5 query of the texts the index narrows; empty when none
    std::optional<int64_t> textOwner;  // the owner's number in the index when textMatch is set
    bool textOnly = false;             // nothing but the owner and those texts: the index alone is the answer
    bool setDriven = false;            // the index's ids should drive the statement
};

// The indexes a search may use beside the tables themselves.
struct IndexUse {
    std::optional<int64_t> textOwner;  // the owner's number in SQLite's text index messages_text
    bool labelStates = false;          // label_state_keys, for a label with a read or starred state
    // Messages that hold the searched texts' rarest trigrams (text_narrowing.h),
    // which stand for the text index: only they are tested by the LIKE conditions.
    std::optional<std::vector<int64_t>> candidates;
};

// Every value is bound; "%", "_" and the escape character in a searched text
// match themselves. With the owner's number in the text index, each searched
// text of three characters or more also narrows the rows through the index;
// the LIKE conditions stay, so the rows are the same. With label_state_keys,
// a label with a state is named by that table instead of the links and a
// join of the flags, which is the same set of messages.
SearchSQL buildSQL(const search::ParsedQuery& q, const std::string& owner, const IndexUse& use = {});

// Whether a search may use indexes: Auto uses SQLite's trigram table when the
// database is SQLite and label_state_keys where its triggers are kept; None
// always runs the plain statement of the query language (LIKE scans, the
// links and the flags), which Auto must match row for row.
enum class SearchIndexes { None, Auto };

// One page of matches in list order (`sort` as for listOrderExpr), with their
// labels and the number of all matches. Search rows carry no spam verdicts. A
// text without a filter answers no rows and total 0 without touching the database.
Result<MessagePage> searchMessagesSorted(sql::Queryable& db, const std::string& owner, const std::string& text,
                                         int64_t page, int64_t perPage, std::string_view sort);
Result<MessagePage> searchMessagesSortedWith(sql::Queryable& db, SearchIndexes indexes, const std::string& owner,
                                             const std::string& text, int64_t page, int64_t perPage,
                                             std::string_view sort);

// Fills the text index from the stored messages (SQLite; nothing on
// MySQL/MariaDB). The triggers on messages keep it current afterwards.
Result<void> rebuildMessageTextIndex(sql::Queryable& db);
inline constexpr const char* kBuildMessageTextIndex = "build_messages_text";

// The next older and next newer match around a message; 0, 0 for a text without a filter.
Result<Neighbors> getMessageNeighborsSearch(sql::Queryable& db, const std::string& owner, const std::string& text,
                                            int64_t messageID);

}  // namespace quillmar::db

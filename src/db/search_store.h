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
};

// Every value is bound; "%", "_" and the escape character in a searched text
// match themselves.
SearchSQL buildSQL(const search::ParsedQuery& q, const std::string& owner);

// One page of matches in list order (`sort` as for listOrderExpr), with their
// labels and the number of all matches. Search rows carry no spam verdicts. A
// text without a filter answers no rows and total 0 without touching the database.
Result<MessagePage> searchMessagesSorted(const std::string& owner, const std::string& text, int64_t page,
                                         int64_t perPage, std::string_view sort);

// The next older and next newer match around a message; 0, 0 for a text without a filter.
Result<Neighbors> getMessageNeighborsSearch(const std::string& owner, const std::string& text, int64_t messageID);

}  // namespace quillmar::db

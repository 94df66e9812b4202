// Message lists: one page of a label view with its total, the newest rows of
// a view after a known id, a message's neighbours in a view, and the labels of
// listed messages. The row reading is shared with the search store.
#pragma once

#include "models/label.h"
#include "models/message.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "platform/sql/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmar::db {

// The columns every list statement selects first, in this order, from
// `messages m` joined with `message_flags mf`.
extern const std::string_view kListColumns;

// One row whose first cells are kListColumns.
Result<models::MessageListItem> scanListRow(const std::vector<sql::Value>& cells);

// "m.id ..." order clause (without ORDER BY) for a sort word: "asc" oldest
// first, anything else newest first; the key is arrival time, else Date.
std::string listOrderExpr(std::string_view sort);

// Which messages a list shows, beyond the join of `messages m` with
// `message_flags mf` (message id and owner) that every list has.
struct ListFilter {
    std::string joins;             // further joins, each beginning with " JOIN"; may be empty
    std::string condition;         // without WHERE; must limit m.email to the owner
    std::vector<sql::Value> args;  // the placeholders of joins, then of condition
};

// No index orders by COALESCE(internal_date, date). A page therefore reads the
// rows with an arrival time through the (email, internal_date) index, which
// stops at the page's end, and the few rows without one beside them. Views of
// at most this many messages are cheaper to collect and sort.
inline constexpr int64_t kSortedViewLimit = 2000;

// One page of rows matching the filter in list order (`sort` as for
// listOrderExpr), without labels or verdicts. `matches` is the number of
// matching messages when the caller has counted them: a small number sorts the
// matches, otherwise the page walks the sort-key index and stops at the page.
Result<std::vector<models::MessageListItem>> selectListPage(sql::Queryable& q, const ListFilter& filter,
                                                            std::string_view sort, int64_t limit, int64_t offset,
                                                            std::optional<int64_t> matches = std::nullopt);

// One page of rows matching the filter in list order, found by sorting all
// its matches: for a filter that itself bounds the rows it reads (a list of
// ids), however many match.
Result<std::vector<models::MessageListItem>> selectSortedPage(sql::Queryable& q, const ListFilter& filter,
                                                              std::string_view sort, int64_t limit, int64_t offset);

// The labels of the given rows, by message id. Rows without labels are absent.
using LabelsByMessage = std::unordered_map<int64_t, std::vector<models::Label>>;
Result<LabelsByMessage> batchGetMessageLabels(sql::Queryable& q, const std::string& owner,
                                              const std::vector<models::MessageListItem>& rows);

// Sets each row's labels; a failed read is returned and leaves the rows as they were.
Result<void> attachLabels(sql::Queryable& q, const std::string& owner, std::vector<models::MessageListItem>& rows);

// Sets score and verdict on rows that have a spam verdict; a failed read leaves every row without one.
void attachSpamVerdicts(sql::Queryable& q, const std::string& owner, std::vector<models::MessageListItem>& rows);

struct Neighbors {
    int64_t previous = 0;  // the next older message of the view, 0 for none
    int64_t next = 0;      // the next newer one
};

// The neighbours of a message among the rows of `scope` (the FROM part, with
// m and its joins) that meet `condition` (beginning with WHERE), whose `args`
// fill its placeholders. The message itself need not be among them.
Result<Neighbors> neighborsQuery(sql::Queryable& q, const std::string& owner, std::string_view scope,
                                 std::string_view condition, const std::vector<sql::Value>& args, int64_t messageID);

struct MessagePage {
    std::vector<models::MessageListItem> rows;
    int64_t total = 0;  // messages in the whole view
};

// Page numbers count from 1. A label view of at most `sortedViewLimit`
// messages is sorted whole; larger ones, and All Mail, walk the index.
Result<MessagePage> getMessageListSorted(sql::Queryable& q, const std::string& owner, const std::string& slug,
                                         int64_t page, int64_t perPage, std::string_view sort,
                                         int64_t sortedViewLimit = kSortedViewLimit);

// Rows of the view with an id above afterID, newest id first, at most limit.
Result<std::vector<models::MessageListItem>> getNewMessagesSince(sql::Queryable& q, const std::string& owner,
                                                                 const std::string& slug, int64_t afterID,
                                                                 int64_t limit);

// How many messages of the view have an id above afterID.
Result<int64_t> countMessagesAbove(sql::Queryable& q, const std::string& owner, const std::string& slug,
                                   int64_t afterID);

// The highest message id the mailbox holds, 0 when it holds none: what a
// list rendered now has seen, since ids only grow.
Result<int64_t> highestMessageId(sql::Queryable& q, const std::string& owner);

Result<Neighbors> getMessageNeighbors(sql::Queryable& q, const std::string& owner, const std::string& slug,
                                      int64_t messageID);

Result<std::vector<models::Label>> getMessageLabels(sql::Queryable& q, const std::string& owner, int64_t messageID);

}  // namespace quillmar::db

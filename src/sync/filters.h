// Running a user's mail filters: on each new message at ingest, and on demand
// over the whole inbox. Filters never stop one another: every active filter
// whose conditions match runs, in ascending sort order.
#pragma once

#include "platform/sql/pool.h"

#include "models/message.h"
#include "platform/result.h"
#include "sync/filter_actions.h"
#include "sync/filter_rules.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::sync {

// Runs the user's matching active filters on the stored message. Conditions
// see `parsed` only, so what one filter changes never changes whether a later
// one matches. Fails only when the filter list cannot be read ("load filters: ");
// every later problem is logged and the run goes on.
Result<void> applyFilters(sql::Queryable& q, const std::string& email, int64_t dbMessageID,
                          const ParsedMessage& parsed);

// The same, saying whether any active filter matched (and so ran its actions).
Result<bool> applyMatchingFilters(sql::Queryable& q, const std::string& email, int64_t dbMessageID,
                                  const ParsedMessage& parsed);

struct InboxFilterRun {
    int64_t processed = 0;  // inbox messages listed
    int64_t matched = 0;    // of those, the ones a filter matched and ran on without error
};

// applyFilters over every message carrying the inbox label, archived or not,
// each message in a transaction of its own when handed the pool. Fails only
// when the inbox cannot be listed ("get inbox message ids: ").
Result<InboxFilterRun> runFiltersOnInbox(sql::Queryable& q, const std::string& email);

// The facts of a stored message, bodies as stored (empty when never fetched).
ParsedMessage parsedFromMessage(const models::Message& message);

// The addresses of a stored To list (JSON array of {name, address}) in
// order; empty for "", "[]" and for a text that does not decode.
std::vector<std::string> addressesFromJSON(std::string_view text);

}  // namespace quillmar::sync

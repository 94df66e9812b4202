// Live events carried between cluster nodes through the sse_relay table.
// Every draining node keeps its own cursor (the highest id it delivered), so
// each node sees every row; rows leave the table only by age.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::db {

struct RelayRow {
    std::int64_t id = 0;
    std::string email;
    std::string eventType;
    std::string payload;
};

// Inserts one event row; created_at takes its column default.
Result<void> relaySSEEvent(sql::Queryable& q, const std::string& email, const std::string& eventType,
                           const std::string& payloadJson);

// At most maxRows rows with id above afterId, lowest id first, leaving out rows
// created less than 250 ms ago so that a row still being committed with a
// lower id is not skipped by the cursor. Unreadable rows are skipped.
Result<std::vector<RelayRow>> drainRelay(sql::Queryable& q, std::int64_t afterId, int maxRows);

// The highest row id, 0 when the table is empty: where a new cursor starts.
Result<std::int64_t> maxRelayId(sql::Queryable& q);

// Deletes the rows with these ids in one statement per chunk; errors dropped.
void deleteRelayRows(sql::Queryable& q, const std::vector<std::int64_t>& ids);

// Deletes rows created more than 120 seconds ago; errors dropped.
void cleanupRelay(sql::Queryable& q);

}  // namespace quillmar::db

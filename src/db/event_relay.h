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

// At most maxRows rows with id above afterId, lowest id first. A row with a
// lower id may still commit after these: the caller keeps track of the ids it
// passed over. Unreadable rows are skipped.
Result<std::vector<RelayRow>> drainRelay(sql::Queryable& q, std::int64_t afterId, int maxRows);

// The ids of the rows from firstId to lastId (both included), lowest first, at
// most maxRows of them: which of the ids a drain passed over exist by now.
Result<std::vector<std::int64_t>> relayIdsBetween(sql::Queryable& q, std::int64_t firstId, std::int64_t lastId,
                                                  int maxRows);

// The rows with these ids, lowest id first. Unreadable rows are skipped.
Result<std::vector<RelayRow>> relayRowsByIds(sql::Queryable& q, const std::vector<std::int64_t>& ids);

// The highest row id, 0 when the table is empty: where a new cursor starts.
Result<std::int64_t> maxRelayId(sql::Queryable& q);

// Deletes the rows with these ids in one statement per chunk; errors dropped.
void deleteRelayRows(sql::Queryable& q, const std::vector<std::int64_t>& ids);

// Deletes rows created more than 120 seconds ago; errors dropped.
void cleanupRelay(sql::Queryable& q);

}  // namespace quillmar::db

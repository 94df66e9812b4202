// Bringing the database a process starts on to this build's schema: the
// schema text of its engine, then the one-time migrations.
//
// A start only reads when the database already records this build's schema
// version (an app_meta row per version applied) and every start migration in
// schema_migrations: a restart runs no schema statement, so that nodes of a
// cluster can restart while others write. Otherwise one start applies what is
// missing, under a claim row of app_meta that every node sees, and records
// it; starts that find the claim taken wait until it is done, then go on.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <string_view>

namespace quillmar::db {

// app_meta keys: the prefix of a recorded schema version, and the claim of
// the start that is applying one.
inline constexpr std::string_view kSchemaVersionKeyPrefix = "schema_applied:";
inline constexpr std::string_view kSchemaClaimKey = "schema_claim";

Result<void> prepareStartSchema(sql::Pool& pool);

}  // namespace quillmar::db

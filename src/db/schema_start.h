// Bringing the database a process starts on to this build's schema: the
// schema text of its engine, then the one-time migrations.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

namespace quillmar::db {

Result<void> prepareStartSchema(sql::Pool& pool);

}  // namespace quillmar::db

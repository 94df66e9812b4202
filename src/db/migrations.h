// Data changes that must happen exactly once per database, recorded by name
// in schema_migrations. Nothing here fails the start: problems are logged.
#pragma once

#include "platform/result.h"

#include <functional>
#include <string>

namespace quillmar::db {

void runOneTimeMigration(const std::string& name, const std::function<Result<void>()>& migration);

// Replays the folder moves the change queue already carried out, so a moved
// message keeps only its destination mapping as current.
Result<void> backfillIsCurrent();

inline constexpr const char* kBackfillIsCurrent = "backfill_message_mailboxes_is_current";

}  // namespace quillmar::db

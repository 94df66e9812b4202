// Data changes that must happen exactly once per database, recorded by name
// in schema_migrations. Nothing here fails the start: problems are logged.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <functional>
#include <span>
#include <string>

namespace quillmar::db {

// The migration runs on the same connection it is recorded on.
void runOneTimeMigration(sql::Queryable& q, const std::string& name,
                         const std::function<Result<void>(sql::Queryable&)>& migration);

// Replays the folder moves the change queue already carried out, so a moved
// message keeps only its destination mapping as current.
Result<void> backfillIsCurrent(sql::Queryable& q);

inline constexpr const char* kBackfillIsCurrent = "backfill_message_mailboxes_is_current";

// Messages that flag news reported during a fetch left behind (no header,
// mapped under UID 0 only) go, with all their rows.
inline constexpr const char* kRemovePhantomMessages = "remove_phantom_messages";

// Header texts stored before they were bounded are cut in place, as a new
// row's are (db/header_bounds.h).
Result<void> boundStoredHeaderTexts(sql::Queryable& q);

inline constexpr const char* kBoundMessageHeaderTexts = "bound_message_header_texts";

// A migration of the program's start: its recorded name and its operation.
struct StartMigration {
    const char* name;
    Result<void> (*run)(sql::Queryable&);
};

// Every one-time migration the program's start runs, in order. A new one is
// added at the end of this list (in migrations.cpp) under a name never used
// before; a start finds it missing from schema_migrations and runs it once.
std::span<const StartMigration> startMigrations();

// Runs every migration of startMigrations() not yet recorded.
void runStartMigrations(sql::Queryable& q);

}  // namespace quillmar::db

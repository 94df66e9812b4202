#include "db/schema_start.h"

#include "db/migrations.h"
#include "db/schema.h"

namespace quillmar::db {

Result<void> prepareStartSchema(sql::Pool& pool) {
    if (pool.isSQLite()) {
        QM_TRY(ensureSQLiteSchema(pool));
        QM_TRY(ensureSQLiteColumns(pool));
    } else {
        QM_TRY(applySchema(pool));
    }
    runStartMigrations(pool);
    return {};
}

}  // namespace quillmar::db

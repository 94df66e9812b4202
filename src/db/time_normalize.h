#pragma once

#include "platform/sql/pool.h"

namespace quillmar::db {

// Rewrites SQLite time texts stored as "YYYY-MM-DD HH:MM:SS" into the
// canonical "YYYY-MM-DDTHH:MM:SSZ", so that stored times compare as text.
// Does nothing on MySQL/MariaDB; never fails outwards.
void normalizeTimeDefaults(sql::Queryable& q);

}  // namespace quillmar::db

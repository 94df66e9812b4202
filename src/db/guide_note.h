// The shared note that explains the formatting the notes editor understands:
// made once per database, owned by one user, read-only for every user and
// pinned so that it heads every list.
#pragma once

#include "platform/sql/pool.h"

#include <string>

namespace quillmar::db {

inline constexpr const char* kGuideSeedKey = "seed:markdown-guide";
inline constexpr const char* kGuideTitle = "Markdown Formatting Guide";

const std::string& markdownGuideBody();

// Makes the guide unless the database's marker says it was made. Without any
// user it does nothing, and the next call tries again. Never fails outwards:
// each failure is logged.
void seedMarkdownGuideNote(sql::Queryable& db);

}  // namespace quillmar::db

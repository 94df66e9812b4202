// Brings the inbox label and the archived flag of one user's messages back in
// line with their current folder mappings, after a full synchronisation.
#pragma once

#include "platform/sql/pool.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::sync {

// Every outcome is logged; nothing is returned.
void cleanupInboxLabels(sql::Queryable& db, const std::string& email);

// The id of the user's label with slug spam / trash, or -1.
int64_t spamLabelIDForHeal(sql::Queryable& q, const std::string& email);
int64_t trashLabelIDForHeal(sql::Queryable& q, const std::string& email);

// `text` as a LIKE pattern matching itself only, with '!' as the escape character.
std::string likeEscape(std::string_view text);

}  // namespace quillmar::sync

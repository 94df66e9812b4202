/*
 * Writes labels and label counts as JSON; a label without a parent has a parent_id of Int64 0 and
 * Valid false.
 */
#include "models/label.h"

namespace quillmar::models {

void to_json(Json& j, const Label& l) {
    j = Json{
        {"id", l.id},
        {"email", l.email},
        {"name", l.name},
        {"slug", l.slug},
        {"color", l.color},
        {"is_system", l.isSystem},
        {"is_hidden", l.isHidden},
        {"sort_order", l.sortOrder},
        {"parent_id", nullableInt(l.parentID)},
    };
    // Zero and never filled in look the same to a reader.
    if (l.unreadCount != 0) j["unread_count"] = l.unreadCount;
}

void to_json(Json& j, const LabelCount& c) { j = Json{{"slug", c.slug}, {"name", c.name}, {"count", c.count}}; }

}  // namespace quillmar::models

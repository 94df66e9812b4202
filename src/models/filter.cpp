/*
 * Writes a filter rule as JSON; conditions or actions that are empty or do not parse become null.
 */
#include "models/filter.h"

namespace quillmar::models {

void to_json(Json& j, const Filter& f) {
    j = Json{
        {"id", f.id},
        {"email", f.email},
        {"name", f.name},
        {"is_active", f.isActive},
        {"conditions", rawJson(f.conditions)},
        {"actions", rawJson(f.actions)},
        {"sort_order", f.sortOrder},
    };
}

}  // namespace quillmar::models

/*
 * Writes a saved search as one flat JSON object.
 */
#include "models/saved_search.h"

namespace quillmar::models {

void to_json(Json& j, const SavedSearch& s) {
    j = Json{{"id", s.id}, {"email", s.email}, {"name", s.name}, {"query", s.query}};
}

}  // namespace quillmar::models

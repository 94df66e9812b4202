/*
 * Writes address-book entries and contact labels as JSON, an entry's labels nested within it.
 */
#include "models/contact.h"

namespace quillmar::models {

void to_json(Json& j, const ContactLabel& l) {
    j = Json{{"id", l.id},     {"email", l.email}, {"name", l.name},
             {"slug", l.slug}, {"color", l.color}, {"contact_count", l.contactCount}};
}

void to_json(Json& j, const Contact& c) {
    j = Json{{"id", c.id},
             {"email", c.email},
             {"contact_email", c.contactEmail},
             {"contact_name", c.contactName},
             {"company", c.company},
             {"phone", c.phone},
             {"notes", c.notes},
             {"is_user", c.isUser}};
    // The array is made through the label form above, so a nested label carries contact_count too,
    // 0 when nobody filled it.
    if (!c.labels.empty()) j["labels"] = c.labels;
}

}  // namespace quillmar::models

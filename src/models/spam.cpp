/*
 * Writes a spam verdict as JSON, with reasons as one string of list text, not an array.
 */
#include "models/spam.h"

namespace quillmar::models {

void to_json(Json& j, const SpamScore& s) {
    j = Json{
        {"id", s.id},          {"email", s.email},     {"message_id", s.messageID},        {"score", s.score},
        {"is_spam", s.isSpam}, {"reasons", s.reasons}, {"in_junk_folder", s.inJunkFolder},
    };
}

}  // namespace quillmar::models

/*
 * Writes a scheduled message as a JSON object, keeping absent recipient lists apart from empty
 * ones.
 */
#include "models/scheduled_email.h"

namespace quillmar::models {
namespace {

Json list(const std::optional<std::vector<std::string>>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void to_json(Json& j, const ScheduledEmail& s) {
    // created_at and sent_at are both optional, yet take different forms: timeText gives a plain
    // time, nullableTime one that can show absence.
    j = Json{{"id", s.id},
             {"email", s.email},
             {"to", list(s.to)},
             {"cc", list(s.cc)},
             {"bcc", list(s.bcc)},
             {"subject", s.subject},
             {"body_text", s.bodyText},
             {"body_html", s.bodyHTML},
             {"scheduled_at", timeText(s.scheduledAt)},
             {"status", s.status},
             {"created_at", timeText(s.createdAt)},
             {"sent_at", nullableTime(s.sentAt)}};
    if (!s.error.empty()) j["error"] = s.error;
}

}  // namespace quillmar::models

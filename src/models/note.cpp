#include "models/note.h"

namespace quillmar::models {

void to_json(Json& j, const NoteLabel& l) {
    j = Json{{"id", l.id},     {"email", l.email}, {"name", l.name},
             {"slug", l.slug}, {"color", l.color}, {"note_count", l.noteCount}};
}

void to_json(Json& j, const Note& n) {
    j = Json{{"id", n.id},
             {"email", n.email},
             {"title", n.title},
             {"body", n.body},
             {"created_at", timeText(n.createdAt)},
             {"updated_at", timeText(n.updatedAt)},
             {"shared", n.shared},
             {"can_edit", n.canEdit},
             {"is_owner", n.isOwner}};
    if (!n.labels.empty()) j["labels"] = n.labels;
    if (n.versionCount != 0) j["version_count"] = n.versionCount;
    if (!n.ownerEmail.empty()) j["owner_email"] = n.ownerEmail;
}

void to_json(Json& j, const NoteShare& s) {
    j = Json{{"note_id", s.noteID},
             {"shared_with", s.sharedWith},
             {"can_edit", s.canEdit},
             {"created_at", timeText(s.createdAt)}};
}

void to_json(Json& j, const NoteVersion& v) {
    j = Json{{"id", v.id},     {"note_id", v.noteID},  {"title", v.title},
             {"body", v.body}, {"session", v.session}, {"created_at", timeText(v.createdAt)}};
}

}  // namespace quillmar::models

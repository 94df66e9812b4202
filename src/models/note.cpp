/*
 * Turns notes and their labels, shares and versions into JSON. The to_json functions fill a Json
 * value, while appendJson writes a list of notes straight into the caller's string. Both paths
 * must give the same members under the same leave-out rules, so a member added to a note or a
 * label has to be added in two places.
 */
#include "models/note.h"

#include "platform/json.h"

namespace quillmar::models {

void to_json(Json& j, const NoteLabel& l) {
    // note_count is written even when it is 0, unlike version_count of a note.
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
    // The optional members come after the assignment above, which replaces whatever j held before.
    if (!n.labels.empty()) j["labels"] = n.labels;
    if (n.versionCount != 0) j["version_count"] = n.versionCount;
    if (!n.ownerEmail.empty()) j["owner_email"] = n.ownerEmail;
}

void appendJson(std::string& out, const std::vector<Note>& notes) {
    // An estimate to spare regrowth: 2 for the outer brackets, then the three texts and a flat 192
    // per note. Labels and escapes are not counted, so a longer result just makes the string grow.
    size_t size = out.size() + 2;
    for (const Note& n : notes) size += n.body.size() + n.title.size() + n.email.size() + 192;
    out.reserve(size);
    // Keys in the order the json value holds them.
    out.push_back('[');
    for (size_t i = 0; i < notes.size(); ++i) {
        const Note& n = notes[i];
        // The comma has to be in the string before a writer starts on it. An empty list gives []
        // and two notes give [{...},{...}].
        if (i > 0) out.push_back(',');
        json::ObjectWriter w(out);
        // Members follow in alphabetical order, so a new one must go in at its sorted place, not
        // at the end.
        w.text("body", n.body)
            .flag("can_edit", n.canEdit)
            .text("created_at", timeText(n.createdAt))
            .text("email", n.email)
            .integer("id", n.id)
            .flag("is_owner", n.isOwner);
        if (!n.labels.empty()) {
            // The array is built by hand in the string that member returns, and each label's
            // writer is closed before the next comma or the bracket.
            std::string& labels = w.member("labels");
            labels.push_back('[');
            for (size_t k = 0; k < n.labels.size(); ++k) {
                const NoteLabel& l = n.labels[k];
                if (k > 0) labels.push_back(',');
                json::ObjectWriter lw(labels);
                lw.text("color", l.color)
                    .text("email", l.email)
                    .integer("id", l.id)
                    .text("name", l.name)
                    .integer("note_count", l.noteCount)
                    .text("slug", l.slug)
                    .close();
            }
            labels.push_back(']');
        }
        if (!n.ownerEmail.empty()) w.text("owner_email", n.ownerEmail);
        w.flag("shared", n.shared).text("title", n.title).text("updated_at", timeText(n.updatedAt));
        if (n.versionCount != 0) w.integer("version_count", n.versionCount);
        w.close();
    }
    out.push_back(']');
}

void to_json(Json& j, const NoteShare& s) {
    j = Json{{"note_id", s.noteID},
             {"shared_with", s.sharedWith},
             {"can_edit", s.canEdit},
             {"created_at", timeText(s.createdAt)}};
}

// An empty session is written as an empty string, not left out.
void to_json(Json& j, const NoteVersion& v) {
    j = Json{{"id", v.id},     {"note_id", v.noteID},  {"title", v.title},
             {"body", v.body}, {"session", v.session}, {"created_at", timeText(v.createdAt)}};
}

}  // namespace quillmar::models

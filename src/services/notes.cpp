/*
 * Checks note requests, passes them with the acting account's name to the database functions, and
 * turns empty results and refusals into errors the page can show. A read that finds no note
 * becomes NotFound; a refusal is recognised by its text and becomes Forbidden with wording for
 * that action. An update, or a paste into a note, reads the note first, so an unreadable note is
 * reported missing rather than forbidden. The methods share only the context, so they need no
 * order of calls.
 */
#include "services/notes.h"

#include "db/notes.h"
#include "platform/log.h"

namespace quillmar::services {
namespace {

// Plain comparisons also hold for negative char values, such as UTF-8 bytes, where std::isspace
// would be undefined.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and must not outlive it; text of blanks alone gives
// an empty view.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Matches a substring, so text added around the store's message does not hide a refusal; the
// store's wording must keep containing db::kNotAuthorized.
bool isNotAuthorized(const Error& e) { return e.message.find(db::kNotAuthorized) != std::string::npos; }

// The store's "not authorized" as the refusal the user is shown; other
// errors pass as they are.
Error refusedAs(const Error& e, const char* message) {
    if (isNotAuthorized(e)) return Error{message, ErrorKind::Forbidden};
    return e;
}

std::unexpected<Error> noteNotFound() { return fail("Note not found", ErrorKind::NotFound); }

}  // namespace

// " Work_Items (2024)! " gives "work-items-2024". A hyphen in the name is dropped like other
// punctuation, so "e-mail" gives "email", and runs are not merged: "a - b" gives "a--b". Different
// names can therefore share a slug.
std::string noteSlugify(std::string_view name) {
    std::string slug;
    for (char c : trimmed(name)) {
        // Only ASCII letters are lowered, independent of the locale; the bytes of other UTF-8
        // letters match no branch below and vanish, so "Größe" becomes "gre".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += c;
        else if (c == ' ' || c == '_') slug += '-';
    }
    return slug.empty() ? "label" : slug;
}

std::optional<std::string> sniffNoteImageType(std::string_view b) {
    if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
    // RIFF is a container that WAV and AVI use too, so the format name at offset 8, after the four
    // size bytes, has to match as well. The size test comes first because substr(8, 4) throws on
    // fewer than 8 bytes.
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

Result<NotesOverview> Notes::overview(const std::string& viewer, const std::string& labelSlug,
                                      const std::string& search) {
    NotesOverview out;
    QM_TRY_ASSIGN(out.notes, db::getNotes(ctx_.db, viewer, labelSlug, search));
    if (auto labels = db::getNoteLabels(ctx_.db, viewer); labels) out.labels = std::move(*labels);
    else log::line("[notes] GetNoteLabels failed for {}: {}", viewer, labels.error().message);
    return out;
}

Result<int64_t> Notes::create(const std::string& owner, const std::string& title, const std::string& body,
                              const std::vector<int64_t>& labelIDs) {
    // Only a note blank in both parts gets the substitute title; a blank title above a body with
    // text is stored as sent.
    const bool empty = trimmed(title).empty() && trimmed(body).empty();
    return db::createNote(ctx_.db, owner, empty ? "Untitled note" : title, body, labelIDs);
}

Result<models::Note> Notes::get(const std::string& viewer, int64_t id) {
    QM_TRY_ASSIGN(auto note, db::getNote(ctx_.db, viewer, id));
    if (!note) return noteNotFound();
    return std::move(*note);
}

Result<void> Notes::update(const std::string& viewer, const NoteUpdate& change) {
    // 0 is the default of NoteUpdate::id, so a request that set no id stops here, before the
    // database is asked.
    if (change.id == 0) return fail("ID required", ErrorKind::Invalid);
    QM_TRY_ASSIGN(auto current, db::getNote(ctx_.db, viewer, change.id));
    if (!current) return noteNotFound();
    // The store takes a complete title and body, so a part the change leaves out is filled from
    // the note just read. A part that is present but empty replaces the old text. The labels go
    // through unfilled, since their absence already means keep.
    auto r = db::updateNote(ctx_.db, viewer, change.id, change.title.value_or(current->title),
                            change.body.value_or(current->body), change.session, change.labelIDs);
    // The read above succeeded, so a refusal at this point concerns a viewer who can read the
    // note, which is why the message may say so.
    if (!r) return std::unexpected(refusedAs(r.error(), "You can view but not edit this note"));
    return {};
}

// Unlike update, this does not read the note first, so a missing id is reported in whatever way
// db::deleteNote reports it.
Result<void> Notes::remove(const std::string& viewer, int64_t id) {
    auto r = db::deleteNote(ctx_.db, viewer, id);
    if (!r) return std::unexpected(refusedAs(r.error(), "Only the note owner can delete it"));
    return {};
}

Result<std::vector<models::NoteVersion>> Notes::versions(const std::string& viewer, int64_t id) {
    auto v = db::getNoteVersions(ctx_.db, viewer, id);
    if (!v) return std::unexpected(refusedAs(v.error(), "not authorized"));
    return v;
}

Result<void> Notes::restore(const std::string& viewer, int64_t noteID, int64_t versionID) {
    auto r = db::restoreNoteVersion(ctx_.db, viewer, noteID, versionID);
    if (!r) return std::unexpected(refusedAs(r.error(), "not authorized"));
    return {};
}

// The shares are read before the account names, so a caller refused as a non-owner gets no list of
// users.
Result<NoteSharing> Notes::sharing(const std::string& owner, int64_t id) {
    NoteSharing out;
    auto shares = db::getNoteShares(ctx_.db, owner, id);
    if (!shares) return std::unexpected(refusedAs(shares.error(), "Only the note owner can manage sharing"));
    out.shares = std::move(*shares);
    QM_TRY_ASSIGN(out.users, db::getSharableNoteUsers(ctx_.db, owner));
    return out;
}

Result<void> Notes::setShares(const std::string& owner, int64_t id, const std::vector<models::NoteShare>& shares) {
    if (id == 0) return fail("ID required", ErrorKind::Invalid);
    auto r = db::setNoteShares(ctx_.db, owner, id, shares);
    if (!r) return std::unexpected(refusedAs(r.error(), "Only the note owner can manage sharing"));
    return {};
}

Result<CreatedNoteLabel> Notes::createLabel(const std::string& owner, const std::string& name,
                                            const std::string& color) {
    if (trimmed(name).empty()) return fail("Name required", ErrorKind::Invalid);
    // The slug ignores surrounding blanks while the name is stored as sent: " Work " keeps its
    // blanks but has the slug "work".
    CreatedNoteLabel out{0, noteSlugify(name)};
    auto id = db::createNoteLabel(ctx_.db, owner, name, out.slug, color.empty() ? kDefaultNoteLabelColor : color);
    if (!id) {
        const auto& e = id.error();
        // A clash can arrive as the error's kind or only as the database's text; "UNIQUE
        // constraint failed" is SQLite's wording. Any other error keeps its own kind and message.
        if (e.kind == ErrorKind::DuplicateKey || e.message.find("Duplicate") != std::string::npos ||
            e.message.find("UNIQUE constraint failed") != std::string::npos)
            return fail("Label already exists", ErrorKind::DuplicateKey);
        return std::unexpected(e);
    }
    out.id = *id;
    return out;
}

Result<void> Notes::deleteLabel(const std::string& owner, int64_t id) {
    return db::deleteNoteLabel(ctx_.db, owner, id);
}

Result<int64_t> Notes::uploadImage(const std::string& owner, std::optional<int64_t> noteID, const std::string& filename,
                                   const std::string& declaredType, const std::string& bytes) {
    auto type = sniffNoteImageType(bytes);
    // The declared type only admits the upload; the sniffed one is stored. A PNG declared as
    // "image/jpeg" is kept as "image/png", while "image/svg+xml" passes the first test and fails
    // the second.
    if (!declaredType.starts_with("image/") || !type) return fail("Only images can be pasted", ErrorKind::Invalid);
    const std::string name = filename.empty() ? "pasted-image" : filename;
    if (!noteID) {
        QM_TRY_ASSIGN(auto stored, db::createNoteImage(ctx_.db, owner, name, *type, bytes));
        return stored.id;
    }
    // A note the uploader cannot see is answered like a missing one.
    QM_TRY_ASSIGN(auto note, db::getNote(ctx_.db, owner, *noteID));
    if (!note) return noteNotFound();
    auto stored = db::pasteNoteImage(ctx_.db, owner, *noteID, name, *type, bytes);
    if (!stored) return std::unexpected(refusedAs(stored.error(), "You can view but not edit this note"));
    return stored->id;
}

Result<models::NoteImage> Notes::image(const std::string& viewer, int64_t id) {
    QM_TRY_ASSIGN(auto img, db::getVisibleNoteImage(ctx_.db, viewer, id));
    if (!img) return fail("Image not found", ErrorKind::NotFound);
    return std::move(*img);
}

}  // namespace quillmar::services

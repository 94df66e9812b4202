// Markdown notes with labels, shares and a full version history. The store
// enforces who may see and change a note: the owner, or a share row naming
// the viewer's address or "*" (with can_edit for changes).
#pragma once

#include "models/note.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::db {

inline constexpr std::string_view kNotAuthorized = "not authorized";
inline constexpr std::string_view kNoteNotFound = "note not found";

// The notes the viewer may see, pinned first, then by last change; an empty
// slug or search text filters nothing. The search text matches itself.
Result<std::vector<models::Note>> getNotes(sql::Queryable& db, const std::string& viewer, const std::string& slug,
                                           const std::string& search);

// None for a missing or invisible note.
Result<std::optional<models::Note>> getNote(sql::Queryable& db, const std::string& viewer, int64_t noteID);

// The note with its first version; only the owner's own labels are linked.
Result<int64_t> createNote(sql::Queryable& db, const std::string& owner, const std::string& title,
                           const std::string& body, const std::vector<int64_t>& labelIDs);

// Saves of one editing session collapse into one version; an unchanged text
// makes none. Labels are replaced only when given and the viewer owns the note.
Result<void> updateNote(sql::Queryable& db, const std::string& viewer, int64_t noteID, const std::string& title,
                        const std::string& body, const std::string& session,
                        const std::optional<std::vector<int64_t>>& labelIDs);

Result<void> restoreNoteVersion(sql::Queryable& db, const std::string& viewer, int64_t noteID, int64_t versionID);

// Deleting a note that does not exist succeeds; another user's fails.
Result<void> deleteNote(sql::Queryable& db, const std::string& viewer, int64_t noteID);

// Newest first, for anyone who may see the note.
Result<std::vector<models::NoteVersion>> getNoteVersions(sql::Queryable& db, const std::string& viewer, int64_t noteID);

Result<std::vector<models::NoteLabel>> getNoteLabels(sql::Queryable& db, const std::string& owner);
Result<int64_t> createNoteLabel(sql::Queryable& db, const std::string& owner, const std::string& name,
                                const std::string& slug, const std::string& color);
Result<void> deleteNoteLabel(sql::Queryable& db, const std::string& owner, int64_t labelID);

// Owner only. Replaces every share; addresses are trimmed and lower-cased, and
// the first of duplicates decides the edit right.
Result<void> setNoteShares(sql::Queryable& db, const std::string& viewer, int64_t noteID,
                           const std::vector<models::NoteShare>& shares);
Result<std::vector<models::NoteShare>> getNoteShares(sql::Queryable& db, const std::string& viewer, int64_t noteID);

Result<std::vector<std::string>> getSharableNoteUsers(sql::Queryable& db, const std::string& except);

struct StoredNoteImage {
    int64_t id = 0;
    std::string hash;
};
// The same bytes uploaded again by the same owner give the first image.
Result<StoredNoteImage> createNoteImage(sql::Queryable& db, const std::string& owner, const std::string& filename,
                                        const std::string& contentType, const std::string& content);
// An image pasted into a note: stored as createNoteImage stores it and linked
// to the note, for the viewers of that note. The uploader must be allowed to
// change the note ("not authorized" otherwise; "note not found" for none).
// The same bytes pasted into another note link that note too.
Result<StoredNoteImage> pasteNoteImage(sql::Queryable& db, const std::string& uploader, int64_t noteID,
                                       const std::string& filename, const std::string& contentType,
                                       const std::string& content);

// Only the uploader reads an image; anyone else gets none.
Result<std::optional<models::NoteImage>> getNoteImage(sql::Queryable& db, const std::string& owner, int64_t imageID);

// What a viewer may see: the uploader's own image, or one pasted into a note
// that the viewer may read. A body that merely names an image's address
// grants nothing.
Result<std::optional<models::NoteImage>> getVisibleNoteImage(sql::Queryable& db, const std::string& viewer,
                                                             int64_t imageID);

// For databases from before images were linked to notes: makes the link
// table and links every image that its uploader shows in a note of their own.
// Running it again adds nothing.
Result<void> linkNoteImagesShownInNotes(sql::Queryable& db);
inline constexpr const char* kLinkNoteImagesShownInNotes = "link_note_images_shown_in_notes";

std::string noteImageHash(std::string_view content);

}  // namespace quillmar::db

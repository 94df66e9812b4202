// Markdown notes of one account: the notes it may see, their versions, shares,
// labels and pasted images. The store holds the access rules; this service
// turns its refusals into the answers the page shows and checks the input.
#pragma once

#include "models/note.h"
#include "platform/result.h"
#include "services/context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::services {

inline constexpr const char* kDefaultNoteLabelColor = "#6366f1";
// Larger pastes are refused before they reach the database.
inline constexpr std::uint64_t kMaxNoteImageBytes = 10ull << 20;
// The most text a note's title or body holds.
inline constexpr std::uint64_t kMaxNoteTextBytes = 2ull << 20;

// The label's slug: lower-case letters and digits, blanks and "_" as "-",
// everything else dropped; "label" when nothing is left.
std::string noteSlugify(std::string_view name);

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the leading
// bytes; none for anything else (SVG included: it can carry scripts).
std::optional<std::string> sniffNoteImageType(std::string_view bytes);

struct NoteUpdate {
    int64_t id = 0;
    std::optional<std::string> title;  // none: keep the current one
    std::optional<std::string> body;
    std::string session;
    std::optional<std::vector<int64_t>> labelIDs;  // none: keep; empty: remove all
};

struct NoteSharing {
    std::vector<models::NoteShare> shares;
    std::vector<std::string> users;  // every other account, for the picker
};

struct CreatedNoteLabel {
    int64_t id = 0;
    std::string slug;
};

struct NotesOverview {
    std::vector<models::Note> notes;
    std::vector<models::NoteLabel> labels;
};

class Notes {
public:
    explicit Notes(Context ctx) : ctx_(ctx) {}

    // Label filter and search text as the page sends them; the labels are an
    // ornament, so their failure leaves them empty.
    Result<NotesOverview> overview(const std::string& viewer, const std::string& labelSlug, const std::string& search);

    Result<int64_t> create(const std::string& owner, const std::string& title, const std::string& body,
                           const std::vector<int64_t>& labelIDs);
    Result<models::Note> get(const std::string& viewer, int64_t id);
    Result<void> update(const std::string& viewer, const NoteUpdate& change);
    Result<void> remove(const std::string& viewer, int64_t id);

    Result<std::vector<models::NoteVersion>> versions(const std::string& viewer, int64_t id);
    Result<void> restore(const std::string& viewer, int64_t noteID, int64_t versionID);

    Result<NoteSharing> sharing(const std::string& owner, int64_t id);
    Result<void> setShares(const std::string& owner, int64_t id, const std::vector<models::NoteShare>& shares);

    Result<CreatedNoteLabel> createLabel(const std::string& owner, const std::string& name, const std::string& color);
    Result<void> deleteLabel(const std::string& owner, int64_t id);

    // The stored image's id. The declared type must be an image's, and the
    // bytes decide which: that is the type it is served with. Pasted into
    // `noteID`, a note the uploader may change, it is shown to that note's
    // readers; without one it is the uploader's alone.
    Result<int64_t> uploadImage(const std::string& owner, std::optional<int64_t> noteID, const std::string& filename,
                                const std::string& declaredType, const std::string& bytes);
    // For the uploader and for readers of a note it was pasted into.
    Result<models::NoteImage> image(const std::string& viewer, int64_t id);

private:
    Context ctx_;
};

}  // namespace quillmar::services

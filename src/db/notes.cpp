/*
 * Keeps notes with their versions, labels, shares and images, and decides what a viewer may read
 * or change. List and single reads carry the condition kVisible in their statement; edits first
 * read the owner with noteOwner and then pass requireEdit, while sharing and deleting are left to
 * the owner. Functions that write several tables do so in one inTransaction, so that the check and
 * the writes belong together. An image reaches someone other than its uploader only through a row
 * of note_image_links that ties it to a note this viewer can see.
 */
#include "db/notes.h"

#include "db/like_pattern.h"
#include "db/transaction.h"
#include "platform/ascii.h"
#include "platform/crypto.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

namespace quillmar::db {
namespace {

// Both helpers give a bare std::unexpected, which converts to any Result. A missing note carries
// the kind NotFound; a refusal is told by its text, kNotAuthorized.
std::unexpected<Error> noteNotFound() { return fail(std::string(kNoteNotFound), ErrorKind::NotFound); }
std::unexpected<Error> notAuthorized() { return fail(std::string(kNotAuthorized)); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The counterpart of LOWER(a) = LOWER(b) in the statements, for an owner already read from the
// database.
bool sameAddress(std::string_view a, std::string_view b) { return equalsIgnoreCase(a, b); }

// The note is the viewer's, or shared with the viewer or with everyone. Takes
// the viewer twice.
constexpr const char* kVisible =
    "(LOWER(n.email) = LOWER(?) OR EXISTS (SELECT 1 FROM note_shares s WHERE s.note_id = n.id "
    "AND (s.shared_with = LOWER(?) OR s.shared_with = '*')))";

// scanNote reads these by position, so both must change together. The counts are subselects and
// not joins: a note with 3 versions and 2 shares stays one row instead of becoming 6.
constexpr const char* kNoteColumns =
    "n.id, n.email, n.title, COALESCE(n.body, ''), n.created_at, n.updated_at, "
    "(SELECT COUNT(*) FROM note_versions v WHERE v.note_id = n.id), "
    "(SELECT COUNT(*) FROM note_shares s2 WHERE s2.note_id = n.id), n.pinned";

// Carries what the list needs beside the note itself. The optional members keep a NULL apart from
// a real value, which the note's own times no longer do.
struct NoteRow {
    models::Note note;
    int64_t shares = 0;
    // The list's order: pinned first, then the latest change, newest first;
    // a missing value last.
    std::optional<int64_t> pinned;
    std::optional<sql::Time> updated;
};

// A missing time becomes the default sql::Time in the note, while r.updated still shows it as
// missing to listedBefore.
Result<NoteRow> scanNote(const sql::Rows& rows) {
    NoteRow r;
    std::optional<sql::Time> created;
    if (auto s = rows.scan(r.note.id, r.note.email, r.note.title, r.note.body, created, r.updated, r.note.versionCount,
                           r.shares, r.pinned);
        !s)
        return std::unexpected(s.error());
    r.note.createdAt = created.value_or(sql::Time{});
    r.note.updatedAt = r.updated.value_or(sql::Time{});
    return r;
}

// ORDER BY pinned DESC, updated_at DESC, id DESC: a missing value sorts
// below every other, as both engines put NULL last in a descending order.
bool listedBefore(const NoteRow& a, const NoteRow& b) {
    // An empty optional compares less than any value, so with > the order is pinned 1, then 0,
    // then missing.
    if (a.pinned != b.pinned) return a.pinned > b.pinned;
    if (a.updated != b.updated) return a.updated > b.updated;
    // The id settles ties. Without it notes changed in the same second could change places between
    // calls, as std::sort keeps no order among equals.
    return a.note.id > b.note.id;
}

// Expects six columns with the note count last; a statement that has no count to give must still
// select a placeholder.
Result<models::NoteLabel> scanLabel(const sql::Rows& rows) {
    models::NoteLabel l;
    if (auto s = rows.scan(l.id, l.email, l.name, l.slug, l.color, l.noteCount); !s) return std::unexpected(s.error());
    return l;
}

// One matching row is enough: a viewer named with a read-only share may still edit when the share
// for "*" allows it. Ownership is not looked at, so callers test that first. Only the parameter is
// lowered, because setNoteShares stores addresses in lower case.
Result<bool> sharedForEdit(sql::Queryable& db, int64_t noteID, const std::string& viewer) {
    auto n = db.scalar<int64_t>(
        "SELECT COUNT(*) FROM note_shares WHERE note_id = ? AND (shared_with = LOWER(?) OR shared_with = '*') "
        "AND can_edit = 1",
        {noteID, viewer});
    if (!n) return std::unexpected(n.error());
    return n->value_or(0) > 0;
}

// Any share counts here, with or without the right to edit.
Result<bool> sharedForView(sql::Queryable& db, int64_t noteID, const std::string& viewer) {
    auto n = db.scalar<int64_t>(
        "SELECT COUNT(*) FROM note_shares WHERE note_id = ? AND (shared_with = LOWER(?) OR shared_with = '*')",
        {noteID, viewer});
    if (!n) return std::unexpected(n.error());
    return n->value_or(0) > 0;
}

// The owner of a note; none when it does not exist.
Result<std::optional<std::string>> noteOwner(sql::Queryable& db, int64_t noteID) {
    // Two layers to test: the outer one holds a database error, the inner one is empty when there
    // is no such note. Callers check them in that order before they use the address.
    return db.scalar<std::string>("SELECT email FROM notes WHERE id = ?", {noteID});
}

// Passes when the viewer owns the note or may edit it through a share.
Result<void> requireEdit(sql::Queryable& db, int64_t noteID, const std::string& owner, const std::string& viewer) {
    // The owner needs no share row and costs no query. The address must be the one noteOwner gave
    // for this same note.
    if (sameAddress(owner, viewer)) return {};
    auto edit = sharedForEdit(db, noteID, viewer);
    if (!edit) return std::unexpected(edit.error());
    if (!*edit) return notAuthorized();
    return {};
}

// Selecting from note_labels filters the ids: one that is unknown or belongs to another user
// yields no row and is passed over without an error. A repeated id is no error either.
Result<void> linkOwnLabels(sql::Queryable& db, const std::string& owner, int64_t noteID,
                           const std::vector<int64_t>& labelIDs) {
    for (int64_t labelID : labelIDs) {
        auto r = db.exec(
            "INSERT IGNORE INTO note_label_map (note_id, label_id) SELECT ?, id FROM note_labels "
            "WHERE id = ? AND LOWER(email) = LOWER(?)",
            {noteID, labelID, owner});
        if (!r) return std::unexpected(r.error());
    }
    return {};
}

// Adds a row in every case; whether an earlier version is overwritten instead is decided in
// updateNote. The session text is what that decision compares.
Result<void> insertVersion(sql::Queryable& db, int64_t noteID, const std::string& title, const std::string& body,
                           const std::string& session) {
    auto r = db.exec("INSERT INTO note_versions (note_id, title, body, session, created_at) VALUES (?, ?, ?, ?, NOW())",
                     {noteID, title, body, session});
    if (!r) return std::unexpected(r.error());
    return {};
}

// Does not check who asks, so the caller must have established that the note is visible. The
// constant 0 fills the count that scanLabel reads.
Result<std::vector<models::NoteLabel>> labelsOfNote(sql::Queryable& db, int64_t noteID) {
    return db.collect<models::NoteLabel>(
        "SELECT l.id, l.email, l.name, l.slug, COALESCE(l.color, '#6366f1'), 0 FROM note_labels l "
        "JOIN note_label_map m ON m.label_id = l.id WHERE m.note_id = ? ORDER BY l.name ASC",
        {noteID}, scanLabel);
}

}  // namespace

// Used as the key for finding an image already stored. Another hash function would no longer match
// the content_hash values in the table.
std::string noteImageHash(std::string_view content) { return crypto::sha256Hex(content); }

// Works in three passes: one statement reads the visible notes, the rows are sorted in memory, and
// a second statement fetches the labels of all of them at once. An empty slug or search adds no
// condition.
Result<std::vector<models::Note>> getNotes(sql::Queryable& db, const std::string& viewer, const std::string& slug,
                                           const std::string& search) {
    std::string sql = std::string("SELECT ") + kNoteColumns + " FROM notes n WHERE " + kVisible;
    // The arguments must follow the order of the question marks: the viewer twice for kVisible,
    // then the slug, then the pattern twice.
    std::vector<sql::Value> args{viewer, viewer};
    if (!slug.empty()) {
        // EXISTS keeps a note to one row even when several of its labels carry the slug.
        sql +=
            " AND EXISTS (SELECT 1 FROM note_label_map m JOIN note_labels l ON l.id = m.label_id "
            "WHERE m.note_id = n.id AND l.slug = ?)";
        args.emplace_back(slug);
    }
    if (!search.empty()) {
        std::string esc(kLikeEscapeClause);
        sql += " AND (n.title LIKE ?" + esc + " OR n.body LIKE ?" + esc + ")";
        std::string pattern = containsPattern(search);
        args.insert(args.end(), {pattern, pattern});
    }
    // Sorted here rather than by the statement: an ORDER BY carries every
    // body through the engine's sorter, which spills them to a temporary
    // file once they pass its cache (a few MB, a few thousand notes).
    auto rows = db.collect<NoteRow>(sql, args, scanNote);
    if (!rows) return std::unexpected(rows.error());
    // Sorts pointers, so that no titles and bodies are moved about during the sort. They hold
    // because the row vector is not changed afterwards.
    std::vector<NoteRow*> order;
    order.reserve(rows->size());
    for (auto& row : *rows) order.push_back(&row);
    std::sort(order.begin(), order.end(), [](const NoteRow* a, const NoteRow* b) { return listedBefore(*a, *b); });

    std::vector<models::Note> notes;
    notes.reserve(rows->size());
    // Maps a note id to its position in the answer, since the label rows arrive by label name and
    // not by note.
    std::unordered_map<int64_t, size_t> index;
    index.reserve(rows->size());
    for (NoteRow* row : order) {
        // Only the note is moved out of the row; its share count stays readable below. Each note
        // the viewer does not own costs one more query for the edit right.
        models::Note& n = notes.emplace_back(std::move(row->note));
        n.isOwner = sameAddress(n.email, viewer);
        n.shared = row->shares > 0;
        // A failed share read leaves the edit right off.
        n.canEdit = n.isOwner || sharedForEdit(db, n.id, viewer).value_or(false);
        index.emplace(n.id, notes.size() - 1);
    }
    if (notes.empty()) return notes;

    // One label together with the note it hangs on.
    struct Link {
        int64_t noteID = 0;
        models::NoteLabel label;
    };
    // The labels of every note the viewer sees, a superset of the list's
    // when it is narrowed; the others find no note below. Labels are an
    // ornament of the list: a failure here leaves them off.
    auto links = db.collect<Link>(
        std::string("SELECT m.note_id, l.id, l.email, l.name, l.slug, COALESCE(l.color, '#6366f1') "
                    "FROM note_label_map m JOIN note_labels l ON l.id = m.label_id JOIN notes n ON n.id = m.note_id "
                    "WHERE ") +
            kVisible + " ORDER BY l.name ASC",
        {viewer, viewer}, [](const sql::Rows& r) -> Result<Link> {
            Link k;
            if (auto s = r.scan(k.noteID, k.label.id, k.label.email, k.label.name, k.label.slug, k.label.color); !s)
                return std::unexpected(s.error());
            return k;
        });
    // The rows come ordered by label name, so appending them leaves each note's labels in that
    // order too.
    if (links)
        for (auto& link : *links)
            if (auto it = index.find(link.noteID); it != index.end())
                notes[it->second].labels.push_back(std::move(link.label));
    return notes;
}

// A note that does not exist and one the viewer may not see give the same empty answer. Unlike in
// getNotes, a failure to read the labels fails the whole call.
Result<std::optional<models::Note>> getNote(sql::Queryable& db, const std::string& viewer, int64_t noteID) {
    auto rows =
        db.collect<NoteRow>(std::string("SELECT ") + kNoteColumns + " FROM notes n WHERE n.id = ? AND " + kVisible,
                            {noteID, viewer, viewer}, scanNote);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    models::Note n = std::move(rows->front().note);
    n.isOwner = sameAddress(n.email, viewer);
    n.canEdit = n.isOwner || sharedForEdit(db, n.id, viewer).value_or(false);
    // Filled only for a reader who is not the owner.
    if (!n.isOwner) n.ownerEmail = n.email;
    auto labels = labelsOfNote(db, n.id);
    if (!labels) return std::unexpected(labels.error());
    n.labels = std::move(*labels);
    n.shared = rows->front().shares > 0;
    return n;
}

// The note, its first version and its labels are stored together or not at all. That version has
// an empty session, so the first changed save through updateNote always adds a second version and
// the text the note began with is kept.
Result<int64_t> createNote(sql::Queryable& db, const std::string& owner, const std::string& title,
                           const std::string& body, const std::vector<int64_t>& labelIDs) {
    return inTransaction(db, [&](sql::Queryable& tx) -> Result<int64_t> {
        auto r = tx.exec("INSERT INTO notes (email, title, body) VALUES (?, ?, ?)", {owner, title, body});
        if (!r) return std::unexpected(r.error());
        const int64_t id = r->lastInsertId;
        if (auto v = insertVersion(tx, id, title, body, ""); !v) return std::unexpected(v.error());
        if (auto l = linkOwnLabels(tx, owner, id, labelIDs); !l) return std::unexpected(l.error());
        return id;
    });
}

// Checks the right, writes the text and its version if something changed, then replaces the
// labels, all in one transaction. An error at any step is returned out of the lambda, so that the
// steps before it do not stand alone.
Result<void> updateNote(sql::Queryable& db, const std::string& viewer, int64_t noteID, const std::string& title,
                        const std::string& body, const std::string& session,
                        const std::optional<std::vector<int64_t>>& labelIDs) {
    return inTransaction(db, [&](sql::Queryable& tx) -> Result<void> {
        auto owner = noteOwner(tx, noteID);
        if (!owner) return std::unexpected(owner.error());
        if (!*owner) return noteNotFound();
        if (auto ok = requireEdit(tx, noteID, **owner, viewer); !ok) return ok;

        auto current = tx.selectOne<std::string, std::string>(
            "SELECT title, COALESCE(body, '') FROM notes WHERE id = ?", {noteID});
        if (!current) return std::unexpected(current.error());
        // Saving the same text again touches neither updated_at nor the versions, so the note
        // keeps its place in the list. The labels are still handled below.
        const bool unchanged = *current && std::get<0>(**current) == title && std::get<1>(**current) == body;
        if (!unchanged) {
            auto r =
                tx.exec("UPDATE notes SET title = ?, body = ?, updated_at = NOW() WHERE id = ?", {title, body, noteID});
            if (!r) return std::unexpected(r.error());
            bool overwritten = false;
            // Only the newest version is compared. Changed texts saved under sessions A, A, B, A
            // add three versions: the second save overwrites the first, and the last opens a new
            // one because the newest is then B's. Without a session every changed save adds a
            // version.
            if (!session.empty()) {
                auto newest = tx.selectOne<int64_t, std::string>(
                    "SELECT id, session FROM note_versions WHERE note_id = ? ORDER BY id DESC LIMIT 1", {noteID});
                if (!newest) return std::unexpected(newest.error());
                if (*newest && std::get<1>(**newest) == session) {
                    auto u = tx.exec("UPDATE note_versions SET title = ?, body = ?, created_at = NOW() WHERE id = ?",
                                     {title, body, std::get<0>(**newest)});
                    if (!u) return std::unexpected(u.error());
                    overwritten = true;
                }
            }
            if (!overwritten)
                if (auto v = insertVersion(tx, noteID, title, body, session); !v) return v;
        }
        // Labels belong to the owner, so a list sent by someone with an edit share is ignored
        // without an error. An absent list leaves the links as they are; an empty one removes them
        // all.
        if (labelIDs && sameAddress(**owner, viewer)) {
            auto d = tx.exec("DELETE FROM note_label_map WHERE note_id = ?", {noteID});
            if (!d) return std::unexpected(d.error());
            if (auto l = linkOwnLabels(tx, **owner, noteID, *labelIDs); !l) return l;
        }
        return {};
    });
}

// Copies the old text into the note and appends it as a new version, so the history only grows and
// a restore can itself be undone by another. Anyone who may edit the note may do this.
Result<void> restoreNoteVersion(sql::Queryable& db, const std::string& viewer, int64_t noteID, int64_t versionID) {
    return inTransaction(db, [&](sql::Queryable& tx) -> Result<void> {
        auto owner = noteOwner(tx, noteID);
        if (!owner) return std::unexpected(owner.error());
        if (!*owner) return noteNotFound();
        if (auto ok = requireEdit(tx, noteID, **owner, viewer); !ok) return ok;
        // The note id belongs in the condition: the right was checked for this note alone, and a
        // version of another note must count as not found.
        auto version = tx.selectOne<std::string, std::string>(
            "SELECT title, COALESCE(body, '') FROM note_versions WHERE id = ? AND note_id = ?", {versionID, noteID});
        if (!version) return std::unexpected(version.error());
        if (!*version) return fail("note version not found", ErrorKind::NotFound);
        const auto& [title, body] = **version;
        auto r =
            tx.exec("UPDATE notes SET title = ?, body = ?, updated_at = NOW() WHERE id = ?", {title, body, noteID});
        if (!r) return std::unexpected(r.error());
        return insertVersion(tx, noteID, title, body, "restore");
    });
}

// The DELETE carries its own check of the owner; an edit share is not enough. Only when it hits no
// row does a second query tell a note of someone else, which is refused, from a missing one, which
// counts as success. Deleting the same note twice therefore succeeds both times.
Result<void> deleteNote(sql::Queryable& db, const std::string& viewer, int64_t noteID) {
    auto r = db.exec("DELETE FROM notes WHERE id = ? AND LOWER(email) = LOWER(?)", {noteID, viewer});
    if (!r) return std::unexpected(r.error());
    if (r->rowsAffected > 0) return {};
    auto left = db.scalar<int64_t>("SELECT COUNT(*) FROM notes WHERE id = ?", {noteID});
    if (!left) return std::unexpected(left.error());
    if (left->value_or(0) > 0) return notAuthorized();
    return {};
}

// Any share opens the history, a read-only one included. Unlike getNote, this tells a missing note
// from a forbidden one.
Result<std::vector<models::NoteVersion>> getNoteVersions(sql::Queryable& db, const std::string& viewer,
                                                         int64_t noteID) {
    auto owner = noteOwner(db, noteID);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner) return noteNotFound();
    if (!sameAddress(**owner, viewer)) {
        auto view = sharedForView(db, noteID, viewer);
        if (!view) return std::unexpected(view.error());
        if (!*view) return notAuthorized();
    }
    return db.collect<models::NoteVersion>(
        "SELECT id, note_id, title, COALESCE(body, ''), session, created_at FROM note_versions WHERE note_id = ? "
        "ORDER BY id DESC",
        {noteID}, [](const sql::Rows& rows) -> Result<models::NoteVersion> {
            models::NoteVersion v;
            std::optional<sql::Time> created;
            if (auto s = rows.scan(v.id, v.noteID, v.title, v.body, v.session, created); !s)
                return std::unexpected(s.error());
            v.createdAt = created.value_or(sql::Time{});
            return v;
        });
}

// Counting in a subselect keeps labels without notes in the list, with a count of 0.
Result<std::vector<models::NoteLabel>> getNoteLabels(sql::Queryable& db, const std::string& owner) {
    return db.collect<models::NoteLabel>(
        "SELECT l.id, l.email, l.name, l.slug, COALESCE(l.color, '#6366f1'), "
        "(SELECT COUNT(*) FROM note_label_map m WHERE m.label_id = l.id) FROM note_labels l "
        "WHERE l.email = ? ORDER BY l.name ASC",
        {owner}, scanLabel);
}

Result<int64_t> createNoteLabel(sql::Queryable& db, const std::string& owner, const std::string& name,
                                const std::string& slug, const std::string& color) {
    auto r =
        db.exec("INSERT INTO note_labels (email, name, slug, color) VALUES (?, ?, ?, ?)", {owner, name, slug, color});
    if (!r) return std::unexpected(r.error());
    return r->lastInsertId;
}

// The owner stands in the condition, so another user's label is left alone. Hitting no row is not
// reported as an error.
Result<void> deleteNoteLabel(sql::Queryable& db, const std::string& owner, int64_t labelID) {
    auto r = db.exec("DELETE FROM note_labels WHERE id = ? AND email = ?", {labelID, owner});
    if (!r) return std::unexpected(r.error());
    return {};
}

// Replaces the whole list, so the caller must send every share that is to remain; an empty list
// ends all sharing. The transaction keeps the old shares when an insert fails after the DELETE.
Result<void> setNoteShares(sql::Queryable& db, const std::string& viewer, int64_t noteID,
                           const std::vector<models::NoteShare>& shares) {
    return inTransaction(db, [&](sql::Queryable& tx) -> Result<void> {
        auto owner = noteOwner(tx, noteID);
        if (!owner) return std::unexpected(owner.error());
        if (!*owner) return noteNotFound();
        if (!sameAddress(**owner, viewer)) return notAuthorized();
        if (auto d = tx.exec("DELETE FROM note_shares WHERE note_id = ?", {noteID}); !d)
            return std::unexpected(d.error());
        std::set<std::string> taken;
        for (const auto& share : shares) {
            std::string_view with = share.sharedWith;
            while (!with.empty() && isBlank(with.front())) with.remove_prefix(1);
            while (!with.empty() && isBlank(with.back())) with.remove_suffix(1);
            // Lower case is required, because the share checks compare the column with LOWER(?).
            // Duplicates are found after trimming and lowering: " Team@Host " and "team@host" are
            // one entry, and the canEdit of the first one stands. An entry of blanks only is
            // dropped, and "*" passes unchanged as the share for everyone.
            std::string address = asciiLower(with);
            if (address.empty() || !taken.insert(address).second) continue;
            auto r = tx.exec("INSERT INTO note_shares (note_id, shared_with, can_edit) VALUES (?, ?, ?)",
                             {noteID, address, share.canEdit});
            if (!r) return std::unexpected(r.error());
        }
        return {};
    });
}

// Owner only: someone the note is shared with is refused and does not learn who else has it.
Result<std::vector<models::NoteShare>> getNoteShares(sql::Queryable& db, const std::string& viewer, int64_t noteID) {
    auto owner = noteOwner(db, noteID);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner) return noteNotFound();
    if (!sameAddress(**owner, viewer)) return notAuthorized();
    return db.collect<models::NoteShare>(
        "SELECT note_id, shared_with, COALESCE(can_edit, 0), created_at FROM note_shares WHERE note_id = ? "
        "ORDER BY shared_with ASC",
        {noteID}, [](const sql::Rows& rows) -> Result<models::NoteShare> {
            models::NoteShare s;
            std::optional<sql::Time> created;
            if (auto r = rows.scan(s.noteID, s.sharedWith, s.canEdit, created); !r) return std::unexpected(r.error());
            s.createdAt = created.value_or(sql::Time{});
            return s;
        });
}

Result<std::vector<std::string>> getSharableNoteUsers(sql::Queryable& db, const std::string& except) {
    auto rows = db.select<std::string>("SELECT email FROM users WHERE email <> ? ORDER BY email ASC", {except});
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> out;
    out.reserve(rows->size());
    // Each row is a tuple of one text, which is moved out rather than copied.
    for (auto& [email] : *rows) out.push_back(std::move(email));
    return out;
}

// Stores the same bytes once per owner. A second upload answers the id of the first and leaves its
// filename and content type as they were, whatever the new call passes. Another owner with the
// same bytes gets a row of their own.
Result<StoredNoteImage> createNoteImage(sql::Queryable& db, const std::string& owner, const std::string& filename,
                                        const std::string& contentType, const std::string& content) {
    StoredNoteImage out{0, noteImageHash(content)};
    auto existing = db.scalar<int64_t>(
        "SELECT id FROM note_images WHERE email = ? AND content_hash = ? ORDER BY id ASC LIMIT 1", {owner, out.hash});
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
        out.id = **existing;
        return out;
    }
    auto r = db.exec(
        "INSERT INTO note_images (email, filename, content_type, size, content, content_hash) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {owner, filename, contentType, static_cast<int64_t>(content.size()), sql::Blob{content}, out.hash});
    if (!r) return std::unexpected(r.error());
    out.id = r->lastInsertId;
    return out;
}

// Finds images by their uploader alone and knows nothing of links; getVisibleNoteImage adds those.
// An image of someone else reads as none.
Result<std::optional<models::NoteImage>> getNoteImage(sql::Queryable& db, const std::string& owner, int64_t imageID) {
    auto rows = db.collect<models::NoteImage>(
        "SELECT id, COALESCE(filename, ''), COALESCE(content_type, ''), content FROM note_images "
        "WHERE id = ? AND email = ?",
        {imageID, owner}, [](const sql::Rows& rows) -> Result<models::NoteImage> {
            models::NoteImage img;
            sql::Blob content;
            if (auto r = rows.scan(img.id, img.filename, img.contentType, content); !r)
                return std::unexpected(r.error());
            img.content = std::move(content.bytes);
            return img;
        });
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

// The right needed is that of editing the note, but the image is stored under the uploader, who
// may not be the note's owner. The link is what lets the note's other readers see it. Done in one
// transaction, so a failed link leaves no newly stored image behind.
Result<StoredNoteImage> pasteNoteImage(sql::Queryable& db, const std::string& uploader, int64_t noteID,
                                       const std::string& filename, const std::string& contentType,
                                       const std::string& content) {
    return inTransaction(db, [&](sql::Queryable& tx) -> Result<StoredNoteImage> {
        auto owner = noteOwner(tx, noteID);
        if (!owner) return std::unexpected(owner.error());
        if (!*owner) return noteNotFound();
        if (auto ok = requireEdit(tx, noteID, **owner, uploader); !ok) return std::unexpected(ok.error());
        auto stored = createNoteImage(tx, uploader, filename, contentType, content);
        if (!stored) return std::unexpected(stored.error());
        // createNoteImage may answer an image that already hangs on this note; the primary key on
        // the pair then makes this insert a no-op.
        auto r = tx.exec("INSERT IGNORE INTO note_image_links (note_id, image_id) VALUES (?, ?)", {noteID, stored->id});
        if (!r) return std::unexpected(r.error());
        return *stored;
    });
}

Result<std::optional<models::NoteImage>> getVisibleNoteImage(sql::Queryable& db, const std::string& viewer,
                                                             int64_t imageID) {
    auto own = getNoteImage(db, viewer, imageID);
    // Returns at once on an error as well as on a hit; only a clear "not the viewer's own" goes on
    // to the links.
    if (!own || *own) return own;
    // Answers the uploader's address only if some note linked to the image is visible to the
    // viewer. That address then serves as the owner for getNoteImage, which would find nothing
    // under the viewer's.
    auto uploader = db.scalar<std::string>(
        std::string("SELECT i.email FROM note_images i WHERE i.id = ? AND EXISTS (SELECT 1 FROM note_image_links l "
                    "JOIN notes n ON n.id = l.note_id WHERE l.image_id = i.id AND ") +
            kVisible + ")",
        {imageID, viewer, viewer});
    if (!uploader) return std::unexpected(uploader.error());
    if (!*uploader) return std::nullopt;
    return getNoteImage(db, **uploader, imageID);
}

namespace {

// The cascades remove a link along with its note or its image, so neither delete has to clear this
// table itself.
constexpr const char* kImageLinksSQLite =
    "CREATE TABLE IF NOT EXISTS note_image_links (note_id INTEGER NOT NULL, image_id INTEGER NOT NULL, "
    "PRIMARY KEY (note_id, image_id), FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE, "
    "FOREIGN KEY (image_id) REFERENCES note_images(id) ON DELETE CASCADE)";
// The primary key begins with note_id and so does not help a search by image_id, which
// getVisibleNoteImage and the cascade from note_images make. SQLite takes such an index only as a
// statement of its own.
constexpr const char* kImageLinksIndexSQLite =
    "CREATE INDEX IF NOT EXISTS idx_nil_image ON note_image_links (image_id)";
constexpr const char* kImageLinksMySQL =
    "CREATE TABLE IF NOT EXISTS note_image_links (note_id BIGINT NOT NULL, image_id BIGINT NOT NULL, "
    "PRIMARY KEY (note_id, image_id), INDEX idx_nil_image (image_id), "
    "FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE, "
    "FOREIGN KEY (image_id) REFERENCES note_images(id) ON DELETE CASCADE"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

// The image ids a body shows by their address, each once.
std::set<int64_t> imageIDsIn(std::string_view body) {
    // For "/api/notes/image/42)" the digits give 4, then 42, and the bracket ends the number. An
    // address with no digit after it adds nothing.
    constexpr std::string_view kAddress = "/api/notes/image/";
    std::set<int64_t> out;
    for (size_t at = body.find(kAddress); at != std::string_view::npos; at = body.find(kAddress, at + 1)) {
        size_t end = at + kAddress.size();
        int64_t id = 0;
        bool any = false;
        // The bound is tested before each digit is added: for an id below (max - 9) / 10, id * 10
        // + 9 still fits into 64 bits.
        while (end < body.size() && body[end] >= '0' && body[end] <= '9' &&
               id < (std::numeric_limits<int64_t>::max() - 9) / 10) {
            id = id * 10 + (body[end++] - '0');
            any = true;
        }
        if (any) out.insert(id);
    }
    return out;
}

}  // namespace

// Creates the link table and then fills it from the notes already stored. IF NOT EXISTS and INSERT
// IGNORE let it run again after a failure halfway through.
Result<void> linkNoteImagesShownInNotes(sql::Queryable& db) {
    if (db.isSQLite()) {
        if (auto r = db.exec(kImageLinksSQLite); !r) return std::unexpected(r.error());
        if (auto r = db.exec(kImageLinksIndexSQLite); !r) return std::unexpected(r.error());
    } else if (auto r = db.exec(kImageLinksMySQL); !r) {
        return std::unexpected(r.error());
    }
    // LIKE only narrows the notes to those that contain the address; imageIDsIn then picks out the
    // numbers.
    auto notes = db.select<int64_t, std::string, std::string>(
        "SELECT id, email, COALESCE(body, '') FROM notes WHERE body LIKE ?" + std::string(kLikeEscapeClause),
        {containsPattern("/api/notes/image/")});
    if (!notes) return std::unexpected(notes.error());
    // Only the note owner's own images: what the owner's readers saw before.
    for (const auto& [noteID, owner, body] : *notes)
        for (int64_t imageID : imageIDsIn(body)) {
            // The id comes from free text, so it is looked up in note_images first: one that names
            // no image, or an image of someone other than the note's owner, selects nothing and
            // makes no link.
            auto r = db.exec(
                "INSERT IGNORE INTO note_image_links (note_id, image_id) SELECT ?, id FROM note_images "
                "WHERE id = ? AND LOWER(email) = LOWER(?)",
                {noteID, imageID, owner});
            if (!r) return std::unexpected(r.error());
        }
    return {};
}

}  // namespace quillmar::db

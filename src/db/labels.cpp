/*
 * Runs the SQL for labels and for their links to messages. Creating a label also gives it a row in
 * label_counts, which the counter code later changes by differences. Link writes come in two
 * forms: insertMessageLabel, removeMessageLabel and removeAllMessageLabels go through
 * countedStatement, which adjusts the counters in the same transaction as the write, while
 * attachLabel, attachLabelRows and detachLabel write links alone and need a countedChange around
 * them. Errors travel back in the Result, and a failed step ends the method before its later
 * statements run.
 */
#include "db/labels.h"

#include "db/exec.h"

#include "db/mailbox_counters.h"
#include "db/row_groups.h"

#include <fmt/format.h>

namespace quillmar::db {
namespace {

// The column order is the order scanLabel reads in, so the two change together. COALESCE turns
// NULL into a plain default; parent_id stays nullable because a label without a parent is a normal
// case. The trailing space lets callers append their WHERE.
constexpr const char* kLabelColumns =
    "SELECT id, email, name, slug, COALESCE(color, ''), COALESCE(is_system, FALSE), COALESCE(is_hidden, FALSE), "
    "COALESCE(sort_order, 0), parent_id FROM labels ";

// Inserts a label unless the user already has its slug. An upsert that
// changes nothing rather than INSERT IGNORE: MariaDB's IGNORE would also
// swallow a missing account, which SQLite reports.
constexpr const char* kInsertLabelKeepExisting =
    "INSERT INTO labels (email, name, slug, color, is_system, sort_order, parent_id) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE id = id";

// Without the upsert clause, a slug the user already has is an error here. is_system is fixed to
// FALSE, so this statement cannot make a system label.
constexpr const char* kInsertLabel =
    "INSERT INTO labels (email, name, slug, color, is_system, sort_order, parent_id) VALUES (?, ?, ?, ?, FALSE, ?, ?)";

Result<models::Label> scanLabel(const sql::Rows& rows) {
    models::Label l;
    if (auto r = rows.scan(l.id, l.email, l.name, l.slug, l.color, l.isSystem, l.isHidden, l.sortOrder, l.parentID); !r)
        return std::unexpected(r.error());
    return l;
}

// No parent passes without a query. Because the address is part of the condition, another user's
// label gives the same NotFound as an id that does not exist.
Result<void> checkParent(sql::Queryable& q, const std::string& email, const std::optional<int64_t>& parentID) {
    if (!parentID) return {};
    QM_TRY_ASSIGN(auto found,
                  q.scalar<int64_t>("SELECT id FROM labels WHERE id = ? AND email = ?", {*parentID, email}));
    if (!found) return fail("parent label not found", ErrorKind::NotFound);
    return {};
}

// Expects a statement that returns a count. A missing value reads as false, while a failed query
// stays an error.
Result<bool> exists(sql::Queryable& q, std::string_view sqlText, std::initializer_list<sql::Value> args) {
    QM_TRY_ASSIGN(auto n, q.scalar<int64_t>(sqlText, args));
    return n.value_or(0) > 0;
}

// One code point of UTF-8 text; a byte that starts no valid sequence is read
// alone as U+FFFD.
char32_t nextCodePoint(std::string_view s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    // The high bits of the first byte give the length of the sequence: 0xC3 >> 5 is 6, so two
    // bytes. A continuation byte (10xxxxxx) in this place matches none of the patterns and gives
    // 0.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text counts as invalid too. The index still moves by
    // one byte, so the caller's loop comes to an end.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each continuation byte adds six bits: 0xC3 0xA9 starts as 0x03 and becomes 0xE9. If a byte
    // does not continue the sequence, only the first byte is used up, so 0xC3 followed by "a"
    // gives U+FFFD and then a normal "a".
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += len;
    return cp;
}

// The Unicode White_Space property.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Lower case as far as the slug can see it: only ASCII survives the slug, and
// the only non-ASCII letters whose lower case is ASCII are U+0130 (to "i" and
// a combining dot, which is dropped) and the Kelvin sign (to "k").
char32_t lowerForSlug(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
    if (c == 0x130) return 'i';
    if (c == 0x212A) return 'k';
    return c;
}

// The zero counter rows of the owner's labels that have none, and of the owner.
Result<void> ensureCounterRows(sql::Queryable& q, const std::string& email) {
    // IGNORE leaves existing rows with the counts they hold, so a repeated call resets nothing. An
    // address that is not in users selects no row and inserts nothing.
    QM_TRY(q.exec("INSERT IGNORE INTO label_counts (email, label_id) SELECT email, id FROM labels WHERE email = ?",
                  {email}));
    QM_TRY(q.exec("INSERT IGNORE INTO mailbox_counts (email) SELECT email FROM users WHERE email = ?", {email}));
    return {};
}

}  // namespace

std::string slugifyLabel(std::string_view name) {
    std::u32string cps;
    for (size_t i = 0; i < name.size();) cps.push_back(nextCodePoint(name, i));
    // Trimming comes before the mapping below, otherwise spaces at the edges would turn into
    // dashes. It works on code points, so a no-break space at an edge goes too.
    size_t begin = 0, end = cps.size();
    while (begin < end && isWhiteSpace(cps[begin])) ++begin;
    while (end > begin && isWhiteSpace(cps[end - 1])) --end;
    std::string slug;
    for (size_t i = begin; i < end; ++i) {
        char32_t c = lowerForSlug(cps[i]);
        // Each space or underscore gives its own dash and runs are not merged; other white space
        // inside the name is dropped. " My_Töp List " becomes "my-tp-list".
        if (c == ' ' || c == '_') slug.push_back('-');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug.push_back(static_cast<char>(c));
    }
    return slug.empty() ? "label" : slug;
}

Result<void> ensureSystemLabels(sql::Queryable& q, const std::string& email) {
    for (const auto& sys : kSystemLabels) {
        // Stops at the first failure. Labels that exist are kept, so calling again after a failure
        // adds just what is still lacking.
        auto r =
            q.exec(kInsertLabelKeepExisting, {email, sys.name, sys.slug, sys.color, true, sys.sortOrder, sql::Null{}});
        if (!r) return failWith(fmt::format("failed to create system label {}: ", sys.slug), r.error());
    }
    // Comes after the inserts because it takes the label ids from the table, which also covers
    // labels that were there before this call.
    return ensureCounterRows(q, email);
}

Result<std::vector<models::Label>> getLabels(sql::Queryable& q, const std::string& email) {
    return q.collect<models::Label>(std::string(kLabelColumns) + "WHERE email = ? ORDER BY sort_order ASC, name ASC",
                                    {email}, scanLabel);
}

Result<std::optional<models::Label>> getLabelBySlug(sql::Queryable& q, const std::string& email,
                                                    const std::string& slug) {
    return q.first<models::Label>(std::string(kLabelColumns) + "WHERE email = ? AND slug = ?", {email, slug},
                                  scanLabel);
}

Result<int64_t> createLabelForUser(sql::Queryable& q, const std::string& email, const std::string& name,
                                   const std::string& color, std::optional<int64_t> parentID) {
    auto& db = q;
    QM_TRY(checkParent(db, email, parentID));

    const std::string base = slugifyLabel(name);
    std::string slug = base;
    // The number is put after the base, not after the last attempt: if "work" and "work-1" are
    // taken, the next try is "work-2". This also separates names that slugify to the same text,
    // such as two that both end up as "label".
    for (int n = 1;; ++n) {
        QM_TRY_ASSIGN(auto taken,
                      db.scalar<int64_t>("SELECT COUNT(*) FROM labels WHERE email = ? AND slug = ?", {email, slug}));
        if (taken.value_or(0) == 0) break;
        slug = fmt::format("{}-{}", base, n);
    }

    // Puts the label after all the user's present ones. With just the system labels (0 to 6) it
    // gets 7; once a folder label at 100 exists it gets 101.
    QM_TRY_ASSIGN(auto next,
                  db.scalar<int64_t>("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM labels WHERE email = ?", {email}));

    QM_TRY_ASSIGN(auto r,
                  db.exec(kInsertLabel, {email, name, slug, color.empty() ? std::string(kUserLabelColor) : color,
                                         next.value_or(1), parentID}));
    // The counter row needs the id the insert has just given, so it cannot be made earlier.
    QM_TRY(createLabelCounter(db, email, r.lastInsertId));
    return r.lastInsertId;
}

// Takes the slug and color as given: nothing is slugified and no free slug is searched, so a taken
// one fails the insert. The sort order is 0, which places the label beside Inbox in getLabels,
// ordered by name.
Result<int64_t> createLabel(sql::Queryable& q, const std::string& email, const std::string& name,
                            const std::string& slug, const std::string& color, std::optional<int64_t> parentID) {
    QM_TRY(checkParent(q, email, parentID));
    QM_TRY_ASSIGN(auto r, q.exec(kInsertLabel, {email, name, slug, color, 0, parentID}));
    QM_TRY(createLabelCounter(q, email, r.lastInsertId));
    return r.lastInsertId;
}

Result<void> updateLabel(sql::Queryable& q, const std::string& email, int64_t labelID, const std::string& name,
                         const std::string& color, std::optional<int64_t> parentID) {
    // A wrong parent is an error even when the label itself is one the update below would pass
    // over. The slug is not rewritten on a rename, so lookups by slug go on working, and an empty
    // parentID moves the label to the top level.
    QM_TRY(checkParent(q, email, parentID));
    QM_TRY(
        q.exec("UPDATE labels SET name = ?, color = ?, parent_id = ? WHERE id = ? AND email = ? "
               "AND NOT COALESCE(is_system, FALSE)",
               {name, color, parentID, labelID, email}));
    return {};
}

Result<void> deleteLabel(sql::Queryable& q, const std::string& email, int64_t labelID) {
    return execOn(q, "DELETE FROM labels WHERE id = ? AND email = ? AND NOT COALESCE(is_system, FALSE)",
                  {labelID, email});
}

Result<void> ensureMailboxLabel(sql::Queryable& q, const std::string& email, const std::string& folderPath,
                                const std::string& slug, const std::string& parentSlug) {
    auto& db = q;
    // Stays empty when no parent is named or its label does not exist yet. The folder's label is
    // then made at the top level, and a later call, once the parent exists, moves it with the
    // UPDATE at the end.
    std::optional<int64_t> parentID;
    if (!parentSlug.empty()) {
        QM_TRY_ASSIGN(auto found,
                      db.scalar<int64_t>("SELECT id FROM labels WHERE email = ? AND slug = ?", {email, parentSlug}));
        parentID = found;
    }
    QM_TRY(db.exec(kInsertLabelKeepExisting,
                   {email, folderPath, slug, kFolderLabelColor, false, kFolderLabelSortOrder, parentID}));
    // Selects the label by slug instead of using the insert's id, because the upsert may have kept
    // an existing label and inserted nothing.
    QM_TRY(db.exec(
        "INSERT IGNORE INTO label_counts (email, label_id) SELECT email, id FROM labels WHERE email = ? AND slug = ?",
        {email, slug}));
    // From here on the parent is known. The UPDATE changes a label only while its parent_id is
    // NULL, so one that already hangs somewhere is not moved.
    if (!parentID) return {};
    // A system label named like the folder keeps its place too. The byte
    // comparison keeps MariaDB's case- and accent-blind collation from
    // adopting a label whose name only resembles the folder path.
    QM_TRY(
        db.exec("UPDATE labels SET parent_id = ? WHERE email = ? AND slug = ? AND parent_id IS NULL "
                "AND NOT COALESCE(is_system, FALSE) AND HEX(name) = HEX(?)",
                {*parentID, email, slug, folderPath}));
    return {};
}

Result<void> insertMessageLabel(sql::Queryable& q, const std::string& email, int64_t messageID, int64_t labelID) {
    // The SELECT yields a row only if the message and the label both belong to the address;
    // otherwise there is nothing to insert. IGNORE does the same for a link that already exists.
    return countedStatement(
        q, email, messageID,
        "INSERT IGNORE INTO message_labels (email, message_id, label_id) "
        "SELECT ?, m.id, l.id FROM messages m, labels l WHERE m.id = ? AND m.email = ? AND l.id = ? AND l.email = ?",
        {email, messageID, email, labelID, email});
}

Result<void> removeMessageLabel(sql::Queryable& q, const std::string& email, int64_t messageID, int64_t labelID) {
    // The subqueries make the same ownership test as the insert. Parameters are positional, so
    // both ids and the address are passed again for them.
    return countedStatement(q, email, messageID,
                            "DELETE FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ? "
                            "AND message_id IN (SELECT id FROM messages WHERE id = ? AND email = ?) "
                            "AND label_id IN (SELECT id FROM labels WHERE id = ? AND email = ?)",
                            {email, messageID, labelID, messageID, email, labelID, email});
}

Result<void> removeAllMessageLabels(sql::Queryable& q, const std::string& email, int64_t messageID) {
    return countedStatement(q, email, messageID, "DELETE FROM message_labels WHERE email = ? AND message_id = ?",
                            {email, messageID});
}

Result<bool> hasLabel(sql::Queryable& q, std::string_view email, int64_t messageID, std::string_view slug) {
    // A slug the owner does not have counts 0 and so gives false, just like a label that is not
    // attached.
    QM_TRY_ASSIGN(auto n,
                  q.scalar<int64_t>("SELECT COUNT(*) FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
                                    "WHERE ml.email = ? AND ml.message_id = ? AND l.email = ? AND l.slug = ?",
                                    {email, messageID, email, slug}));
    return n.value_or(0) > 0;
}

Result<void> attachLabel(sql::Tx& tx, std::string_view email, int64_t messageID, int64_t labelID) {
    // The span points at this function's own parameter, so it is valid only until the call
    // returns.
    return attachLabelRows(tx, email, std::span(&messageID, 1), labelID);
}

Result<void> attachLabelRows(sql::Queryable& q, std::string_view email, std::span<const int64_t> messageIDs,
                             int64_t labelID) {
    // The callback must append exactly three values per message, in the order of the column list,
    // to fit the placeholders of one row.
    return execRowGroups(q, "INSERT IGNORE INTO message_labels (email, message_id, label_id)", "(?, ?, ?)", "",
                         messageIDs.size(), [&](size_t i, std::vector<sql::Value>& args) {
                             args.insert(args.end(), {email, messageIDs[i], labelID});
                         });
}

Result<void> detachLabel(sql::Tx& tx, std::string_view email, int64_t messageID, int64_t labelID) {
    // A link that is not there deletes no row and still succeeds.
    QM_TRY(tx.exec("DELETE FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ?",
                   {email, messageID, labelID}));
    return {};
}

Result<bool> hasMessageLabel(sql::Queryable& q, const std::string& email, int64_t messageID, int64_t labelID) {
    // With the label id at hand the link table alone answers, without the join that hasLabel needs
    // for a slug.
    return exists(q, "SELECT COUNT(*) FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ?",
                  {email, messageID, labelID});
}

}  // namespace quillmar::db

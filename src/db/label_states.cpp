/*
 * Answers counts and pages of a label's messages by read or starred state from label_state_keys,
 * which holds these states and the sort key beside each message's label. Triggers maintain that
 * table, and rebuildLabelStateKeys refills it from kLabelStateRowsSQL once it has seen that they
 * exist. The count, the page and the search condition share the filter of entriesWhere, whose
 * placeholders labelStateArgs fills; the two must change together.
 */
#include "db/label_states.h"

#include "db/message_list.h"
#include "db/user_settings.h"

#include <fmt/format.h>

namespace quillmar::db {

// The same expressions as the triggers in the schema texts and the search's
// flag conditions, so that a NULL flag means what it means there.
const std::string_view kLabelStateRowsSQL =
    "SELECT ml.message_id, ml.label_id, ml.email, "
    "CASE WHEN mf.is_archived = FALSE OR mf.is_archived IS NULL THEN CASE WHEN mf.is_read = FALSE THEN 1 "
    "WHEN mf.is_read = TRUE THEN 2 ELSE 0 END ELSE 0 END, "
    "CASE WHEN mf.is_starred = TRUE THEN 1 ELSE 0 END, COALESCE(m.internal_date, m.date) "
    "FROM message_labels ml JOIN messages m ON m.id = ml.message_id AND m.email = ml.email "
    "LEFT JOIN message_flags mf ON mf.message_id = ml.message_id AND mf.email = ml.email";

namespace {

// As many as the schema texts create: SQLite also has one for a deleted
// message, which MariaDB leaves to the table's foreign key.
constexpr int64_t kSQLiteTriggers = 8;
// Must follow the schema texts: the test is for equality, so one trigger more counts as missing
// just as one fewer does.
constexpr int64_t kMariaDBTriggers = 7;

// The label's entries in the state; the label is the owner's by slug.
std::string entriesWhere(const LabelState& state) {
    // An unknown slug makes the subquery NULL, which equals no label_id, so the result is empty
    // and not an error.
    std::string where = "k.email = ? AND k.label_id = (SELECT l.id FROM labels l WHERE l.email = ? AND l.slug = ?)";
    // The rows hold 1 for unread, 2 for read, and 0 for archived messages or those without a read
    // flag, so asking for 1 leaves archived mail out. The number is written into the text, which
    // keeps the placeholders at three for any state.
    if (state.readState) where += fmt::format(" AND k.read_state = {}", *state.readState);
    if (state.starred) where += " AND k.starred = 1";
    return where;
}

}  // namespace

// The underscores are escaped because LIKE would otherwise let each match any character.
Result<bool> labelStateTriggersPresent(sql::Queryable& q) {
    const bool sqlite = q.isSQLite();
    Result<std::optional<int64_t>> n =
        sqlite ? q.scalar<int64_t>(
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND "
                     "name LIKE 'label!_state!_keys!_%' ESCAPE '!'")
               : q.scalar<int64_t>(
                     "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                     "TRIGGER_SCHEMA = DATABASE() AND TRIGGER_NAME LIKE 'label!_state!_keys!_%' ESCAPE '!'");
    if (!n) return std::unexpected(n.error());
    return n->value_or(0) == (sqlite ? kSQLiteTriggers : kMariaDBTriggers);
}

// Refuses to fill the table without its triggers, since the rows would go stale with the next
// change of a flag or label.
Result<void> rebuildLabelStateKeys(sql::Queryable& q) {
    QM_TRY_ASSIGN(bool kept, labelStateTriggersPresent(q));
    if (!kept)
        return fail(
            "label_state_keys: its triggers are missing (the database user needs the TRIGGER privilege, "
            "and log_bin_trust_function_creators when the server writes a binary log)");
    // One transaction holds both steps, so that a failing insert does not leave the table emptied.
    return sql::withTx(q, [](sql::Tx& tx) -> Result<void> {
        QM_TRY(tx.exec("DELETE FROM label_state_keys"));
        // The column list must keep the order of the SELECT in kLabelStateRowsSQL, as the values
        // are matched by position.
        QM_TRY(tx.exec(std::string("INSERT INTO label_state_keys (message_id, label_id, email, read_state, starred, "
                                   "sort_key) ") +
                       std::string(kLabelStateRowsSQL)));
        return {};
    });
}

Result<int64_t> countLabelState(sql::Queryable& q, const std::string& owner, const std::string& slug,
                                const LabelState& state) {
    QM_TRY_ASSIGN(auto n, q.scalar<int64_t>("SELECT COUNT(*) FROM label_state_keys k WHERE " + entriesWhere(state),
                                            labelStateArgs(owner, slug)));
    return n.value_or(0);
}

Result<std::vector<models::MessageListItem>> labelStatePage(sql::Queryable& q, const std::string& owner,
                                                            const std::string& slug, const LabelState& state,
                                                            std::string_view sort, int64_t limit, int64_t offset) {
    // A direction cannot be bound as a parameter; only these two fixed words reach the SQL text,
    // whatever `sort` holds. The message id breaks ties between equal sort keys, so pages keep a
    // stable order, and the outer ORDER BY is needed because a join does not promise to keep the
    // inner one.
    std::string_view dir = normalizeSort(sort) == "asc" ? "ASC" : "DESC";
    // The entries come in order from the index and stop at the page; only
    // the page's message rows are read.
    std::string sql = fmt::format(
        "SELECT {cols} FROM (SELECT k.message_id AS id, k.sort_key AS sort_key FROM label_state_keys k WHERE {where} "
        "ORDER BY k.sort_key {dir}, k.message_id {dir} LIMIT ? OFFSET ?) p "
        "CROSS JOIN messages m ON m.id = p.id CROSS JOIN message_flags mf ON mf.message_id = m.id AND mf.email = m.email "
        "ORDER BY p.sort_key {dir}, p.id {dir}",
        fmt::arg("cols", kListColumns), fmt::arg("where", entriesWhere(state)), fmt::arg("dir", dir));
    auto args = labelStateArgs(owner, slug);
    // Limit and offset come last because their placeholders follow those of the filter in the
    // text.
    args.emplace_back(limit);
    args.emplace_back(offset);
    QM_TRY_ASSIGN(auto rows, q.query(sql, args));
    std::vector<models::MessageListItem> out;
    for (;;) {
        QM_TRY_ASSIGN(auto more, rows.next());
        if (!more) return out;
        QM_TRY_ASSIGN(auto item, scanListRow(rows.row()));
        out.push_back(std::move(item));
    }
}

// The surrounding query must call the messages table `m` and bind labelStateArgs at this
// condition's position.
std::string labelStateCondition(const LabelState& state) {
    return "m.id IN (SELECT k.message_id FROM label_state_keys k WHERE " + entriesWhere(state) + ")";
}

// The owner appears twice: once for the entries, once for the look-up of the label by slug.
std::vector<sql::Value> labelStateArgs(const std::string& owner, const std::string& slug) {
    return {sql::Value(owner), sql::Value(owner), sql::Value(slug)};
}

}  // namespace quillmar::db

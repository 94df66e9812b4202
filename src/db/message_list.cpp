/*
 * Builds and runs the statements behind the message lists: pages, catch-up, totals and the
 * neighbours of an open message. A slug is resolved to a label id where the view needs one, and
 * viewSql turns it into interchangeable statement forms, from which the public functions pick by
 * the stored counts. Large views are walked along the sort-key index, small ones are collected and
 * sorted; the page's rows then get their labels and spam verdicts. Callers with a filter of their
 * own enter the same page builders. Statement text and argument list are built side by side, so
 * the order of the placeholders binds both.
 */
#include "db/message_list.h"

#include "db/idlist.h"
#include "db/labels.h"
#include "db/spam_scores.h"
#include "db/user_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace quillmar::db {

// scanListRow reads these 19 columns by position, so a column added or moved here must be added or
// moved there. The names need messages as `m` and message_flags as `mf`.
const std::string_view kListColumns =
    "m.id, m.email, m.message_id, m.thread_id, m.subject, m.from_address, m.from_name, m.to_address, "
    "m.cc_address, m.date, m.internal_date, m.size, m.has_attachments, mf.is_read, mf.is_starred, "
    "mf.is_answered, mf.is_forwarded, mf.is_draft, mf.is_archived";

namespace {

// Begins after the JOIN keyword, so that the user of it chooses between JOIN, which leaves the
// order to the engine, and CROSS JOIN, which fixes it on SQLite. As an inner join it drops
// messages without a flags row from the lists.
constexpr std::string_view kFlagsJoin = "message_flags mf ON mf.message_id = m.id AND mf.email = m.email";
// The arrival time, or the Date header's time where there is none. The key subquery in
// neighborSide spells out the same rule and must follow any change, or neighbours would disagree
// with the list.
constexpr std::string_view kKey = "COALESCE(m.internal_date, m.date)";
constexpr std::string_view kFlagsFirst =
    "message_flags mf CROSS JOIN messages m ON m.id = mf.message_id AND m.email = mf.email";
// The links lead, so the work grows with the label's size and not with the mailbox.
constexpr std::string_view kLinksFirst =
    "message_labels ml CROSS JOIN messages m ON m.id = ml.message_id AND m.email = ml.email "
    "CROSS JOIN message_flags mf ON mf.message_id = m.id AND mf.email = m.email";

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) s += p;
    return s;
}

void append(std::vector<sql::Value>& to, const std::vector<sql::Value>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// A view's statement parts. CROSS JOIN fixes the join order on SQLite (it is
// an inner join everywhere). The walk starts at messages so that the sort-key
// index leads; a label's links are probed by a subquery there, which keeps
// MariaDB from starting at the links and sorting. `setFrom` starts at the
// view's own set. `linkFrom` names the view through its flags and label links
// alone: their indexes yield it in id order, and their foreign
// keys stand for the message rows, which are large.
struct ViewSql {
    // Chooses the stored counter in countView. AllMail is also kept off the sorting path in
    // getMessageListSorted.
    enum Kind { AllMail, Starred, Label, Inbox } kind = AllMail;
    std::string walkFrom;
    std::string walkCondition;
    // Each condition has an argument list of its own, in the order of its placeholders; the three
    // conditions ask for different numbers of values.
    std::vector<sql::Value> walkArgs;
    std::string setFrom;
    std::string condition;
    std::vector<sql::Value> args;
    std::string linkFrom;
    std::string linkCondition;
    std::vector<sql::Value> linkArgs;
    std::string idColumn;  // the message id as linkFrom's leading table holds it
    // Stays 0 in the views that have no label.
    int64_t labelID = 0;
};

ViewSql viewSql(const std::string& owner, const std::string& slug, std::optional<int64_t> labelID) {
    ViewSql v;
    // Both views are defined by flags alone and need no label. All mail includes archived
    // messages, starred leaves them out. A NULL is_archived is not equal to FALSE, so such a
    // message is missing from starred and inbox, just as the unarchived counters leave it out.
    if (slug == "all-mail" || slug == "starred") {
        v.kind = slug == "starred" ? ViewSql::Starred : ViewSql::AllMail;
        std::string_view flags =
            v.kind == ViewSql::Starred ? " AND mf.is_starred = TRUE AND mf.is_archived = FALSE" : "";
        v.walkFrom = cat({"messages m CROSS JOIN ", kFlagsJoin});
        v.setFrom = std::string(kFlagsFirst);
        v.condition = cat({"m.email = ?", flags});
        v.args = {owner};
        v.linkFrom = "message_flags mf";
        v.linkCondition = cat({"mf.email = ?", flags});
        v.linkArgs = {owner};
        v.idColumn = "mf.message_id";
        // The same condition serves both forms, since each has `m` and `mf`; they differ in which
        // table leads.
        v.walkCondition = v.condition;
        v.walkArgs = v.args;
        return v;
    }
    // Any other slug is a label. The inbox is one too, with the extra rule that archived messages
    // are hidden; other labels show them.
    v.kind = slug == "inbox" ? ViewSql::Inbox : ViewSql::Label;
    std::string_view flags = v.kind == ViewSql::Inbox ? " AND mf.is_archived = FALSE" : "";
    // The callers refuse a missing label before they come here, so the 0 stands in for no real
    // view.
    v.labelID = labelID.value_or(0);
    v.walkFrom = cat({"messages m CROSS JOIN ", kFlagsJoin});
    // The subquery is evaluated for each message the walk meets, and the walk stops once the page
    // is full. That is quick for a label with many links, but for a rare one it passes over much
    // of the mailbox, which is why small labels take setFrom.
    v.walkCondition =
        cat({"m.email = ? AND (SELECT COUNT(*) FROM message_labels ml WHERE ml.email = m.email "
             "AND ml.message_id = m.id AND ml.label_id = ?) > 0",
             flags});
    v.walkArgs = {owner, v.labelID};
    v.setFrom = std::string(kLinksFirst);
    // The owner is asked for twice: on the links, so that their index can narrow by owner and
    // label, and on the messages. Hence the two owners in `args`.
    v.condition = cat({"m.email = ? AND ml.email = ? AND ml.label_id = ?", flags});
    v.args = {owner, owner, v.labelID};
    v.linkFrom =
        "message_labels ml CROSS JOIN message_flags mf ON mf.message_id = ml.message_id AND mf.email = ml.email";
    v.linkCondition = cat({"ml.email = ? AND ml.label_id = ?", flags});
    v.linkArgs = {owner, v.labelID};
    // The leading table's own column: a range and an ORDER BY on it can be answered from that
    // table's index.
    v.idColumn = "ml.message_id";
    return v;
}

// Whatever normalizeSort does not turn into "asc" sorts descending.
bool ascending(std::string_view sort) { return normalizeSort(sort) == "asc"; }

// The statement must select kListColumns. An error half way discards the rows already read, so a
// caller never takes a partial page for a whole one.
Result<std::vector<models::MessageListItem>> readRows(sql::Queryable& q, const std::string& sql,
                                                      const std::vector<sql::Value>& args) {
    QM_TRY_ASSIGN(auto rows, q.query(sql, args));
    std::vector<models::MessageListItem> out;
    for (;;) {
        QM_TRY_ASSIGN(auto more, rows.next());
        if (!more) return out;
        QM_TRY_ASSIGN(auto item, scanListRow(rows.row()));
        out.push_back(std::move(item));
    }
}

// Rows with an arrival time come from the sort-key index in order, the rest
// (sorted by Date) beside them; both halves stop at the end of the page and
// read ids only, so that just the page's own message rows are fetched.
Result<std::vector<models::MessageListItem>> walkPage(sql::Queryable& q, std::string_view from,
                                                      std::string_view condition, const std::vector<sql::Value>& args,
                                                      std::string_view sort, int64_t limit, int64_t offset) {
    std::string_view dir = ascending(sort) ? "ASC" : "DESC";
    // The second half orders by the key as an expression: that keeps both
    // engines off the Date index, which would walk the whole mailbox for the
    // few rows without an arrival time.
    std::string sql = fmt::format(
        "SELECT {cols} FROM (SELECT * FROM ("
        "SELECT m.id AS id, m.internal_date AS sort_key FROM {from} WHERE ({cond}) AND m.internal_date IS NOT NULL "
        "ORDER BY m.internal_date {dir}, m.id {dir} LIMIT ?) a UNION ALL SELECT * FROM ("
        "SELECT m.id AS id, {key} AS sort_key FROM {from} WHERE ({cond}) AND m.internal_date IS NULL "
        "ORDER BY {key} {dir}, m.id {dir} LIMIT ?) b "
        "ORDER BY sort_key {dir}, id {dir} LIMIT ? OFFSET ?) p "
        "CROSS JOIN messages m ON m.id = p.id CROSS JOIN {flags} ORDER BY p.sort_key {dir}, p.id {dir}",
        fmt::arg("cols", kListColumns), fmt::arg("from", from), fmt::arg("cond", condition), fmt::arg("dir", dir),
        fmt::arg("key", kKey), fmt::arg("flags", kFlagsJoin));
    // Either half may supply the whole page, so each must reach as far as its end. For the third
    // page of 50 the offset is 100 and each half yields up to 150 ids; the merged list then skips
    // 100 and keeps 50.
    int64_t upTo = std::max<int64_t>(offset, 0) + limit;
    // In the order of the text: the condition's values and the bound for each half, then the limit
    // and offset of the merged list.
    std::vector<sql::Value> all;
    append(all, args);
    all.emplace_back(upTo);
    append(all, args);
    all.emplace_back(upTo);
    all.emplace_back(limit);
    all.emplace_back(offset);
    return readRows(q, sql, all);
}

// The matches are sorted by their ids and keys alone; only the page's rows
// are read whole.
Result<std::vector<models::MessageListItem>> sortedPage(sql::Queryable& q, std::string_view from,
                                                        std::string_view condition, const std::vector<sql::Value>& args,
                                                        std::string_view sort, int64_t limit, int64_t offset) {
    std::string_view dir = ascending(sort) ? "ASC" : "DESC";
    // One sort over the whole set needs no split by arrival time. The inner statement carries just
    // id and key, so the sorter does not drag bodies or addresses along.
    std::string sql = fmt::format(
        "SELECT {cols} FROM (SELECT m.id AS id, {key} AS sort_key FROM {from} WHERE {cond} "
        "ORDER BY sort_key {dir}, m.id {dir} LIMIT ? OFFSET ?) p "
        "CROSS JOIN messages m ON m.id = p.id CROSS JOIN {flags} ORDER BY p.sort_key {dir}, p.id {dir}",
        fmt::arg("cols", kListColumns), fmt::arg("key", kKey), fmt::arg("from", from), fmt::arg("cond", condition),
        fmt::arg("dir", dir), fmt::arg("flags", kFlagsJoin));
    std::vector<sql::Value> all = args;
    all.emplace_back(limit);
    all.emplace_back(offset);
    return readRows(q, sql, all);
}

// The view's total from the stored counters (a missing row counts nothing).
Result<int64_t> countView(sql::Queryable& q, const std::string& owner, const ViewSql& v) {
    // The counters must agree with what the lists show. With 10 links, one of them without a flags
    // row and 3 of the others archived, `flagged` is 9 and `unarchived` 6: a label's total is 9,
    // the inbox's 6. `links` would give 10, one more than the list can reach, as it joins the
    // flags.
    Result<std::optional<int64_t>> n;
    switch (v.kind) {
        case ViewSql::AllMail:
            n = q.scalar<int64_t>("SELECT flagged FROM mailbox_counts WHERE email = ?", {owner});
            break;
        case ViewSql::Starred:
            n = q.scalar<int64_t>("SELECT starred_unarchived FROM mailbox_counts WHERE email = ?", {owner});
            break;
        case ViewSql::Label:
            n = q.scalar<int64_t>("SELECT flagged FROM label_counts WHERE email = ? AND label_id = ?",
                                  {owner, v.labelID});
            break;
        case ViewSql::Inbox:
            n = q.scalar<int64_t>("SELECT unarchived FROM label_counts WHERE email = ? AND label_id = ?",
                                  {owner, v.labelID});
            break;
    }
    // Two layers: a failed query is an error, while a successful one without a row means 0.
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
}

// The label's links, all of them, as the plan choice of a label view counts them.
Result<int64_t> labelLinks(sql::Queryable& q, const std::string& owner, int64_t labelID) {
    // Unlike countView this includes links without a flags row: a search that starts at the links
    // has to read those as well.
    QM_TRY_ASSIGN(
        auto n, q.scalar<int64_t>("SELECT links FROM label_counts WHERE email = ? AND label_id = ?", {owner, labelID}));
    return n.value_or(0);
}

// One side of neighborsQuery: the statement and its arguments.
struct Side {
    std::string sql;
    std::vector<sql::Value> args;
};

Side neighborSide(const std::string& owner, std::string_view scope, std::string_view condition,
                  const std::vector<sql::Value>& args, int64_t messageID, bool older) {
    // Callers may hand over a whole WHERE clause; the word is dropped because each half puts the
    // condition in brackets of its own. The condition must not be empty, or the brackets would be.
    if (condition.starts_with("WHERE")) condition.remove_prefix(5);
    // The open message's own sort key, looked up by owner and id and not through the view, so
    // neighbours are found even after the message has left it. For an unknown id the key is NULL,
    // no comparison holds and there is no neighbour.
    constexpr std::string_view key =
        "(SELECT COALESCE(k.internal_date, k.date) FROM messages k WHERE k.email = ? AND k.id = ?)";
    std::string_view dir = older ? "DESC" : "ASC";
    std::string_view atMost = older ? " <= " : " >= ";
    std::string_view beyond = older ? " < " : " > ";
    // The key splits like the list order, so each half stays on its index (the
    // half without arrival times compares the key as an expression, as walkPage does).
    auto half = [&](std::string_view col, std::string_view nullTest) {
        // The pair (key, id) is compared in two steps: the first bounds the index range, the
        // second settles ties. Going older from id 40 at 10:00, id 39 at 10:00 passes through its
        // id and id 50 at 9:00 through its time, while id 41 at 10:00 fails both tests in the
        // brackets.
        return fmt::format(
            "SELECT m.id AS id, {col} AS sort_key FROM {scope} WHERE ({cond}) AND m.internal_date {null} "
            "AND {col}{atMost}{key} AND ({col}{beyond}{key} OR m.id{beyond}?) ORDER BY {col} {dir}, m.id {dir} LIMIT 1",
            fmt::arg("col", col), fmt::arg("scope", scope), fmt::arg("cond", condition), fmt::arg("null", nullTest),
            fmt::arg("atMost", atMost), fmt::arg("beyond", beyond), fmt::arg("key", key), fmt::arg("dir", dir));
    };
    Side s;
    // Each half offers its nearest candidate, and the nearer of the two wins. Its order must be
    // that of the halves, or the farther one would be taken.
    s.sql = fmt::format(
        "SELECT id FROM (SELECT * FROM ({}) a UNION ALL SELECT * FROM ({}) b) n "
        "ORDER BY sort_key {dir}, id {dir} LIMIT 1",
        half("m.internal_date", "IS NOT NULL"), half(kKey, "IS NULL"), fmt::arg("dir", dir));
    // Once per half: the condition's values, owner and id for each of the two key look-ups, then
    // the id of the tie-break.
    for (int i = 0; i < 2; ++i) {
        append(s.args, args);
        s.args.insert(s.args.end(), {sql::Value(owner), sql::Value(messageID), sql::Value(owner), sql::Value(messageID),
                                     sql::Value(messageID)});
    }
    return s;
}

Result<Neighbors> runNeighbors(sql::Queryable& q, const std::function<Side(bool)>& side) {
    Neighbors out;
    for (bool older : {true, false}) {
        // The older message goes to `previous` and the newer to `next`, whichever way the list on
        // screen is sorted. 0 stands for no neighbour.
        Side s = side(older);
        // No row: no neighbour on that side.
        QM_TRY_ASSIGN(auto id, q.scalar<std::optional<int64_t>>(s.sql, s.args));
        (older ? out.previous : out.next) = id.value_or(std::nullopt).value_or(0);
    }
    return out;
}

Result<std::optional<int64_t>> viewLabelID(sql::Queryable& q, const std::string& owner, const std::string& slug) {
    // A missing label is an empty result and not an error, because getMessageNeighbors accepts it
    // for the views that need none.
    QM_TRY_ASSIGN(auto label, getLabelBySlug(q, owner, slug));
    if (!label) return std::optional<int64_t>{};
    return std::optional<int64_t>((label)->id);
}

// The NotFound kind lets a caller tell an unknown slug from a database failure.
Error labelNotFound(const std::string& slug) { return Error{"label not found: " + slug, ErrorKind::NotFound}; }

bool needsLabel(const std::string& slug) { return slug != "starred" && slug != "all-mail"; }

}  // namespace

Result<models::MessageListItem> scanListRow(const std::vector<sql::Value>& cells) {
    models::MessageListItem m;
    // Columns that may be NULL go through optionals and end as empty texts, 0 or false, so users
    // of the list item need not tell NULL from empty. The two times go straight into the item.
    std::optional<std::string> messageID, threadID, subject, fromAddress, fromName, to, cc;
    std::optional<int64_t> size;
    std::optional<bool> hasAttachments, isRead, isStarred, isAnswered, isForwarded, isDraft, isArchived;
    QM_TRY(sql::scanRow(cells, m.id, m.email, messageID, threadID, subject, fromAddress, fromName, to, cc, m.date,
                        m.internalDate, size, hasAttachments, isRead, isStarred, isAnswered, isForwarded, isDraft,
                        isArchived));
    m.messageID = messageID.value_or("");
    m.threadID = threadID.value_or("");
    m.subject = subject.value_or("");
    m.fromAddress = fromAddress.value_or("");
    m.fromName = fromName.value_or("");
    // A stored "null" is no list, like a missing one.
    m.toAddress = to && *to != "null" ? *to : "";
    m.ccAddress = cc && *cc != "null" ? *cc : "";
    m.size = size.value_or(0);
    m.hasAttachments = hasAttachments.value_or(false);
    m.isRead = isRead.value_or(false);
    m.isStarred = isStarred.value_or(false);
    m.isAnswered = isAnswered.value_or(false);
    m.isForwarded = isForwarded.value_or(false);
    m.isDraft = isDraft.value_or(false);
    m.isArchived = isArchived.value_or(false);
    return m;
}

std::string listOrderExpr(std::string_view sort) {
    // The text has no ORDER BY in front. The default order gives "COALESCE(m.internal_date,
    // m.date) DESC, m.id DESC", the same order as the page builders here.
    return cat({kKey, ascending(sort) ? " ASC, m.id ASC" : " DESC, m.id DESC"});
}

Result<std::vector<models::MessageListItem>> selectListPage(sql::Queryable& q, const ListFilter& filter,
                                                            std::string_view sort, int64_t limit, int64_t offset,
                                                            std::optional<int64_t> matches) {
    // A known, small number of matches is sorted; a large or unknown one is walked, because
    // sorting it could mean reading the whole mailbox. A page past the end is answered without a
    // query.
    if (matches && *matches <= kSortedViewLimit) {
        if (offset >= *matches) return std::vector<models::MessageListItem>{};
        // `joins` is appended directly to the flags join, so it brings its own leading space and
        // JOIN keyword. Its values come before the condition's in `args`, as the statement names
        // them in that order. The plain JOIN lets the engine start at whichever table narrows the
        // matches best.
        return sortedPage(q, cat({"messages m JOIN ", kFlagsJoin, filter.joins}), filter.condition, filter.args, sort,
                          limit, offset);
    }
    // CROSS JOIN holds SQLite to starting at messages, without which the sort-key index could not
    // lead the walk.
    return walkPage(q, cat({"messages m CROSS JOIN ", kFlagsJoin, filter.joins}), filter.condition, filter.args, sort,
                    limit, offset);
}

Result<std::vector<models::MessageListItem>> selectSortedPage(sql::Queryable& q, const ListFilter& filter,
                                                              std::string_view sort, int64_t limit, int64_t offset) {
    // Sorts whatever the number of matches, for a caller that has made the choice of plan itself.
    return sortedPage(q, cat({"messages m JOIN ", kFlagsJoin, filter.joins}), filter.condition, filter.args, sort,
                      limit, offset);
}

namespace {

// A label from the cells id, name, slug, color and is_system, from `first` on.
Result<models::Label> scanLabel(const sql::Rows& res, size_t first, const std::string& owner) {
    models::Label l;
    std::optional<bool> isSystem;
    QM_TRY(sql::scanInto(res[first], l.id));
    QM_TRY(sql::scanInto(res[first + 1], l.name));
    QM_TRY(sql::scanInto(res[first + 2], l.slug));
    QM_TRY(sql::scanInto(res[first + 3], l.color));
    QM_TRY(sql::scanInto(res[first + 4], isSystem));
    // The owner is not among the cells; it is taken from the argument.
    l.email = owner;
    l.isSystem = isSystem.value_or(false);
    return l;
}

// One statement: each link with its label.
Result<void> readLinkedLabels(sql::Queryable& q, const std::string& owner, std::span<const int64_t> ids,
                              LabelsByMessage& out) {
    for (auto part : chunks(ids)) {
        // The owner's placeholder precedes the id list, so it is the first argument of each chunk.
        std::vector<sql::Value> args{owner};
        appendIds(args, part);
        QM_TRY_ASSIGN(auto res,
                      q.query("SELECT ml.message_id, l.id, l.name, l.slug, COALESCE(l.color, ''), l.is_system "
                              "FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
                              "WHERE ml.email = ? AND ml.message_id IN (" +
                                  placeholders(part.size()) + ")",
                              args));
        for (;;) {
            QM_TRY_ASSIGN(auto more, res.next());
            if (!more) break;
            int64_t messageID = 0;
            QM_TRY(sql::scanInto(res[0], messageID));
            QM_TRY_ASSIGN(auto l, scanLabel(res, 1, owner));
            out[messageID].push_back(std::move(l));
        }
    }
    return {};
}

// The links from the covering index of (owner, message, label), then each
// distinct label once.
Result<void> readLinksThenLabels(sql::Queryable& q, const std::string& owner, std::span<const int64_t> ids,
                                 LabelsByMessage& out) {
    std::vector<std::pair<int64_t, int64_t>> links;  // message, label
    for (auto part : chunks(ids)) {
        std::vector<sql::Value> args{owner};
        appendIds(args, part);
        QM_TRY_ASSIGN(auto found,
                      q.select<int64_t, int64_t>(
                          "SELECT message_id, label_id FROM message_labels WHERE email = ? AND message_id IN (" +
                              placeholders(part.size()) + ")",
                          args));
        for (auto& [message, label] : found) links.emplace_back(message, label);
    }
    // Labels repeat across a page: links (7, 2), (8, 2) and (8, 5) give 2, 2, 5 and, once sorted,
    // 2, 5. The sort is needed because std::unique removes neighbouring duplicates alone.
    std::vector<int64_t> labelIDs;
    for (const auto& [message, label] : links) labelIDs.push_back(label);
    std::sort(labelIDs.begin(), labelIDs.end());
    labelIDs.erase(std::unique(labelIDs.begin(), labelIDs.end()), labelIDs.end());
    // Held by id and copied out for each link, since one label may belong to many messages.
    std::unordered_map<int64_t, models::Label> labels;
    for (auto part : chunks(labelIDs)) {
        std::vector<sql::Value> args;
        appendIds(args, part);
        QM_TRY_ASSIGN(auto res,
                      q.query("SELECT id, name, slug, COALESCE(color, ''), is_system FROM labels WHERE id IN (" +
                                  placeholders(part.size()) + ")",
                              args));
        for (;;) {
            QM_TRY_ASSIGN(auto more, res.next());
            if (!more) break;
            QM_TRY_ASSIGN(auto l, scanLabel(res, 0, owner));
            labels.emplace(l.id, std::move(l));
        }
    }
    // A link whose label is gone names nothing, as the join drops it.
    for (const auto& [message, label] : links)
        if (auto it = labels.find(label); it != labels.end()) out[message].push_back(it->second);
    return {};
}

}  // namespace

// SQLite answers the two plain reads sooner than the join, which looks the
// label up again for every link; MariaDB answers the join in one round trip,
// which costs more than those look-ups.
Result<LabelsByMessage> batchGetMessageLabels(sql::Queryable& q, const std::string& owner,
                                              const std::vector<models::MessageListItem>& rows) {
    LabelsByMessage out;
    if (rows.empty()) return out;
    const bool sqlite = q.isSQLite();
    std::vector<int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.id);
    // Takes the connection as a parameter so that the same read runs on `q` or inside a
    // transaction. The transaction keeps the chunks on one connection and one unit of work.
    auto read = [&](sql::Queryable& on) {
        return sqlite ? readLinksThenLabels(on, owner, ids, out) : readLinkedLabels(on, owner, ids, out);
    };
    // More ids than one statement takes are read in one transaction.
    Result<void> done = ids.size() <= kIdChunk ? read(q) : sql::withTx(q, [&](sql::Tx& tx) { return read(tx); });
    if (!done) return std::unexpected(done.error());
    return out;
}

Result<void> attachLabels(sql::Queryable& q, const std::string& owner, std::vector<models::MessageListItem>& rows) {
    if (rows.empty()) return {};
    QM_TRY_ASSIGN(auto labels, batchGetMessageLabels(q, owner, rows));
    // The list is moved out of the map, so `rows` should hold each message once. A message without
    // labels keeps the list it came with.
    for (auto& r : rows)
        if (auto it = labels.find(r.id); it != labels.end()) r.labels = std::move(it->second);
    return {};
}

void attachSpamVerdicts(sql::Queryable& q, const std::string& owner, std::vector<models::MessageListItem>& rows) {
    if (rows.empty()) return;
    std::vector<int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.id);
    auto verdicts = batchGetSpamScores(q, owner, ids);
    // A failed look-up is dropped on purpose of the signature, which returns nothing: the rows
    // keep their default score and verdict and the list is still shown.
    if (!verdicts) return;
    for (auto& r : rows) {
        if (auto it = verdicts->find(r.id); it != verdicts->end()) {
            r.spamScore = it->second.score;
            r.isSpam = it->second.isSpam;
        }
    }
}

Result<Neighbors> neighborsQuery(sql::Queryable& q, const std::string& owner, std::string_view scope,
                                 std::string_view condition, const std::vector<sql::Value>& args, int64_t messageID) {
    // `scope` must name messages as `m`. Both its values and the condition's belong in `args`,
    // scope first; neighborSide repeats them for each half.
    return runNeighbors(q, [&](bool older) { return neighborSide(owner, scope, condition, args, messageID, older); });
}

namespace {

// The view's statements; a view of a label the owner does not have is an error.
Result<ViewSql> viewFor(sql::Queryable& q, const std::string& owner, const std::string& slug) {
    std::optional<int64_t> labelID;
    // Starred and all mail skip the look-up and leave the id empty.
    if (needsLabel(slug)) {
        QM_TRY_ASSIGN(auto found, viewLabelID(q, owner, slug));
        if (!found) return std::unexpected(labelNotFound(slug));
        labelID = *found;
    }
    return viewSql(owner, slug, labelID);
}

}  // namespace

Result<MessagePage> getMessageListSorted(sql::Queryable& q, const std::string& owner, const std::string& slug,
                                         int64_t page, int64_t perPage, std::string_view sort,
                                         int64_t sortedViewLimit) {
    QM_TRY_ASSIGN(auto labelID, viewLabelID(q, owner, slug));
    if (!labelID) return std::unexpected(labelNotFound(slug));

    ViewSql v = viewSql(owner, slug, labelID);
    // Pages count from 1: page 3 with 50 per page starts at offset 100.
    int64_t offset = (page - 1) * perPage;

    // The total comes before the rows because it also decides how they are read.
    auto total = countView(q, owner, v);
    if (!total) return failWith("count error: ", total.error());

    MessagePage out;
    out.total = *total;
    // All mail is always walked: its set is the whole mailbox, so starting from the set would save
    // nothing. The limit itself still counts as small.
    bool small = v.kind != ViewSql::AllMail && *total <= sortedViewLimit;
    // Past the end the caller still gets the total, with no rows, and the list query is saved. A
    // walked view finds its empty page by running the query.
    if (small && offset >= *total) return out;
    QM_TRY_ASSIGN(auto rows, small ? sortedPage(q, v.setFrom, v.condition, v.args, sort, perPage, offset)
                                   : walkPage(q, v.walkFrom, v.walkCondition, v.walkArgs, sort, perPage, offset));
    // A failure to read labels fails the page, whereas missing spam verdicts do not.
    QM_TRY(attachLabels(q, owner, rows));
    attachSpamVerdicts(q, owner, rows);
    out.rows = std::move(rows);
    return out;
}

Result<std::vector<models::MessageListItem>> getNewMessagesSince(sql::Queryable& q, const std::string& owner,
                                                                 const std::string& slug, int64_t afterID,
                                                                 int64_t limit) {
    // Newest here means highest id, not latest time. With afterID 100, a limit of 2 and new ids
    // 101, 102 and 103, the result is 103 and 102; countMessagesAbove gives 3 for the same
    // afterID, which shows that one was left out.
    QM_TRY_ASSIGN(ViewSql v, viewFor(q, owner, slug));
    // The ids come from the view's own index in id order and stop at `limit`;
    // only their message rows are read.
    std::vector<sql::Value> args = v.linkArgs;
    // The view's own values come first, then the lower bound, the limit and the owner of the outer
    // condition, as in the text below.
    args.emplace_back(afterID);
    args.emplace_back(limit);
    args.emplace_back(owner);
    QM_TRY_ASSIGN(auto rows,
                  readRows(q,
                           cat({"SELECT ", kListColumns, " FROM (SELECT ", v.idColumn, " AS id FROM ", v.linkFrom,
                                " WHERE ", v.linkCondition, " AND ", v.idColumn, " > ? ORDER BY ", v.idColumn,
                                " DESC LIMIT ?) p CROSS JOIN messages m ON m.id = p.id CROSS JOIN ", kFlagsJoin,
                                " WHERE m.email = ? ORDER BY p.id DESC"}),
                           args));
    (void)attachLabels(q, owner, rows);  // a catch-up without labels still beats none
    attachSpamVerdicts(q, owner, rows);
    return rows;
}

Result<int64_t> countMessagesAbove(sql::Queryable& q, const std::string& owner, const std::string& slug,
                                   int64_t afterID) {
    // Uses the same link form and bound as getNewMessagesSince, so the two agree on which messages
    // belong to the view. The rows are counted directly because the stored counters know nothing
    // of ids.
    QM_TRY_ASSIGN(ViewSql v, viewFor(q, owner, slug));
    std::vector<sql::Value> args = v.linkArgs;
    args.emplace_back(afterID);
    QM_TRY_ASSIGN(
        auto n,
        q.scalar<int64_t>(
            cat({"SELECT COUNT(*) FROM ", v.linkFrom, " WHERE ", v.linkCondition, " AND ", v.idColumn, " > ?"}), args));
    return n.value_or(0);
}

Result<int64_t> highestMessageId(sql::Queryable& q, const std::string& owner) {
    // Taken from the flags rows, so a message without one does not raise the mark; the views would
    // not show it either.
    QM_TRY_ASSIGN(auto n, q.scalar<int64_t>("SELECT MAX(message_id) FROM message_flags WHERE email = ?", {owner}));
    return n.value_or(0);
}

Result<Neighbors> getMessageNeighbors(sql::Queryable& q, const std::string& owner, const std::string& slug,
                                      int64_t messageID) {
    QM_TRY_ASSIGN(auto labelID, viewLabelID(q, owner, slug));
    // The label is looked up for any slug, but its absence matters just for the views built on
    // one.
    if (needsLabel(slug) && !labelID) return std::unexpected(labelNotFound(slug));
    ViewSql v = viewSql(owner, slug, labelID);
    // neighborSide strips the word again; it accepts a condition with or without it.
    std::string walkWhere = "WHERE " + v.walkCondition;
    if (v.kind == ViewSql::AllMail || v.kind == ViewSql::Starred)
        return runNeighbors(
            q, [&](bool older) { return neighborSide(owner, v.walkFrom, walkWhere, v.walkArgs, messageID, older); });

    // A label with few links is cheaper to search through than to walk to.
    QM_TRY_ASSIGN(auto links, labelLinks(q, owner, v.labelID));
    // Counted in links, since that is what the search from the label's side has to read. At
    // exactly the limit it still starts from the links; one more and it walks.
    bool walk = links > kSortedViewLimit;
    return runNeighbors(q, [&](bool older) {
        return walk ? neighborSide(owner, v.walkFrom, walkWhere, v.walkArgs, messageID, older)
                    : neighborSide(owner, v.setFrom, "WHERE " + v.condition, v.args, messageID, older);
    });
}

Result<std::vector<models::Label>> getMessageLabels(sql::Queryable& q, const std::string& owner, int64_t messageID) {
    // Ownership is tested on the link, so another owner's message id gives an empty list and no
    // error. No order is asked for, so callers must not rely on one.
    QM_TRY_ASSIGN(auto rows, q.query("SELECT l.id, l.name, l.slug, COALESCE(l.color, ''), l.is_system "
                                     "FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
                                     "WHERE ml.email = ? AND ml.message_id = ?",
                                     {owner, messageID}));
    std::vector<models::Label> out;
    for (;;) {
        QM_TRY_ASSIGN(auto more, rows.next());
        if (!more) return out;
        models::Label l;
        std::optional<bool> isSystem;
        QM_TRY(rows.scan(l.id, l.name, l.slug, l.color, isSystem));
        l.email = owner;
        l.isSystem = isSystem.value_or(false);
        out.push_back(std::move(l));
    }
}

}  // namespace quillmar::db

#include "db/search_store.h"

#include "db/idlist.h"
#include "db/label_states.h"
#include "db/like_pattern.h"
#include "db/text_narrowing.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace quillmar::db {
namespace {

// "!" rather than a backslash: MariaDB reads a backslash in a string literal
// as an escape of its own and SQLite does not, while "!" means the same to both.
constexpr const char* kLike = " LIKE ? ESCAPE '!'";

constexpr const char* kTextIndexIn =
    "m.id IN (SELECT rowid - ? FROM messages_text WHERE messages_text MATCH ? AND rowid BETWEEN ? AND ?)";

void addCondition(SearchSQL& s, std::string_view cond) {
    if (!s.where.empty()) s.where += " AND ";
    s.where += cond;
}

bool namesLabel(const search::ParsedQuery& q) { return !q.label.empty() && q.label != "all-mail"; }

// The state label_state_keys holds for the query's label and flags; none
// when the query has no label or no flag, or asks for read and unread at once.
std::optional<LabelState> labelStateOf(const search::ParsedQuery& q) {
    if (!namesLabel(q) || !(q.isUnread || q.isRead || q.isStarred) || (q.isUnread && q.isRead)) return std::nullopt;
    LabelState state;
    if (q.isUnread) state.readState = kUnreadState;
    if (q.isRead) state.readState = kReadState;
    state.starred = q.isStarred;
    return state;
}

// The texts the trigram table can narrow, with the columns each is looked for in.
std::vector<SearchedText> searchedTexts(const search::ParsedQuery& q) {
    std::vector<SearchedText> out;
    auto add = [&](std::string_view columns, const std::string& text) {
        if (!text.empty() && text.find('\0') == std::string::npos && trigramSearchable(text))
            out.push_back({columns, text});
    };
    add(kAllTextColumns, q.fulltext);
    add("from_address from_name", q.from);
    add("subject", q.subject);
    return out;
}

// Nothing but a label with a state: label_state_keys alone answers it.
bool onlyLabelState(const search::ParsedQuery& q) {
    return labelStateOf(q) && q.fulltext.empty() && q.from.empty() && q.to.empty() && q.subject.empty() &&
           !q.hasAttachment && !q.after && !q.before;
}

}  // namespace

SearchSQL buildSQL(const search::ParsedQuery& q, const std::string& owner, const IndexUse& use) {
    const auto& textOwner = use.textOwner;
    SearchSQL s;
    std::vector<sql::Value> condArgs;
    addCondition(s, "m.email = ?");
    condArgs.emplace_back(owner);
    // A NUL ends a LIKE pattern's text on SQLite ("%\0x%" reads as "%"):
    // no message holds one, so such a search matches nothing.
    for (const std::string* text : {&q.fulltext, &q.from, &q.to, &q.subject}) {
        if (text->find('\0') != std::string::npos) addCondition(s, "1 = 0");
    }
    bool label = namesLabel(q);
    bool flags = q.isUnread || q.isRead || q.isStarred;
    auto state = use.labelStates ? labelStateOf(q) : std::nullopt;

    if (state) {
        // The label's messages in the state, with their flags row: the same
        // set as the links and the flags join below.
        addCondition(s, labelStateCondition(*state));
        auto more = labelStateArgs(owner, q.label);
        condArgs.insert(condArgs.end(), more.begin(), more.end());
    } else if (label) {
        // A set of the label's message ids rather than a join: the planner
        // then starts from the label instead of from every link of the owner.
        addCondition(s,
                     "m.id IN (SELECT ml_label.message_id FROM message_labels ml_label"
                     " JOIN labels l_label ON l_label.id = ml_label.label_id"
                     " WHERE ml_label.email = ? AND l_label.email = ? AND l_label.slug = ?)");
        condArgs.emplace_back(owner);
        condArgs.emplace_back(owner);
        condArgs.emplace_back(q.label);
    }

    if (flags && !state) {
        s.joins += " JOIN message_flags mf_flags ON mf_flags.message_id = m.id AND mf_flags.email = ?";
        s.args.emplace_back(owner);
        if (q.isUnread)
            addCondition(s,
                         "mf_flags.is_read = FALSE AND (mf_flags.is_archived = FALSE OR mf_flags.is_archived IS NULL)");
        if (q.isRead)
            addCondition(s,
                         "mf_flags.is_read = TRUE AND (mf_flags.is_archived = FALSE OR mf_flags.is_archived IS NULL)");
        if (q.isStarred) addCondition(s, "mf_flags.is_starred = TRUE");
    }

    auto like = [](std::string_view column) {
        std::string text(column);
        text.append(kLike);
        return text;
    };

    // Every text the index can find joins one match of the index, unless
    // the candidates of its rarest trigrams stand for the index.
    bool allNarrowed = true;
    auto narrow = [&](std::string_view columns, const std::string& text) {
        if (use.candidates) return;
        if (!textOwner || !trigramSearchable(text) || text.find('\0') != std::string::npos) {
            allNarrowed = false;
            return;
        }
        if (!s.textMatch.empty()) s.textMatch += " AND ";
        s.textMatch += phraseQuery(columns, text);
    };

    if (!q.fulltext.empty()) {
        narrow(kAllTextColumns, q.fulltext);
        addCondition(s, fmt::format("({} OR {} OR {} OR {})", like("m.subject"), like("m.from_address"),
                                    like("m.from_name"), like("m.body_text")));
        auto p = containsPattern(q.fulltext);
        for (int i = 0; i < 4; ++i) condArgs.emplace_back(p);
    }
    if (!q.from.empty()) {
        narrow("from_address from_name", q.from);
        addCondition(s, fmt::format("({} OR {})", like("m.from_address"), like("m.from_name")));
        auto p = containsPattern(q.from);
        condArgs.emplace_back(p);
        condArgs.emplace_back(p);
    }
    if (!q.to.empty()) {
        // The recipient list is a JSON column, which MariaDB compares in binary:
        // lower-casing both sides keeps this as case-blind as the other texts.
        addCondition(s, "LOWER(m.to_address) LIKE LOWER(?) ESCAPE '!'");
        condArgs.emplace_back(containsPattern(q.to));
    }
    if (!q.subject.empty()) {
        narrow("subject", q.subject);
        addCondition(s, like("m.subject"));
        condArgs.emplace_back(containsPattern(q.subject));
    }
    if (q.hasAttachment) addCondition(s, "m.has_attachments = TRUE");
    if (q.after) {
        addCondition(s, "m.date >= ?");
        condArgs.emplace_back(*q.after);
    }
    if (q.before) {
        addCondition(s, "m.date <= ?");
        condArgs.emplace_back(*q.before);
    }

    if (use.candidates) {
        addCondition(s, use.candidates->empty() ? std::string("1 = 0")
                                                : "m.id IN (" + placeholders(use.candidates->size()) + ")");
        appendIds(condArgs, *use.candidates);
    }
    if (!s.textMatch.empty()) {
        addCondition(s, kTextIndexIn);
        auto more = textIndexArgs(*textOwner, s.textMatch, true);
        condArgs.insert(condArgs.end(), more.begin(), more.end());
        s.textOwner = textOwner;
        s.textOnly = allNarrowed && !label && !flags && q.to.empty() && !q.hasAttachment && !q.after && !q.before;
    }
    s.setDriven = !s.textMatch.empty() || state || use.candidates;
    s.args.insert(s.args.end(), condArgs.begin(), condArgs.end());
    return s;
}

Result<MessagePage> searchMessagesSorted(sql::Queryable& db, const std::string& owner, const std::string& text,
                                         int64_t page, int64_t perPage, std::string_view sort) {
    return searchMessagesSortedWith(db, SearchIndexes::Auto, owner, text, page, perPage, sort);
}

namespace {

// The owner's number in the text index; none before the owner's first message.
Result<std::optional<int64_t>> textIndexOwner(sql::Queryable& q, const std::string& owner) {
    return q.scalar<int64_t>("SELECT id FROM message_text_owners WHERE email = ?", {owner});
}

// The conditions with the unary plus that keeps SQLite off the owner's index,
// so that the text index's ids drive the statement.
SearchSQL drivenBySet(SearchSQL s) {
    if (s.setDriven) s.where.insert(0, "+");
    return s;
}

// The ids of the first kSortedViewLimit + 1 matches, in no particular order.
// When the text index alone answers the search they come from it in id
// order, without a message row.
Result<std::vector<int64_t>> firstMatches(sql::Queryable& db, const SearchSQL& s) {
    Result<std::vector<std::tuple<int64_t>>> found;
    if (s.textOnly) {
        auto args = textIndexArgs(*s.textOwner, s.textMatch, true);
        args.emplace_back(kSortedViewLimit + 1);
        found = db.select<int64_t>(
            "SELECT rowid - ? FROM messages_text WHERE messages_text MATCH ? AND rowid BETWEEN ? AND ? "
            "ORDER BY rowid LIMIT ?",
            args);
    } else {
        auto args = s.args;
        args.emplace_back(kSortedViewLimit + 1);
        found = db.select<int64_t>("SELECT m.id FROM messages m" + s.joins + " WHERE " + s.where + " LIMIT ?", args);
    }
    if (!found) return std::unexpected(found.error());
    std::vector<int64_t> ids;
    ids.reserve(found->size());
    for (auto& [id] : *found) ids.push_back(id);
    return ids;
}

// The number of all matches; after firstMatches listed some, the text
// index counts only past the ids already read.
Result<int64_t> countMatches(sql::Queryable& db, const SearchSQL& s, const std::vector<int64_t>& first) {
    Result<std::optional<int64_t>> n;
    int64_t already = 0;
    if (s.textOnly) {
        int64_t base = *s.textOwner * kTextOwnerSpan;
        already = static_cast<int64_t>(first.size());
        n = db.scalar<int64_t>(
            "SELECT COUNT(*) FROM messages_text WHERE messages_text MATCH ? AND rowid BETWEEN ? AND ?",
            {s.textMatch, base + (first.empty() ? 0 : first.back() + 1), base + kTextOwnerSpan - 1});
    } else {
        n = db.scalar<int64_t>("SELECT COUNT(*) FROM messages m" + s.joins + " WHERE " + s.where, s.args);
    }
    if (!n) return std::unexpected(n.error());
    return already + n->value_or(0);
}

// The ids of every match in list order, each matching row read once and
// without its flags row: their number is the total, and the page reads only
// its own rows whole.
Result<std::vector<int64_t>> matchesInListOrder(sql::Queryable& db, const ListFilter& f, std::string_view sort) {
    QM_TRY_ASSIGN(auto found, db.select<int64_t>("SELECT m.id FROM messages m" + f.joins + " WHERE " + f.condition +
                                                     " ORDER BY " + listOrderExpr(sort),
                                                 f.args));
    std::vector<int64_t> ids;
    ids.reserve(found.size());
    for (auto& [id] : found) ids.push_back(id);
    return ids;
}

// One page of the matches `ids` (all of them, in list order). A message is
// listed only with its flags row: when every match up to the page's end has
// one, the page is the rows of those ids; otherwise the page is sorted again
// from all matches of `all`.
Result<std::vector<models::MessageListItem>> pageOfMatches(sql::Queryable& db, const std::string& owner,
                                                           std::span<const int64_t> ids, const ListFilter& all,
                                                           std::string_view sort, int64_t perPage, int64_t offset) {
    if (offset < 0 || perPage <= 0) return selectSortedPage(db, all, sort, perPage, offset);
    if (offset >= static_cast<int64_t>(ids.size())) return std::vector<models::MessageListItem>{};
    const auto end = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(ids.size()), offset + perPage));
    ListFilter upToPage;
    upToPage.condition = db.isSQLite() ? "+m.email = ?" : "m.email = ?";
    upToPage.condition += " AND m.id IN (" + placeholders(end) + ")";
    upToPage.args.emplace_back(owner);
    appendIds(upToPage.args, ids.first(end));
    QM_TRY_ASSIGN(auto rows, selectSortedPage(db, upToPage, sort, perPage, offset));
    if (static_cast<int64_t>(rows.size()) == static_cast<int64_t>(end) - offset) return rows;
    return selectSortedPage(db, all, sort, perPage, offset);
}

// A label in a state: the total counts the label's entries in that state,
// the page reads a page of them in list order.
Result<MessagePage> labelStateSearch(sql::Queryable& db, const std::string& owner, const search::ParsedQuery& q,
                                     int64_t page, int64_t perPage, std::string_view sort) {
    auto state = *labelStateOf(q);
    MessagePage out;
    QM_TRY_ASSIGN(out.total, countLabelState(db, owner, q.label, state));
    int64_t offset = (page - 1) * perPage;
    if (offset >= out.total) return out;
    QM_TRY_ASSIGN(out.rows, labelStatePage(db, owner, q.label, state, sort, perPage, offset));
    if (!out.rows.empty()) {
        QM_TRY(attachLabels(db, owner, out.rows));
    }
    return out;
}

}  // namespace

Result<MessagePage> searchMessagesSortedWith(sql::Queryable& db, SearchIndexes indexes, const std::string& owner,
                                             const std::string& text, int64_t page, int64_t perPage,
                                             std::string_view sort) {
    auto q = search::parse(text);
    if (!search::hasFilters(q)) return MessagePage{};
    bool sqlite = db.isSQLite();
    IndexUse use;
    if (indexes == SearchIndexes::Auto) {
        use.labelStates = db.features().labelStates;
        if (sqlite) {
            QM_TRY_ASSIGN(use.textOwner, textIndexOwner(db, owner));
        }
    }
    if (use.labelStates && onlyLabelState(q)) return labelStateSearch(db, owner, q, page, perPage, sort);
    bool manyMatches = false;
    if (use.textOwner) {
        auto texts = searchedTexts(q);
        if (!texts.empty()) {
            QM_TRY_ASSIGN(auto narrowing, narrowTexts(db, *use.textOwner, texts));
            if (narrowing.candidates && narrowing.candidates->empty()) return MessagePage{};
            use.candidates = std::move(narrowing.candidates);
            manyMatches = narrowing.manyMatches;
        }
    }
    auto s = buildSQL(q, owner, use);
    if (sqlite) s = drivenBySet(std::move(s));

    // Matches are counted without the list's flags join, so a message without
    // flags is counted but never listed. A few matches are then sorted by
    // their ids; many are listed by a walk down the owner's sort-key index
    // that tests each row by the plain conditions. Where many are expected,
    // they are counted first and their ids read only if they are few after all.
    // Candidates are sorted as they are, however many match: they are few
    // beside the mailbox, where the walk would test many rows for each match.
    MessagePage out;
    if (use.candidates) {
        // The candidates bound the rows read, however many match: each is
        // read once, and the matches come back sorted.
        ListFilter all{s.joins, s.where, s.args};
        QM_TRY_ASSIGN(auto ids, matchesInListOrder(db, all, sort));
        out.total = static_cast<int64_t>(ids.size());
        QM_TRY_ASSIGN(out.rows, pageOfMatches(db, owner, ids, all, sort, perPage, (page - 1) * perPage));
        if (!out.rows.empty()) {
            QM_TRY(attachLabels(db, owner, out.rows));
        }
        return out;
    }
    std::vector<int64_t> ids;
    bool few = true;
    if (manyMatches) {
        QM_TRY_ASSIGN(out.total, countMatches(db, s, {}));
        few = out.total <= kSortedViewLimit;
        if (few) {
            QM_TRY_ASSIGN(ids, firstMatches(db, s));
        }
    } else {
        QM_TRY_ASSIGN(ids, firstMatches(db, s));
        few = static_cast<int64_t>(ids.size()) <= kSortedViewLimit;
        if (!few) {
            QM_TRY_ASSIGN(out.total, countMatches(db, s, ids));
        }
    }
    if (few) {
        out.total = static_cast<int64_t>(ids.size());
        if (ids.empty()) return out;
        ListFilter filter;
        filter.condition = sqlite ? "+m.email = ?" : "m.email = ?";
        filter.args.emplace_back(owner);
        filter.condition += " AND m.id IN (" + placeholders(ids.size()) + ")";
        appendIds(filter.args, ids);
        // Sorted by their message rows alone; the flags rows are read for the page.
        QM_TRY_ASSIGN(auto sorted, matchesInListOrder(db, filter, sort));
        QM_TRY_ASSIGN(out.rows, pageOfMatches(db, owner, sorted, filter, sort, perPage, (page - 1) * perPage));
        if (!out.rows.empty()) {
            QM_TRY(attachLabels(db, owner, out.rows));
        }
        return out;
    }
    IndexUse walk;  // the walk tests each row by the LIKE conditions themselves
    walk.labelStates = use.labelStates;
    auto plain = buildSQL(q, owner, walk);
    ListFilter filter{std::move(plain.joins), std::move(plain.where), std::move(plain.args)};
    QM_TRY_ASSIGN(auto rows, selectListPage(db, filter, sort, perPage, (page - 1) * perPage, out.total));
    out.rows = std::move(rows);
    if (!out.rows.empty()) {
        QM_TRY(attachLabels(db, owner, out.rows));
    }
    return out;
}

Result<void> rebuildMessageTextIndex(sql::Queryable& db) {
    if (!db.isSQLite()) return {};
    return sql::withTx(db, [](sql::Tx& tx) -> Result<void> {
        QM_TRY(tx.exec("INSERT INTO messages_text (messages_text) VALUES ('delete-all')"));
        QM_TRY(
            tx.exec("INSERT INTO message_text_owners (email) SELECT DISTINCT email FROM messages "
                    "WHERE email NOT IN (SELECT email FROM message_text_owners)"));
        QM_TRY(tx.exec(fmt::format(
            "INSERT INTO messages_text (rowid, subject, from_address, from_name, body_text) "
            "SELECT o.id * {} + m.id, lower(m.subject), lower(m.from_address), lower(m.from_name), lower(m.body_text) "
            "FROM messages m JOIN message_text_owners o ON o.email = m.email",
            kTextOwnerSpan)));
        return {};
    });
}

Result<Neighbors> getMessageNeighborsSearch(sql::Queryable& db, const std::string& owner, const std::string& text,
                                            int64_t messageID) {
    auto q = search::parse(text);
    if (!search::hasFilters(q)) return Neighbors{};
    auto s = buildSQL(q, owner);
    std::vector<sql::Value> args{sql::Value(owner)};  // the flags join's owner comes first in the text
    args.insert(args.end(), s.args.begin(), s.args.end());
    return neighborsQuery(db, owner,
                          "messages m JOIN message_flags mf ON mf.message_id = m.id AND mf.email = ?" + s.joins,
                          "WHERE " + s.where, args, messageID);
}

}  // namespace quillmar::db

#include "db/search_store.h"

#include "db/handle.h"
#include "db/idlist.h"

#include <fmt/format.h>

namespace quillmar::db {
namespace {

// "!" rather than a backslash: MariaDB reads a backslash in a string literal
// as an escape of its own and SQLite does not, while "!" means the same to both.
constexpr const char* kLike = " LIKE ? ESCAPE '!'";

std::string containsPattern(const std::string& text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '!') out += '!';
        out += c;
    }
    out += '%';
    return out;
}

// The trigram table finds nothing for shorter texts; those keep the scan.
bool trigramSearchable(std::string_view text) {
    size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    return chars >= 3;
}

// An FTS5 query for the text as one phrase in the given columns. The trigram
// tokenizer folds letter case more widely than LIKE does, so it finds at
// least the rows LIKE finds.
std::string phraseQuery(std::string_view columns, std::string_view text) {
    std::string out = "{";
    out += columns;
    out += "} : \"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// The most matches a narrowed search reads as ids; the list sorts at most as
// many (selectListPage).
constexpr int64_t kSortedMatchesAtMost = 2000;

constexpr const char* kTrigramIn = "m.id IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?)";

void addCondition(SearchSQL& s, std::string_view cond) {
    if (!s.where.empty()) s.where += " AND ";
    s.where += cond;
}

}  // namespace

SearchSQL buildSQL(const search::ParsedQuery& q, const std::string& owner, bool trigram) {
    SearchSQL s;
    std::vector<sql::Value> condArgs;
    addCondition(s, "m.email = ?");
    condArgs.emplace_back(owner);

    if (!q.label.empty() && q.label != "all-mail") {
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

    if (q.isUnread || q.isRead || q.isStarred) {
        s.joins += " JOIN message_flags mf_flags ON mf_flags.message_id = m.id AND mf_flags.email = ?";
        s.args.emplace_back(owner);
        if (q.isUnread)
            addCondition(s, "mf_flags.is_read = FALSE AND (mf_flags.is_archived = FALSE OR mf_flags.is_archived IS NULL)");
        if (q.isRead)
            addCondition(s, "mf_flags.is_read = TRUE AND (mf_flags.is_archived = FALSE OR mf_flags.is_archived IS NULL)");
        if (q.isStarred) addCondition(s, "mf_flags.is_starred = TRUE");
    }

    auto like = [](std::string_view column) {
        std::string text(column);
        text.append(kLike);
        return text;
    };

    bool narrowed = false;
    auto narrow = [&](std::string_view columns, const std::string& text) {
        if (!trigram || !trigramSearchable(text)) return;
        addCondition(s, kTrigramIn);
        condArgs.emplace_back(phraseQuery(columns, text));
        narrowed = true;
    };

    if (!q.fulltext.empty()) {
        narrow("subject from_address from_name body_text", q.fulltext);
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

    // The unary plus keeps SQLite from walking the owner's index: the ids of
    // the trigram table drive the statement instead.
    if (narrowed) s.where.insert(0, "+");
    s.narrowed = narrowed;
    s.args.insert(s.args.end(), condArgs.begin(), condArgs.end());
    return s;
}

Result<MessagePage> searchMessagesSorted(const std::string& owner, const std::string& text, int64_t page,
                                         int64_t perPage, std::string_view sort) {
    return searchMessagesSortedWith(TextIndex::Auto, owner, text, page, perPage, sort);
}

Result<MessagePage> searchMessagesSortedWith(TextIndex index, const std::string& owner, const std::string& text,
                                             int64_t page, int64_t perPage, std::string_view sort) {
    auto q = search::parse(text);
    if (!search::hasFilters(q)) return MessagePage{};
    auto handle = current();
    if (!handle || !handle->pool) return std::unexpected(Error{"database is not connected"});
    auto& pool = handle->pool;
    auto s = buildSQL(q, owner, index == TextIndex::Auto && handle->isSQLite());
    MessagePage out;

    // Counted without the flags join, so a message without flags is counted but never listed.
    const std::string matching = "FROM messages m" + s.joins + " WHERE " + s.where;
    if (s.narrowed) {
        // Each statement through the trigram table walks its position lists
        // again: a few matches are read as ids once, which gives the total and
        // the rows the page is sorted from.
        auto args = s.args;
        args.emplace_back(kSortedMatchesAtMost + 1);
        QM_TRY_ASSIGN(auto res, pool->query("SELECT m.id " + matching + " LIMIT ?", args));
        std::vector<int64_t> ids;
        for (;;) {
            QM_TRY_ASSIGN(auto more, res.next());
            if (!more) break;
            int64_t id = 0;
            QM_TRY(res.scan(id));
            ids.push_back(id);
        }
        if (ids.size() <= static_cast<size_t>(kSortedMatchesAtMost)) {
            out.total = static_cast<int64_t>(ids.size());
            if (ids.empty()) return out;
            std::vector<sql::Value> byId{sql::Value(owner)};
            appendIds(byId, ids);
            ListFilter filter{"", "m.email = ? AND m.id IN (" + placeholders(ids.size()) + ")", std::move(byId)};
            QM_TRY_ASSIGN(auto rows, selectListPage(filter, sort, perPage, (page - 1) * perPage, out.total));
            out.rows = std::move(rows);
            if (!out.rows.empty()) QM_TRY(attachLabels(owner, out.rows));
            return out;
        }
    }
    QM_TRY_ASSIGN(auto total, pool->scalar<int64_t>("SELECT COUNT(*) " + matching, s.args));
    out.total = total.value_or(0);
    ListFilter filter{std::move(s.joins), std::move(s.where), std::move(s.args)};
    QM_TRY_ASSIGN(auto rows, selectListPage(filter, sort, perPage, (page - 1) * perPage, out.total));
    out.rows = std::move(rows);
    if (!out.rows.empty()) {
        QM_TRY(attachLabels(owner, out.rows));
    }
    return out;
}

Result<void> rebuildMessageTextIndex() {
    auto handle = current();
    if (!handle || !handle->pool) return std::unexpected(Error{"database is not connected"});
    if (!handle->isSQLite()) return {};
    auto r = handle->pool->exec("INSERT INTO messages_fts (messages_fts) VALUES ('rebuild')");
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<Neighbors> getMessageNeighborsSearch(const std::string& owner, const std::string& text, int64_t messageID) {
    auto q = search::parse(text);
    if (!search::hasFilters(q)) return Neighbors{};
    auto s = buildSQL(q, owner);
    std::vector<sql::Value> args{sql::Value(owner)};  // the flags join's owner comes first in the text
    args.insert(args.end(), s.args.begin(), s.args.end());
    return neighborsQuery(owner, "messages m JOIN message_flags mf ON mf.message_id = m.id AND mf.email = ?" + s.joins,
                          "WHERE " + s.where, args, messageID);
}

}  // namespace quillmar::db

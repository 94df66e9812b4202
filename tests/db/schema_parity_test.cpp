// The two schema texts describe one database. Each engine's schema is built as
// start-up builds it (the texts, then the one-time migrations) and read back
// from the engine's own catalogue: every table's columns (name, null-ability,
// type class), indexes (column list, unique) and triggers (name, table) must
// agree, except for the few objects one engine has for a reason of its own.
#include "db/calendar_migrations.h"
#include "db/handle.h"
#include "db/label_states.h"
#include "db/mailbox_counters.h"
#include "db/migrations.h"
#include "db/search_store.h"
#include "db_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace quillmar;

namespace {

// The type is a class name from sqliteClass or mariadbClass, not the declared type, so an INT on
// one engine and a BIGINT on the other compare equal. A declaration that fits no class is kept as
// "numeric:" or "other:" with its name.
struct Column {
    std::string type;  // integer, text, real, blob or time
    bool notNull = false;
    bool operator==(const Column&) const = default;
};

// The index's name is left out, so the engines may name an index differently. Column order and
// uniqueness count, and the defaulted ordering is what lets a std::set hold these.
struct Index {
    std::vector<std::string> columns;
    bool unique = false;
    auto operator<=>(const Index&) const = default;
};

// The text is also a key: takeOut compares it with the entries of the engine-only lists, so a
// change of spacing or wording here must be made there too. A unique index on message_id and
// name_key becomes "unique (message_id, name_key)".
std::string describe(const Index& i) {
    std::string out = i.unique ? "unique (" : "(";
    for (size_t n = 0; n < i.columns.size(); ++n) out += (n ? ", " : "") + i.columns[n];
    return out + ")";
}

// A table without any index has no entry in indexes, so readers of a const Shape must look it up
// with find.
struct Shape {
    std::map<std::string, std::map<std::string, Column>> columns;  // table -> column -> shape
    std::map<std::string, std::set<Index>> indexes;                // the primary key included
    std::set<std::pair<std::string, std::string>> triggers;        // (name, table)
};

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char may hold.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// SQLite's affinity rules, with the declared time types (which the driver
// reads back as times) as a class of their own.
std::string sqliteClass(const std::string& declared) {
    std::string t = lower(declared);
    // Time types are tested first, since by SQLite's own rules DATETIME would fall through to
    // numeric. The prefix test also takes a declaration with a precision, such as DATETIME(6).
    if (t.starts_with("datetime") || t.starts_with("timestamp") || t == "date") return "time";
    // As in SQLite's rules, "int" anywhere in the name wins over the text and real tests below, so
    // their order matters.
    if (t.find("int") != std::string::npos) return "integer";
    if (t.find("char") != std::string::npos || t.find("clob") != std::string::npos ||
        t.find("text") != std::string::npos)
        return "text";
    // SQLite allows a column without a declared type and gives it blob affinity.
    if (t.empty() || t.find("blob") != std::string::npos) return "blob";
    if (t.find("real") != std::string::npos || t.find("floa") != std::string::npos ||
        t.find("doub") != std::string::npos)
        return "real";
    // The declared name stays in the result, as in "numeric:decimal". No result of mariadbClass
    // starts that way, so such a column shows up as a type difference instead of passing
    // unnoticed.
    return "numeric:" + t;
}

std::string mariadbClass(const std::string& dataType) {
    std::string t = lower(dataType);
    // The catalogue's data_type is the bare name without length or sign, so an ending is enough:
    // tinyint and bigint both end in "int", varchar in "char", longtext in "text".
    if (t.ends_with("int")) return "integer";
    if (t.ends_with("char") || t.ends_with("text") || t == "enum" || t == "set" || t == "json") return "text";
    if (t.ends_with("blob") || t.ends_with("binary")) return "blob";
    if (t == "float" || t == "double" || t == "decimal") return "real";
    if (t == "datetime" || t == "timestamp" || t == "date") return "time";
    // An unknown type keeps its name, so it equals no class of sqliteClass and is reported by
    // differences.
    return "other:" + t;
}

// A failed query is recorded as a test failure and the shape is returned as far as it was read.
// EXPECT is used because gtest's ASSERT macros can only stand in a function returning void.
Shape readSQLite(sql::Queryable& db) {
    Shape s;
    // The filter drops SQLite's internal tables such as sqlite_sequence. Virtual tables and their
    // shadow tables are of type 'table' here too, which is why kSQLiteOnly has to list those of
    // the trigram index.
    auto tables = db.select<std::string>(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    EXPECT_TRUE(tables) << tables.error().message;
    if (!tables) return s;
    for (auto& [table] : *tables) {
        auto cols = db.select<std::string, std::string, int64_t, int64_t>(
            "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?) ORDER BY cid", {table});
        EXPECT_TRUE(cols) << table << ": " << cols.error().message;
        // The table gets no entry at all, so differences will also call it missing on SQLite if
        // MariaDB has it.
        if (!cols) continue;
        std::vector<std::pair<int64_t, std::string>> pk;
        auto& columns = s.columns[table];
        for (auto& [name, type, notNull, pkPos] : *cols) {
            // A primary key never holds NULL on MySQL/MariaDB; SQLite only
            // enforces it for the rowid, and no store writes one.
            columns[name] = Column{sqliteClass(type), notNull != 0 || pkPos > 0};
            if (pkPos > 0) pk.emplace_back(pkPos, name);
        }
        if (!pk.empty()) {
            // Rows arrive in table order, which need not be key order. For columns a, b with
            // PRIMARY KEY (b, a) the pairs are (2, a) and (1, b), and sorting gives b, a.
            std::sort(pk.begin(), pk.end());
            Index primary{{}, true};
            for (auto& [pos, name] : pk) primary.columns.push_back(name);
            s.indexes[table].insert(primary);
        }
        // Indexes that SQLite makes for UNIQUE constraints are listed here as well. Whether an
        // index is partial is not read, so a partial index has the same shape as a full one.
        auto list = db.select<std::string, int64_t, std::string>(
            "SELECT name, \"unique\", origin FROM pragma_index_list(?)", {table});
        EXPECT_TRUE(list) << table << ": " << list.error().message;
        if (!list) continue;
        for (auto& [name, unique, origin] : *list) {
            if (origin == "pk") continue;  // taken from the columns above
            // Order by seqno keeps the columns in index order, which is part of what is compared.
            auto parts = db.select<std::string>("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {name});
            EXPECT_TRUE(parts) << name << ": " << parts.error().message;
            if (!parts) continue;
            Index idx{{}, unique != 0};
            for (auto& [col] : *parts) idx.columns.push_back(col);
            s.indexes[table].insert(idx);
        }
    }
    auto triggers =
        db.select<std::string, std::string>("SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger'");
    EXPECT_TRUE(triggers) << triggers.error().message;
    if (triggers)
        for (auto& [name, table] : *triggers) s.triggers.emplace(name, table);
    return s;
}

Shape readMariaDB(sql::Queryable& db) {
    Shape s;
    auto cols = db.select<std::string, std::string, std::string, std::string>(
        "SELECT table_name, column_name, is_nullable, data_type FROM information_schema.columns "
        "WHERE table_schema = DATABASE() ORDER BY table_name, ordinal_position");
    EXPECT_TRUE(cols) << cols.error().message;
    if (cols)
        for (auto& [table, name, nullable, type] : *cols)
            s.columns[table][name] = Column{mariadbClass(type), nullable == "NO"};

    // InnoDB makes an index of its own for a foreign key that no index leads
    // with, named after the key's first column; SQLite needs none.
    std::set<std::pair<std::string, std::string>> foreignKeyIndexes;
    // Position 1 picks only the leading column: a foreign key on (a, b) contributes a, the name
    // InnoDB would give the index.
    auto fks = db.select<std::string, std::string>(
        "SELECT table_name, column_name FROM information_schema.key_column_usage "
        "WHERE table_schema = DATABASE() AND referenced_table_name IS NOT NULL AND ordinal_position = 1");
    EXPECT_TRUE(fks) << fks.error().message;
    if (fks)
        for (auto& [table, column] : *fks) foreignKeyIndexes.emplace(table, column);

    // The view has one row for each column of an index, so a two-column index arrives as two rows.
    // Ordering by seq_in_index lets the loop append the columns as they come.
    auto stats = db.select<std::string, std::string, int64_t, std::string, std::string>(
        "SELECT table_name, index_name, non_unique, column_name, index_type FROM information_schema.statistics "
        "WHERE table_schema = DATABASE() ORDER BY table_name, index_name, seq_in_index");
    EXPECT_TRUE(stats) << stats.error().message;
    if (!stats) return s;
    // Index names are unique only within their table, and each primary key is called PRIMARY, so
    // the table has to be part of the key.
    std::map<std::pair<std::string, std::string>, Index> byName;
    std::set<std::pair<std::string, std::string>> fullText;
    for (auto& [table, name, nonUnique, column, type] : *stats) {
        auto& idx = byName[{table, name}];
        // The catalogue states the opposite of what Index holds: non_unique is 0 for a unique
        // index. The value repeats on each row of the index, so setting it again is harmless.
        idx.unique = nonUnique == 0;
        idx.columns.push_back(column);
        if (type == "FULLTEXT") fullText.emplace(table, name);
    }
    for (auto& [key, idx] : byName) {
        // The match is by index name, not by columns. An index on the same column under another
        // name stays in the shape, as the label_state_keys indexes listed in kMariaDBOnly must for
        // takeOut to find them.
        if (foreignKeyIndexes.contains(key)) continue;
        // The full-text indexes are listed by name below.
        if (fullText.contains(key)) {
            // The index name stands in for its columns, so describe gives
            // "(fulltext:idx_msg_ft_subject)", the form kMariaDBOnly uses. The prefix also keeps
            // it from equalling an ordinary index on the same columns.
            s.indexes[key.first].insert(Index{{"fulltext:" + key.second}, false});
            continue;
        }
        s.indexes[key.first].insert(idx);
    }

    auto triggers = db.select<std::string, std::string>(
        "SELECT trigger_name, event_object_table FROM information_schema.triggers "
        "WHERE trigger_schema = DATABASE()");
    EXPECT_TRUE(triggers) << triggers.error().message;
    if (triggers)
        for (auto& [name, table] : *triggers) s.triggers.emplace(name, table);
    return s;
}

// The objects only one engine has, each with its reason.
struct Only {
    // The kind decides which part of a Shape takeOut searches. For Table the field named what is
    // not used and stays empty.
    enum Kind { Table, Column, IndexOn, Trigger } kind;
    std::string table;
    std::string what;  // the column, the index's columns as describe() writes them, or the trigger
    // Shown only when the entry is no longer found, to tell the reader what the exception was for.
    const char* reason;
};

// A Table entry also covers the indexes on that table, but not triggers. The triggers that keep
// the trigram index sit on messages, so each has an entry of its own.
const std::vector<Only> kSQLiteOnly = {
    {Only::Table, "messages_text", "", "the trigram index of message texts (MySQL/MariaDB searches with LIKE)"},
    {Only::Table, "messages_text_config", "", "a shadow table of the trigram index"},
    {Only::Table, "messages_text_data", "", "a shadow table of the trigram index"},
    {Only::Table, "messages_text_docsize", "", "a shadow table of the trigram index"},
    {Only::Table, "messages_text_idx", "", "a shadow table of the trigram index"},
    {Only::Table, "message_text_owners", "", "the owner numbers of the trigram index's row ids"},
    {Only::Trigger, "messages", "messages_text_insert", "keeps the trigram index"},
    {Only::Trigger, "messages", "messages_text_delete", "keeps the trigram index"},
    {Only::Trigger, "messages", "messages_text_update", "keeps the trigram index"},
    {Only::Trigger, "messages", "label_state_keys_message_delete",
     "SQLite's label_state_keys has no foreign keys; its rows go with their message by this trigger"},
    {Only::IndexOn, "messages", "(email, from_address, subject, date)",
     "the look-up of messages without a Message-ID, partial (MySQL/MariaDB has none): without it SQLite's planner "
     "walks the owner's date index, where MariaDB's planner weighs the indexes by their row estimates"},
    {Only::IndexOn, "attachments", "unique (message_id, filename, content_id)",
     "MySQL/MariaDB keys these through the name_key hash (the texts exceed InnoDB's key length)"},
};

// Taking out a column does not touch the indexes that contain it, so name_key needs one entry for
// the column and another for the unique index.
const std::vector<Only> kMariaDBOnly = {
    {Only::Column, "attachments", "name_key", "a hash of file name and content id: InnoDB's key length limit"},
    {Only::IndexOn, "attachments", "unique (message_id, name_key)", "the unique key through name_key"},
    {Only::IndexOn, "messages", "(fulltext:idx_msg_ft_subject)", "full-text index (SQLite has the trigram index)"},
    {Only::IndexOn, "messages", "(fulltext:idx_msg_ft_from)", "full-text index (SQLite has the trigram index)"},
    {Only::IndexOn, "messages", "(fulltext:idx_msg_ft_body)", "full-text index (SQLite has the trigram index)"},
    {Only::IndexOn, "label_state_keys", "(message_id)",
     "InnoDB's foreign key to messages needs it; SQLite's table has no foreign keys"},
    {Only::IndexOn, "label_state_keys", "(label_id)",
     "InnoDB's foreign key to labels needs it; SQLite's table has no foreign keys"},
};

// Columns whose type class differs between the engines, for a reason.
struct TypeDifference {
    std::string table, column;
    // The classes expected on each engine, spelled as sqliteClass and mariadbClass return them.
    std::string sqlite, mariadb;
    const char* reason;
};

const std::vector<TypeDifference> kTypeDifferences = {
    // Event times are wall-clock values: TEXT on SQLite since the table's
    // first form, which the store reads and compares as the same UTC text
    // every time is bound as. Changing a declared type on SQLite means
    // rebuilding the table, whose deletion would cascade to attendees and
    // reminders.
    {"calendar_events", "start_at", "text", "time", "SQLite keeps event times as TEXT"},
    {"calendar_events", "end_at", "text", "time", "SQLite keeps event times as TEXT"},
};

// Each listed type difference must still be one; the two columns are then
// given one class, so that the rest of their shape is still compared.
std::vector<std::string> excuseTypes(Shape& lite, Shape& maria) {
    std::vector<std::string> stale;
    for (const auto& d : kTypeDifferences) {
        // A column that does not exist is created here with an empty type. That matches no listed
        // class, so the entry is reported as stale.
        auto& l = lite.columns[d.table][d.column];
        auto& m = maria.columns[d.table][d.column];
        if (l.type != d.sqlite || m.type != d.mariadb) {
            stale.push_back(d.table + "." + d.column + " is " + l.type + " and " + m.type + " (listed: " + d.reason +
                            ")");
            continue;
        }
        l.type = m.type;
    }
    return stale;
}

// Engine-only objects are taken out of a shape; each listed one must be there,
// so that the list cannot outlive what it excuses.
std::vector<std::string> takeOut(Shape& s, const std::vector<Only>& only) {
    std::vector<std::string> stale;
    for (const auto& o : only) {
        bool found = false;
        switch (o.kind) {
            case Only::Table:
                // Whether the table was there is judged by its columns alone, because a table may
                // have no index.
                found = s.columns.erase(o.table) > 0;
                s.indexes.erase(o.table);
                break;
            case Only::Column: found = s.columns[o.table].erase(o.what) > 0; break;
            case Only::IndexOn:
                // Comparing the described text means an entry must give the columns in index order
                // and with "unique" where it applies.
                found = std::erase_if(s.indexes[o.table], [&](const Index& i) { return describe(i) == o.what; }) > 0;
                break;
            // The set holds (name, table) while Only holds table first, hence the swapped order.
            case Only::Trigger: found = s.triggers.erase({o.what, o.table}) > 0; break;
        }
        if (!found) stale.push_back(o.table + " " + o.what + " (listed: " + o.reason + ")");
    }
    return stale;
}

// Returns one line for each difference and an empty list for equal shapes. Engine-only objects and
// listed type differences have to be removed beforehand by takeOut and excuseTypes, or they are
// reported here.
std::vector<std::string> differences(const Shape& lite, const Shape& maria) {
    std::vector<std::string> out;
    // The union of both sides is walked, so a table that exists on just one engine is seen
    // whichever engine that is.
    std::set<std::string> tables;
    for (auto& [t, _] : lite.columns) tables.insert(t);
    for (auto& [t, _] : maria.columns) tables.insert(t);
    for (const auto& t : tables) {
        auto l = lite.columns.find(t), m = maria.columns.find(t);
        if (l == lite.columns.end() || m == maria.columns.end()) {
            out.push_back("table " + t + " only on " + (l == lite.columns.end() ? "MariaDB" : "SQLite"));
            // The columns of a missing table are not listed one by one. Its indexes still are, by
            // the loop further down.
            continue;
        }
        std::set<std::string> names;
        for (auto& [c, _] : l->second) names.insert(c);
        for (auto& [c, _] : m->second) names.insert(c);
        for (const auto& c : names) {
            auto lc = l->second.find(c), mc = m->second.find(c);
            if (lc == l->second.end() || mc == m->second.end()) {
                out.push_back(t + "." + c + " only on " + (lc == l->second.end() ? "MariaDB" : "SQLite"));
                continue;
            }
            // Type and null-ability are checked apart, so one column can give two lines.
            if (lc->second.type != mc->second.type)
                out.push_back(t + "." + c + ": " + lc->second.type + " on SQLite, " + mc->second.type + " on MariaDB");
            if (lc->second.notNull != mc->second.notNull)
                out.push_back(t + "." + c + ": " + (lc->second.notNull ? "NOT NULL" : "nullable") + " on SQLite, " +
                              (mc->second.notNull ? "NOT NULL" : "nullable") + " on MariaDB");
        }
    }
    // The shapes are const, so operator[] is not available. A table without indexes gives an empty
    // set, and the other side's indexes are then all reported.
    auto indexesOf = [](const Shape& s, const std::string& t) {
        auto it = s.indexes.find(t);
        return it == s.indexes.end() ? std::set<Index>{} : it->second;
    };
    for (const auto& t : tables) {
        // An index that differs is reported from both sides: (name) against unique (name) gives
        // one line "only on SQLite" and one "only on MariaDB".
        auto li = indexesOf(lite, t), mi = indexesOf(maria, t);
        for (const auto& i : li)
            if (!mi.contains(i)) out.push_back("index " + t + " " + describe(i) + " only on SQLite");
        for (const auto& i : mi)
            if (!li.contains(i)) out.push_back("index " + t + " " + describe(i) + " only on MariaDB");
    }
    // Name and table are compared as a pair, so a trigger of the same name on another table counts
    // as two differences.
    for (const auto& tr : lite.triggers)
        if (!maria.triggers.contains(tr)) out.push_back("trigger " + tr.first + " on " + tr.second + " only on SQLite");
    for (const auto& tr : maria.triggers)
        if (!lite.triggers.contains(tr)) out.push_back("trigger " + tr.first + " on " + tr.second + " only on MariaDB");
    return out;
}

// The schema as start-up leaves it: connect applies the texts, then the
// one-time migrations run.
Shape startedShape(const char* engine, const test::TempDir& dir) {
    config::Config cfg;
    test::connectFresh(test::EngineParam{engine}, cfg, dir);
    auto pool = db::poolIfConnected();
    EXPECT_TRUE(pool);
    // The empty shape then fails the table count check in the test, which ends it there.
    if (!pool) return {};
    // The migrations must run before the catalogue is read, since the shape to compare is the one
    // a started program works with, not that of the texts alone.
    db::runOneTimeMigration(*pool, db::kBackfillIsCurrent, [](sql::Queryable& q) { return db::backfillIsCurrent(q); });
    db::runOneTimeMigration(*pool, db::kBackfillMailboxCounters,
                            [](sql::Queryable& q) { return db::backfillMailboxCounters(q); });
    db::runOneTimeMigration(*pool, db::kCalendarTimesAndInviteMarkers,
                            [](sql::Queryable& q) { return db::migrateCalendarTimesAndInviteMarkers(q); });
    db::runOneTimeMigration(*pool, db::kBuildMessageTextIndex,
                            [](sql::Queryable& q) { return db::rebuildMessageTextIndex(q); });
    db::runOneTimeMigration(*pool, db::kBuildLabelStateKeys,
                            [](sql::Queryable& q) { return db::rebuildLabelStateKeys(q); });
    // The engine is a C string, and comparing it directly with == would compare addresses, hence
    // the std::string.
    return std::string(engine) == "sqlite" ? readSQLite(*pool) : readMariaDB(*pool);
}

// No lines give an empty string, which the test expects. Otherwise each line starts on a new row,
// so one failure shows the whole list.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n  " + l;
    return out;
}

TEST(SchemaParity, BothEnginesBuildTheSameTablesIndexesAndTriggers) {
    test::TempDir dir;
    // Each shape is read completely into plain containers before the next engine is connected, so
    // the comparison needs neither connection.
    Shape lite = startedShape("sqlite", dir);
    Shape maria = startedShape("mariadb", dir);
    // A catalogue read that came back empty would compare equal.
    ASSERT_GE(lite.columns.size(), 40u);
    ASSERT_GE(maria.columns.size(), 40u);
    ASSERT_TRUE(maria.columns.contains("schema_migrations")) << "the one-time migrations ran";

    // takeOut and excuseTypes change the shapes in place and so must come before differences.
    // These are EXPECT checks, so a stale entry does not hide the real differences after it.
    EXPECT_EQ(joined(takeOut(lite, kSQLiteOnly)), "") << "listed as SQLite-only but not there";
    EXPECT_EQ(joined(takeOut(maria, kMariaDBOnly)), "") << "listed as MariaDB-only but not there";
    EXPECT_EQ(joined(excuseTypes(lite, maria)), "") << "listed as a type difference but not one";
    EXPECT_EQ(joined(differences(lite, maria)), "");
}

// Checks differences itself on small hand-made shapes, without a database. If it missed a kind of
// difference, the parity test above would pass for the wrong reason.
TEST(SchemaParity, ADifferenceOfEachKindIsReported) {
    Shape base;
    base.columns["t"] = {{"id", {"integer", true}}, {"name", {"text", false}}};
    base.indexes["t"] = {Index{{"id"}, true}, Index{{"name"}, false}};
    base.triggers = {{"t_insert", "t"}};

    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(Shape&);
        // One line that must be among those found. Others may come with it, as when a missing
        // table also changes what else is reported.
        const char* want;
    } cases[] = {
        {"type", [](Shape& s) { s.columns["t"]["name"].type = "time"; }, "t.name: text on SQLite, time on MariaDB"},
        {"null-ability", [](Shape& s) { s.columns["t"]["name"].notNull = true; },
         "t.name: nullable on SQLite, NOT NULL on MariaDB"},
        {"missing column", [](Shape& s) { s.columns["t"].erase("name"); }, "t.name only on SQLite"},
        {"missing table", [](Shape& s) { s.columns.erase("t"); }, "table t only on SQLite"},
        {"uniqueness",
         [](Shape& s) {
             // The base has (name) and this has unique (name), so two lines result. The case looks
             // for the one naming the base's index.
             s.indexes["t"] = {Index{{"id"}, true}, Index{{"name"}, true}};
         },
         "index t (name) only on SQLite"},
        {"column order",
         [](Shape& s) {
             // The base's (name) index stays and (name, id) is added beside it, so the only line
             // is the one for the new index, with its columns in index order.
             s.indexes["t"].insert(Index{{"name", "id"}, false});
         },
         "index t (name, id) only on MariaDB"},
        {"trigger table",
         [](Shape& s) {
             // The pair (t_insert, t) is no longer found although the trigger's name is unchanged.
             s.triggers = {{"t_insert", "u"}};
         },
         "trigger t_insert on t only on SQLite"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so changes do not add up. The base is passed as the
        // SQLite side and the copy as the MariaDB side, which fixes the engine names in the wanted
        // lines.
        Shape changed = base;
        c.change(changed);
        auto found = differences(base, changed);
        EXPECT_NE(std::find(found.begin(), found.end(), c.want), found.end()) << c.name << ":" << joined(found);
    }
    // The opposite check: equal shapes must give no line at all, or the parity test could never
    // pass.
    EXPECT_TRUE(differences(base, base).empty());
}

}  // namespace

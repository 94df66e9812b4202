/*
 * Brings a database up to the built-in schema by running the schema text statement by statement,
 * and derives a version string from that same text. splitSQLStatements cuts the text,
 * applySchemaText runs the pieces, and benignSchemaFailure decides whether a failed one is logged
 * and passed over or ends the run. That tolerance is what lets the text be applied again to a
 * database that already has its tables. For SQLite, ensureSQLiteColumns also adds columns that an
 * existing table lacks.
 */
#include "db/schema.h"

#include "db/schema_text.h"
#include "platform/crypto.h"
#include "platform/log.h"

#include <fmt/format.h>

namespace quillmar::db {
namespace {

// Answers a view into the given text, so it is valid only as long as that text is; finish copies
// it before clearing its buffer.
std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

struct ColumnAdd {
    const char* table;
    const char* column;
    const char* statement;
};

// The statements are also hashed by schemaVersion, so adding, changing or reordering an entry
// gives a new SQLite version. A NOT NULL column needs a default here, since SQLite refuses to add
// one without it.
constexpr ColumnAdd kSQLiteColumnAdds[] = {
    {"user_settings", "sort_order", "ALTER TABLE user_settings ADD COLUMN sort_order TEXT NOT NULL DEFAULT 'desc'"},
    {"user_settings", "notifications_enabled",
     "ALTER TABLE user_settings ADD COLUMN notifications_enabled INTEGER DEFAULT NULL"},
    {"scheduled_emails", "claimed_by", "ALTER TABLE scheduled_emails ADD COLUMN claimed_by TEXT NULL"},
    {"scheduled_emails", "claim_until", "ALTER TABLE scheduled_emails ADD COLUMN claim_until DATETIME NULL"},
    {"calendar_events", "invite_marker", "ALTER TABLE calendar_events ADD COLUMN invite_marker TEXT NULL"},
    {"imap_outbox", "claimed_by", "ALTER TABLE imap_outbox ADD COLUMN claimed_by TEXT NULL"},
    {"imap_outbox", "lease_until", "ALTER TABLE imap_outbox ADD COLUMN lease_until DATETIME NULL"},
    {"imap_outbox", "mailbox_uids", "ALTER TABLE imap_outbox ADD COLUMN mailbox_uids TEXT NULL"},
    {"message_inline_images", "filename", "ALTER TABLE message_inline_images ADD COLUMN filename TEXT NULL"},
    {"message_inline_images", "content_type", "ALTER TABLE message_inline_images ADD COLUMN content_type TEXT NULL"},
    {"users", "session_epoch", "ALTER TABLE users ADD COLUMN session_epoch INTEGER NOT NULL DEFAULT 0"},
    {"backups", "claimed_by", "ALTER TABLE backups ADD COLUMN claimed_by TEXT NULL"},
    {"backups", "lease_until", "ALTER TABLE backups ADD COLUMN lease_until DATETIME NULL"},
};

// What a failure is reported with: the statement's place and its first line.
std::string statementContext(std::string_view what, size_t n, size_t total, std::string_view stmt) {
    // A statement of one line has no newline; find then answers npos and substr takes the whole
    // text.
    std::string_view head = stmt.substr(0, stmt.find('\n'));
    if (head.size() > 100) head = head.substr(0, 100);
    return fmt::format("{} statement {} of {} ({}): ", what, n, total, head);
}

}  // namespace

// Works by lines: a statement ends where a line ends in a semicolon outside quotes. Two statements
// on one line therefore stay together, and a trigger body is cut if one of its lines ends in a
// semicolon.
std::vector<std::string> splitSQLStatements(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    bool inQuote = false;
    auto finish = [&] {
        std::string_view t = trim(current);
        if (!t.empty()) out.emplace_back(t);
        current.clear();
    };
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        std::string_view trimmed = trim(line);
        // A whole-line comment is dropped before quotes are counted, so an apostrophe in it does
        // no harm. A comment after code on the same line is kept and counted, so one with an
        // apostrophe needs its own line.
        if (!trimmed.starts_with("--")) {
            for (size_t i = 0; i < line.size(); ++i) {
                // A doubled quote flips the state twice and leaves it as it was: in 'it''s' the
                // text is still open after the pair. A quote after a backslash is not counted.
                if (line[i] == '\'' && (i == 0 || line[i - 1] != '\\')) inQuote = !inQuote;
            }
            current.append(line);
            current.push_back('\n');
            if (trimmed.ends_with(';') && !inQuote) finish();
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // Keeps a last statement that has no closing semicolon; if only blanks remain, nothing is
    // added.
    finish();
    return out;
}

// Answers the reason to log when the failure can be passed over, and nullopt when it has to stop
// the caller. The trigger test relies on the statement starting with its keyword, which the
// trimming in splitSQLStatements provides.
std::optional<std::string_view> benignSchemaFailure(std::string_view statement, const Error& e) {
    // MySQL/MariaDB, by error number; servers without IF NOT EXISTS on a
    // statement answer these for what is already there.
    switch (e.code) {
        case 1050: return "the table exists";
        case 1060: return "the column exists";
        case 1061: return "the index exists";
        case 1091: return "the index is gone already";
        case 1359: return "the trigger exists";
        default: break;
    }
    // label_state_keys works without its triggers: start-up finds them
    // missing and label searches read the links and flags instead.
    if (statement.starts_with("CREATE TRIGGER") && (e.code == 1142 || e.code == 1227 || e.code == 1419))
        return "no privilege for triggers; label searches read the links and flags";
    // SQLite answers these with its generic error and says which in the message.
    constexpr int kSQLiteError = 1;
    if (e.code != kSQLiteError) return std::nullopt;
    if (e.message.find("duplicate column name") != std::string::npos) return "the column exists";
    if (e.message.find("already exists") != std::string::npos) return "it exists";
    return std::nullopt;
}

// Stops at the first failure that is not benign. Earlier statements are not undone here; a later
// run meets them again and passes over what already exists.
Result<void> applySchemaText(sql::Queryable& db, std::string_view text, std::string_view what) {
    const auto statements = splitSQLStatements(text);
    for (size_t i = 0; i < statements.size(); ++i) {
        const auto& stmt = statements[i];
        auto r = db.exec(stmt);
        if (r) continue;
        std::string context = statementContext(what, i + 1, statements.size(), stmt);
        auto why = benignSchemaFailure(stmt, r.error());
        if (!why) return failWith(context, r.error());
        log::line("[db] {}{} (harmless: {})", context, r.error().message, *why);
    }
    return {};
}

Result<void> ensureSQLiteSchema(sql::Queryable& db) {
    QM_TRY(applySchemaText(db, schemaSQLiteSQL, "sqlite schema"));
    log::line("[db] SQLite schema applied");
    return {};
}

Result<void> ensureSQLiteColumns(sql::Queryable& db) {
    for (const auto& add : kSQLiteColumnAdds) {
        auto count =
            db.scalar<int64_t>("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {add.table, add.column});
        if (!count) return failWith(fmt::format("sqlite column check {}.{}: ", add.table, add.column), count.error());
        if (count->value_or(0) > 0) continue;
        // The column can appear between the check and this statement when another process starts
        // on the same file, so a duplicate column is logged and not treated as an error.
        if (auto r = db.exec(add.statement); !r) {
            auto why = benignSchemaFailure(add.statement, r.error());
            if (!why) return failWith(fmt::format("sqlite column add {}.{}: ", add.table, add.column), r.error());
            log::line("[db] sqlite column add {}.{}: {} (harmless: {})", add.table, add.column, r.error().message,
                      *why);
        } else {
            log::line("[db] sqlite column added: {}.{}", add.table, add.column);
        }
    }
    return {};
}

Result<void> ensureSchemaOn(sql::Queryable& db) {
    QM_TRY(applySchemaText(db, schemaSQL, "schema"));
    log::line("[db] Schema migration complete");
    return {};
}

Result<void> applySchema(sql::Queryable& db) {
    constexpr const char* kHint = "schema could not be applied (check the user's CREATE privilege): ";
    if (auto r = ensureSchemaOn(db); !r)
        return failWith(r.error().code == 1142 ? kHint : "schema could not be applied: ", r.error());
    // Passed-over failures do not prove that the tables can be used, so one is read as a final
    // check. An empty table passes, since only an error counts.
    if (auto r = db.exec("SELECT 1 FROM users LIMIT 1"); !r) return failWith(kHint, r.error());
    return {};
}

// Hashes the text itself, so even a changed comment or space gives a new version. The column
// additions are included for SQLite because they can change while the schema text stays the same.
// The result is the first 32 of the 64 hex digits.
std::string schemaVersion(sql::Dialect dialect) {
    std::string applied;
    if (dialect == sql::Dialect::SQLite) {
        applied = schemaSQLiteSQL;
        for (const auto& add : kSQLiteColumnAdds) {
            applied += '\n';
            applied += add.statement;
        }
    } else {
        applied = schemaSQL;
    }
    return crypto::sha256Hex(applied).substr(0, 32);
}

}  // namespace quillmar::db

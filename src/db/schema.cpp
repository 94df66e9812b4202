#include "db/schema.h"

#include "db/schema_text.h"
#include "platform/log.h"

namespace quillmar::db {
namespace {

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
};

}  // namespace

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
        if (!trimmed.starts_with("--")) {
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\'' && (i == 0 || line[i - 1] != '\\')) inQuote = !inQuote;
            }
            current.append(line);
            current.push_back('\n');
            if (trimmed.ends_with(';') && !inQuote) finish();
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    finish();
    return out;
}

void ensureSQLiteSchema(sql::Queryable& db) {
    for (const auto& stmt : splitSQLStatements(schemaSQLiteSQL)) {
        if (auto r = db.exec(stmt); !r) log::line("[db] sqlite schema statement (non-fatal): {}", r.error().message);
    }
    log::line("[db] SQLite schema applied");
}

void ensureSQLiteColumns(sql::Queryable& db) {
    for (const auto& add : kSQLiteColumnAdds) {
        auto count = db.scalar<int64_t>("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?",
                                        {add.table, add.column});
        if (!count) {
            log::line("[db] sqlite column check {}.{}: {}", add.table, add.column, count.error().message);
            continue;
        }
        if (count->value_or(0) > 0) continue;
        if (auto r = db.exec(add.statement); !r)
            log::line("[db] sqlite column add {}.{} (non-fatal): {}", add.table, add.column, r.error().message);
        else
            log::line("[db] sqlite column added: {}.{}", add.table, add.column);
    }
}

void ensureSchemaOn(sql::Queryable& db) {
    for (const auto& stmt : splitSQLStatements(schemaSQL)) {
        if (stmt.starts_with("--")) continue;
        if (auto r = db.exec(stmt); !r) log::line("[db] schema statement (non-fatal): {}", r.error().message);
    }
    log::line("[db] Schema migration complete");
}

Result<void> applySchema(sql::Queryable& db) {
    ensureSchemaOn(db);
    if (auto r = db.exec("SELECT 1 FROM users LIMIT 1"); !r)
        return failWith("schema could not be applied (check the user's CREATE privilege): ", r.error());
    return {};
}

}  // namespace quillmar::db

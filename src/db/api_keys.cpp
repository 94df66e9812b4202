/*
 * Creates, looks up, lists and revokes API keys in the api_keys table. createAPIKey makes sure the
 * table exists, generates a key and stores its digest; resolveAPIKey hashes the presented text and
 * searches by that digest, so both must hash the whole key, "qml_" included. Resolving and listing
 * share one column list and one row scanner. Revoking sets a flag and keeps the row, and both
 * lookups filter on that flag.
 */
#include "db/api_keys.h"

#include "db/schema_text.h"
#include "platform/crypto.h"

#include <chrono>

namespace quillmar::db {
namespace {

// scanKey reads by position, so this order must match its scan arguments. key_hash is left out,
// which keeps the digest out of the returned records.
constexpr const char* kColumns = "id, email, name, key_prefix, created_at, last_used_at, is_revoked";

Result<models::APIKey> scanKey(const sql::Rows& rows) {
    models::APIKey k;
    if (auto r = rows.scan(k.id, k.email, k.name, k.keyPrefix, k.createdAt, k.lastUsedAt, k.isRevoked); !r)
        return std::unexpected(r.error());
    return k;
}

// The statements of the schema text that make api_keys and its indexes.
std::vector<std::string_view> apiKeyStatements(std::string_view schema) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < schema.size()) {
        // Splitting at each semicolon requires that the schema text has none inside a literal or a
        // comment, since one there would cut a statement in two.
        size_t end = schema.find(';', start);
        if (end == std::string_view::npos) end = schema.size();
        std::string_view stmt = schema.substr(start, end - start);
        size_t create = stmt.find("CREATE ");
        if (create != std::string_view::npos) {
            std::string_view body = stmt.substr(create);
            // The leading space and the parenthesis tie the match to the table name: "ON
            // api_keys(email)" matches, while "old_api_keys (" does not.
            if (body.find(" api_keys (") != std::string_view::npos || body.find(" api_keys(") != std::string_view::npos)
                out.push_back(body);
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

Result<void> ensureAPIKeysTable(sql::Queryable& db) {
    // This runs on each create and list, so the statements have to tolerate a table that already
    // exists.
    for (std::string_view stmt : apiKeyStatements(db.isSQLite() ? schemaSQLiteSQL : schemaSQL))
        if (auto r = db.exec(stmt); !r) return std::unexpected(r.error());
    return {};
}

Result<GeneratedKey> generateAPIKey() {
    auto random = crypto::randomHex(32);
    if (!random) return std::unexpected(random.error());
    GeneratedKey g;
    g.key = "qml_" + *random;
    g.digest = crypto::sha256Hex(g.key);
    // Four of the 12 characters are "qml_", so the stored prefix reveals eight hexadecimal digits
    // of the random part.
    g.prefix = g.key.substr(0, 12);
    return g;
}

Result<CreatedAPIKey> createAPIKey(sql::Queryable& db, const std::string& owner, const std::string& name) {
    if (auto r = ensureAPIKeysTable(db); !r) return std::unexpected(r.error());
    auto key = generateAPIKey();
    if (!key) return std::unexpected(key.error());
    auto r = db.exec("INSERT INTO api_keys (email, name, key_hash, key_prefix) VALUES (?, ?, ?, ?)",
                     {owner, name, key->digest, key->prefix});
    if (!r) return std::unexpected(r.error());
    CreatedAPIKey out;
    out.record.id = r->lastInsertId;
    out.record.email = owner;
    out.record.name = name;
    out.record.keyPrefix = key->prefix;
    // The insert leaves created_at to the database; this value comes from the local clock, cut to
    // whole seconds, and can differ slightly from the stored one.
    out.record.createdAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    out.plainKey = std::move(key->key);
    return out;
}

Result<std::optional<models::APIKey>> resolveAPIKey(sql::Queryable& db, const std::string& presented) {
    const std::string digest = crypto::sha256Hex(presented);
    auto rows = db.collect<models::APIKey>(
        std::string("SELECT ") + kColumns + " FROM api_keys WHERE key_hash = ? AND is_revoked = 0 LIMIT 1", {digest},
        scanKey);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    // A failed last-use stamp must not refuse a valid key.
    (void)db.exec("UPDATE api_keys SET last_used_at = NOW() WHERE id = ?", {rows->front().id});
    return std::move(rows->front());
}

Result<std::vector<models::APIKey>> listAPIKeys(sql::Queryable& db, const std::string& owner) {
    if (auto r = ensureAPIKeysTable(db); !r) return std::unexpected(r.error());
    return db.collect<models::APIKey>(std::string("SELECT ") + kColumns +
                                          " FROM api_keys WHERE email = ? AND is_revoked = 0 "
                                          "ORDER BY created_at DESC, id DESC",
                                      {owner}, scanKey);
}

Result<void> revokeAPIKey(sql::Queryable& db, const std::string& owner, int64_t id) {
    // The email condition confines the change to the owner's keys. Revoking a key twice sets the
    // same flag again and succeeds.
    auto r = db.exec("UPDATE api_keys SET is_revoked = 1 WHERE id = ? AND email = ?", {id, owner});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace quillmar::db

/*
 * Reads, writes and seals the database override file, and reports which layer names a database.
 * Loading leaves the password as the file holds it; the caller passes it to openPassword with the
 * key. Saving likewise writes the record as given, so sealPassword has to run before
 * saveDBOverride. The path and files are looked up again on each call, so answers follow changes
 * on disk.
 */
#include "config/db_override.h"

#include "config/json_fields.h"
#include "config/setup_file.h"
#include "platform/fileutil.h"
#include "platform/json.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

namespace quillmar::config {
namespace {

namespace jf = jsonfields;

Result<DBConfig> decode(std::string_view text, const std::string& path) {
    auto doc = jf::parse(text);
    if (!doc) return failWith("parse " + path + ": ", doc.error());
    DBConfig c;
    auto r = jf::forEachKnown(*doc, "", {"host", "port", "name", "user", "pass"},
                              [&](std::string_view name, const jf::Json& v) -> Result<void> {
                                  if (name == "port") return jf::read(v, name, c.port);
                                  // The last branch stands for "pass", so a further key in the
                                  // list above needs its own case here or it would overwrite the
                                  // password.
                                  std::string* target = name == "host"   ? &c.host
                                                        : name == "name" ? &c.name
                                                        : name == "user" ? &c.user
                                                                         : &c.pass;
                                  return jf::read(v, name, *target);
                              });
    if (!r) return failWith("parse " + path + ": ", r.error());
    return c;
}

// "nonce:tag:ciphertext", each part hex.
bool looksSealed(std::string_view s) {
    int colons = 0;
    for (char ch : s) {
        if (ch == ':') ++colons;
        else if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    }
    // "ab:cd:ef" counts as sealed; "abc" has no colons and "my:pass:word" has letters beyond f, so
    // both are taken as plain text.
    return colons == 2;
}

}  // namespace

Result<DBConfig> sealPassword(DBConfig c, const Key& key) {
    // An empty password stays empty rather than becoming a sealed empty text, so to_json still
    // leaves "pass" out.
    if (c.pass.empty()) return c;
    QM_TRY_ASSIGN(c.pass, encryptPassword(key, c.pass));
    return c;
}

Result<std::string> openPassword(const Key& key, const std::string& stored) {
    if (!looksSealed(stored)) return stored;
    return decryptPassword(key, stored);
}

void to_json(nlohmann::json& j, const DBConfig& c) {
    j = nlohmann::json{{"host", c.host}, {"port", c.port}, {"name", c.name}, {"user", c.user}};
    if (!c.pass.empty()) j["pass"] = c.pass;
}

std::string dbConfigPath() {
    const char* p = std::getenv("DBCONFIG_PATH");
    return p && *p ? p : "dbconfig.json";
}

Result<std::optional<DBConfig>> loadDBOverride() {
    const std::string path = dbConfigPath();
    auto text = readFile(path);
    if (!text) {
        // Only a missing file means no override. Other read errors, such as denied permission, go
        // to the caller, so a file that exists is not silently ignored.
        if (text.error().is(ErrorKind::NotFound)) return std::nullopt;
        return std::unexpected(text.error());
    }
    QM_TRY_ASSIGN(auto c, decode(*text, path));
    if (c.host.empty() || c.name.empty() || c.user.empty()) return fail(path + ": host, name and user are required");
    // decode leaves the port at its initial 0 when the file has none.
    if (c.port == 0) c.port = 3306;
    return std::optional<DBConfig>(std::move(c));
}

Result<void> saveDBOverride(const DBConfig& c) {
    // Holds the database password: never readable by others, not even briefly.
    return writeFileAtomic(dbConfigPath(), json::indented(nlohmann::json(c)), 0600);
}

bool hasDBOverride() {
    struct stat st;
    // Tests existence only: a file with broken JSON gives true here while loadDBOverride returns
    // an error.
    return ::stat(dbConfigPath().c_str(), &st) == 0;
}

bool dbConfigured() {
    if (std::getenv("DB_HOST") || std::getenv("DB_NAME")) return true;
    // A faulty file counts as naming no database, so the search moves on to setup.json.
    if (auto o = loadDBOverride(); o && *o) return true;
    auto s = loadSetupFile();
    return s && *s && (*s)->db.has_value();
}

std::string dbSettingSource() {
    // Checks run from the top layer down, the reverse of the order in which Load applies them, so
    // the first hit is the layer that won. A file that fails to load is passed over, just as Load
    // skips it.
    if (auto o = loadDBOverride(); o && *o) return dbConfigPath();
    if (auto s = loadSetupFile(); s && *s && (*s)->db) return "the \"db\" section of " + setupPath();
    for (const char* name : {"DB_HOST", "DB_PORT", "DB_USER", "DB_NAME"})
        if (std::getenv(name)) return "the environment (DB_HOST, DB_PORT, DB_USER, DB_NAME)";
    return "the built-in defaults (no DB_HOST, setup.json or dbconfig.json)";
}

}  // namespace quillmar::config

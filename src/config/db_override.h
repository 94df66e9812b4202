// dbconfig.json: the MySQL/MariaDB target chosen by a database switch, read
// at start over every other layer.
#pragma once

#include "config/cipher.h"
#include "platform/result.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::config {

struct DBConfig {
    std::string host;
    int64_t port = 0;
    std::string name;
    std::string user;
    std::string pass;
};

// The file's form: "host", "port", "name", "user", and "pass" only when set.
void to_json(nlohmann::json& j, const DBConfig& c);

// DBCONFIG_PATH when set and non-empty, else "dbconfig.json"; read on every call.
std::string dbConfigPath();

// None when the file does not exist. Host, name and user are required; a
// missing port is 3306.
Result<std::optional<DBConfig>> loadDBOverride();

// Replaces the file atomically with mode 0600.
Result<void> saveDBOverride(const DBConfig& c);

// The record with its password sealed by the stored-password cipher: the
// form the database switch writes, so the file never holds it in the clear.
Result<DBConfig> sealPassword(DBConfig c, const Key& key);

// The password as the file holds it: a sealed one is opened; any other text
// (a file an administrator wrote by hand) is taken as written.
Result<std::string> openPassword(const Key& key, const std::string& stored);

// Whether anything exists at the file's path.
bool hasDBOverride();

// Whether some layer names a database: DB_HOST or DB_NAME in the environment
// (even empty), a valid dbconfig.json, or a valid setup.json with a "db" section.
bool dbConfigured();

// Which layer chose the MySQL/MariaDB target, for the message of a server
// that cannot be reached: the top layer that names one, as Load applies them.
std::string dbSettingSource();

}  // namespace quillmar::config

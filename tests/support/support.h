// Shared test fixtures: temporary folders, the log tap, and the test services
// started by the CTest fixtures (scripts/services).
#pragma once

#include "platform/sql/mariadb_driver.h"
#include "platform/sql/pool.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::test {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// Collects log lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& fragment) const;
    size_t count(const std::string& fragment) const;
    void clear();

private:
    struct State;
    State* state_;
};

// Sets or unsets environment variables for a scope and restores them after.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    std::map<std::string, std::optional<std::string>> saved_;
    void remember(const std::string& name);
};

// The NAME=value lines a service script left in the test state folder (a
// value in double quotes loses them), or none when the fixture did not run.
std::optional<std::map<std::string, std::string>> readStateFile(const std::string& name);

// The test MariaDB server's facts, or none when the fixture did not run.
struct MariaDbEnv {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    std::string dbA;
    std::string dbB;
};
// `service` names the server: "mariadb", or "mariadb_second" for the second
// one (another data folder, port and time zone).
std::optional<MariaDbEnv> mariadbEnv(const std::string& service = "mariadb");

// Drops and recreates a database named after the prefix and this process on
// the test server and returns its target.
sql::mariadb::Target freshMariaDb(const std::string& prefix, const std::string& service = "mariadb");

}  // namespace quillmar::test

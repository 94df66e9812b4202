/*
 * Shared helpers for the tests: temporary directories, whole-file reads and writes, captured log
 * lines, environment changes and a fresh MariaDB database. TempDir, LogCapture and ScopedEnv undo
 * their effect in the destructor, so their lifetime sets how long it lasts. Facts about running
 * servers come from KEY=value files in the QM_TEST_STATE directory; a missing file is reported as
 * an empty optional, which freshMariaDb turns into an exception.
 */
#include "support.h"

#include "platform/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace quillmar::test {

TempDir::TempDir() {
    std::string pattern = "/tmp/qm-test.XXXXXX";
    // mkdtemp replaces the X characters in the buffer it is given and returns a pointer to that
    // buffer, so pattern must be writable.
    char* made = mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Its address is the context handed to the log tap. The mutex lets other threads log while the
// test reads the lines.
struct LogCapture::State {
    mutable std::mutex mu;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(new State) {
    log::setTap(
        [](std::string_view msg, void* ctx) {
            auto* s = static_cast<State*>(ctx);
            std::lock_guard lock(s->mu);
            s->lines.emplace_back(msg);
        },
        state_);
}

LogCapture::~LogCapture() {
    // The tap goes before the state is deleted, or a later log message would write to freed
    // memory. No earlier tap is put back, so captures should not overlap.
    log::setTap(nullptr, nullptr);
    delete state_;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
}

bool LogCapture::contains(const std::string& fragment) const { return count(fragment) > 0; }

// Counts lines, not occurrences: a line that holds the fragment twice adds one.
size_t LogCapture::count(const std::string& fragment) const {
    std::lock_guard lock(state_->mu);
    size_t n = 0;
    for (const auto& l : state_->lines)
        if (l.find(fragment) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mu);
    state_->lines.clear();
}

void ScopedEnv::remember(const std::string& name) {
    // Only the first change of a name saves its value. After set("A", "1") and set("A", "2") the
    // destructor restores what A held before both; an empty optional means it was not set and is
    // removed again.
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

std::optional<std::map<std::string, std::string>> readStateFile(const std::string& name) {
    std::ifstream in(std::string(QM_TEST_STATE) + "/" + name);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> kv;
    for (std::string line; std::getline(in, line);) {
        // Splits at the first equals sign and drops one pair of enclosing quotes: KEY="a=b" gives
        // a=b. Lines without the sign are skipped, and a repeated key keeps its last value.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        kv[line.substr(0, eq)] = std::move(value);
    }
    return kv;
}

std::optional<MariaDbEnv> mariadbEnv(const std::string& service) {
    auto state = readStateFile(service + ".env");
    if (!state) return std::nullopt;
    auto& kv = *state;
    MariaDbEnv env;
    env.host = kv["MARIADB_HOST"];
    env.port = std::atoi(kv["MARIADB_PORT"].c_str());
    env.user = kv["MARIADB_USER"];
    env.password = kv["MARIADB_PASS"];
    env.dbA = kv["MARIADB_DB_A"];
    env.dbB = kv["MARIADB_DB_B"];
    if (env.port == 0) return std::nullopt;
    return env;
}

sql::mariadb::Target freshMariaDb(const std::string& prefix, const std::string& service) {
    // CTest runs test cases as parallel processes: the pid keeps their databases apart.
    std::string database = prefix + "_" + std::to_string(::getpid());
    auto env = mariadbEnv(service);
    if (!env)
        throw std::runtime_error("the MariaDB test server " + service +
                                 " is not running (run the tests through ctest)");
    // Names no database, since the wanted one may not exist yet.
    sql::mariadb::Target admin{env->host, env->port, env->user, env->password, ""};
    auto conn = sql::mariadb::open(admin);
    if (!conn) throw std::runtime_error("connect to test MariaDB: " + conn.error().message);
    // The drop clears what an earlier process with the same pid may have left. A second call with
    // the same prefix in one process therefore empties the database that the first call returned.
    for (std::string stmt : {"DROP DATABASE IF EXISTS `" + database + "`",
                             "CREATE DATABASE `" + database + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"}) {
        auto s = (*conn)->prepare(stmt);
        if (!s || !(*s)->exec({})) throw std::runtime_error("reset test database " + database);
    }
    sql::mariadb::Target t = admin;
    t.database = database;
    return t;
}

}  // namespace quillmar::test

/*
 * Exercises the database record kept in dbconfig.json: writing it, reading it back, and its weight
 * against setup.json and the environment. A save goes to a temporary name beside the target and is
 * renamed into place, so the tests look at the mode, at leftovers and at what a failed save leaves
 * behind. Loading has three outcomes: a record, no file, or an error that names the path. The last
 * tests seal the password with a key made from the session secret and let Load open it again.
 */
#include "config/db_override.h"
#include "config/config.h"
#include "config/setup_file.h"
#include "config_fixture.h"
#include "platform/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace quillmar::config {
namespace {

using test::ConfigFiles;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    // After a failed stat the zeroed struct gives mode 0, and the recorded failure names the path.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    return st.st_mode & 07777;
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link at the temporary name still counts as
    // present.
    return ::lstat(path.c_str(), &st) == 0;
}

class DBOverride : public ConfigFiles {};

TEST_F(DBOverride, SaveWritesTheFileFormAndLoadsBack) {
    // The password holds the characters that the writer must escape.
    const DBConfig saved{"db.example", 3307, "mail", "qm", "p<&>\"w"};
    ASSERT_TRUE(saveDBOverride(saved).has_value());
    EXPECT_EQ(test::readFile(dbPath),
              "{\n"
              "  \"host\": \"db.example\",\n"
              "  \"name\": \"mail\",\n"
              "  \"pass\": \"p\\u003c\\u0026\\u003e\\\"w\",\n"
              "  \"port\": 3307,\n"
              "  \"user\": \"qm\"\n"
              "}");
    EXPECT_EQ(modeOf(dbPath), 0600u);
    EXPECT_FALSE(exists(dbPath + ".tmp"));
    EXPECT_TRUE(hasDBOverride());

    auto back = loadDBOverride();
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // The outer value says that loading did not fail, the inner one that there was a file.
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->host, saved.host);
    EXPECT_EQ((*back)->port, saved.port);
    EXPECT_EQ((*back)->name, saved.name);
    EXPECT_EQ((*back)->user, saved.user);
    EXPECT_EQ((*back)->pass, saved.pass);
}

// The port is written as 0 just as given; 3306 is put in when the record is read.
TEST_F(DBOverride, EmptyPasswordIsLeftOutAndPortZeroReadsAs3306) {
    ASSERT_TRUE(saveDBOverride({"h", 0, "n", "u", ""}).has_value());
    EXPECT_EQ(test::readFile(dbPath),
              "{\n  \"host\": \"h\",\n  \"name\": \"n\",\n  \"port\": 0,\n  \"user\": \"u\"\n}");
    auto back = loadDBOverride();
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->port, 3306);
    EXPECT_EQ((*back)->pass, "");
}

// Replacing a readable file must not leave the password readable by others,
// whatever the umask or an earlier file's mode.
TEST_F(DBOverride, ReplacedFileIsPrivate) {
    test::writeFile(dbPath, R"({"host": "old", "name": "n", "user": "u"})");
    ASSERT_EQ(::chmod(dbPath.c_str(), 0644), 0);
    // Reusing this leftover would carry its wide mode over to the new file.
    test::writeFile(dbPath + ".tmp", "leftover");
    ASSERT_EQ(::chmod((dbPath + ".tmp").c_str(), 0666), 0);
    // With an empty umask nothing is masked away, so 0600 has to come from the save itself. The
    // old mask is restored before the first assertion that could leave the test.
    mode_t old = ::umask(0);
    auto saved = saveDBOverride({"new", 3306, "n", "u", "secret"});
    ::umask(old);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(modeOf(dbPath), 0600u);
    EXPECT_FALSE(exists(dbPath + ".tmp"));
    EXPECT_EQ(loadDBOverride().value()->host, "new");
}

// Two places to fail: at the rename, when the temporary must be cleaned up, and at opening the
// temporary, when there is nothing to clean.
TEST_F(DBOverride, FailedSaveKeepsEarlierFileAndRemovesTemporary) {
    // A folder at the path: the rename fails after the temporary is written.
    ASSERT_EQ(::mkdir(dbPath.c_str(), 0700), 0);
    auto r = saveDBOverride({"h", 1, "n", "u", "p"});
    ASSERT_FALSE(r.has_value());
    // The system's reason follows the two paths and is not compared.
    EXPECT_TRUE(r.error().message.starts_with("rename " + dbPath + ".tmp " + dbPath + ": ")) << r.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(dbPath));
    EXPECT_FALSE(exists(dbPath + ".tmp"));
    ::rmdir(dbPath.c_str());

    // The parent folder does not exist, so the temporary itself cannot be created.
    env.set("DBCONFIG_PATH", dir.file("missing/dbconfig.json"));
    r = saveDBOverride({"h", 1, "n", "u", "p"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "open " + dir.file("missing/dbconfig.json.tmp") + ": No such file or directory");
}

// A link planted at the temporary name is replaced, never written through.
TEST(WriteFileAtomic, DoesNotFollowALinkAtTheTemporaryName) {
    test::TempDir dir;
    const std::string victim = dir.file("victim"), path = dir.file("secret.key");
    test::writeFile(victim, "untouched");
    // Opening the temporary name without care for links would overwrite victim with the key.
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    ASSERT_TRUE(writeFileAtomic(path, "k3y", 0600).has_value());
    EXPECT_EQ(test::readFile(victim), "untouched");
    EXPECT_EQ(test::readFile(path), "k3y");
    EXPECT_FALSE(exists(path + ".tmp"));
}

// Keys match in any letter case and unknown ones are ignored, but host, name and user must be
// present. A missing file is a success without a record, while an empty file is a parse error.
TEST_F(DBOverride, LoadOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::string error;  // empty: success; "{db}" stands for the path
        std::string host;   // expected host on success, "" for no file
    } cases[] = {
        {"no file", std::nullopt, "", ""},
        {"record", R"({"host": "h", "name": "n", "user": "u", "extra": [1]})", "", "h"},
        {"keys in other case", R"({"Host": "h2", "NAME": "n", "user": "u"})", "", "h2"},
        {"empty object", "{}", "{db}: host, name and user are required", ""},
        {"no user", R"({"host": "h", "name": "n"})", "{db}: host, name and user are required", ""},
        {"port as text", R"({"host": "h", "port": "1", "name": "n", "user": "u"})",
         "parse {db}: cannot unmarshal string into field port of type integer", ""},
        {"not JSON", "host=h", "parse {db}: ", ""},
        {"empty file", "", "parse {db}: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(dbPath.c_str());
        if (c.content) test::writeFile(dbPath, *c.content);
        // Presence alone counts here, so this is true even for a file that loading refuses.
        EXPECT_EQ(hasDBOverride(), c.content.has_value());
        auto got = loadDBOverride();
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            // An empty expected host marks the case without a file.
            EXPECT_EQ(got->has_value(), !c.host.empty());
            if (*got) {
                EXPECT_EQ((*got)->host, c.host);
            }
        } else {
            ASSERT_FALSE(got.has_value());
            std::string want = c.error;
            // Each error text in the table contains "{db}"; with one that did not, find would give
            // npos and replace would throw.
            want.replace(want.find("{db}"), 4, dbPath);
            // Just the beginning is compared, because the JSON parser's own reason may follow.
            EXPECT_TRUE(got.error().message.starts_with(want)) << got.error().message;
        }
    }
}

// Something counts as configured if DB_HOST or DB_NAME is set, if dbconfig.json loads, or if
// setup.json decodes and has a db section. A file that is refused counts for nothing, even if it
// names a database.
TEST_F(DBOverride, Configured) {
    struct Case {
        const char* name;
        // {} leaves the variable unset, "" sets it to an empty text, and the two give different
        // answers for DB_HOST.
        std::optional<std::string> dbHost, dbName;  // environment; none = unset
        std::optional<std::string> dbconfig, setup;
        bool want;
    } cases[] = {
        {"nothing", {}, {}, {}, {}, false},
        {"DB_HOST present though empty", "", {}, {}, {}, true},
        {"DB_NAME", {}, "quillmar", {}, {}, true},
        {"valid dbconfig.json", {}, {}, R"({"host": "h", "name": "n", "user": "u"})", {}, true},
        {"refused dbconfig.json", {}, {}, "{}", {}, false},
        {"setup.json with db section", {}, {}, {}, R"({"DB": {"engine": "sqlite"}})", true},
        {"setup.json with empty db section", {}, {}, {}, R"({"db": {}})", true},
        {"setup.json without db", {}, {}, {}, R"({"origin": "https://x"})", false},
        {"setup.json with db but faulty", {}, {}, {}, R"({"db": {}, "port": 1})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture clears the environment once per test, not per case, so each case sets or
        // unsets both variables.
        c.dbHost ? env.set("DB_HOST", *c.dbHost) : env.unset("DB_HOST");
        c.dbName ? env.set("DB_NAME", *c.dbName) : env.unset("DB_NAME");
        ::unlink(dbPath.c_str());
        ::unlink(setupPath.c_str());
        if (c.dbconfig) test::writeFile(dbPath, *c.dbconfig);
        if (c.setup) test::writeFile(setupPath, *c.setup);
        EXPECT_EQ(dbConfigured(), c.want);
    }
}

// The message of an unreachable server names the layer that chose it: the
// top one, as the layers are applied.
TEST_F(DBOverride, SettingSourceIsTheTopLayerNamingADatabase) {
    struct Case {
        const char* name;
        std::optional<std::string> dbPort;  // environment; none = unset
        std::optional<std::string> dbconfig, setup;
        // The order tested, from the top: dbconfig.json, the db section of setup.json, the
        // environment, the built-in values.
        std::string want;  // {db} and {setup} stand for the files' paths
    } cases[] = {
        {"nothing", {}, {}, {}, "the built-in defaults"},
        {"DB_PORT alone", "3307", {}, {}, "the environment"},
        {"setup.json over the environment", "3307", {}, R"({"db": {"host": "h"}})", "the \"db\" section of {setup}"},
        {"dbconfig.json over all", "3307", R"({"host": "h", "name": "n", "user": "u"})", R"({"db": {}})", "{db}"},
        {"refused dbconfig.json is no layer", {}, "{}", {}, "the built-in defaults"},
    };
    for (const char* v : {"DB_HOST", "DB_NAME", "DB_USER"}) env.unset(v);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.dbPort ? env.set("DB_PORT", *c.dbPort) : env.unset("DB_PORT");
        ::unlink(dbPath.c_str());
        ::unlink(setupPath.c_str());
        if (c.dbconfig) test::writeFile(dbPath, *c.dbconfig);
        if (c.setup) test::writeFile(setupPath, *c.setup);
        std::string want = c.want;
        if (auto at = want.find("{db}"); at != std::string::npos) want.replace(at, 4, dbPath);
        // 7 is the length of "{setup}", as 4 above is that of "{db}".
        if (auto at = want.find("{setup}"); at != std::string::npos) want.replace(at, 7, setupPath);
        EXPECT_TRUE(dbSettingSource().starts_with(want)) << dbSettingSource();
    }
    env.unset("DB_PORT");
}

}  // namespace
}  // namespace quillmar::config

namespace quillmar::config {
namespace {

class SealedDBPassword : public test::ConfigFiles {};

// The switch writes the password sealed; the next start opens it with the
// key of the same session secret. A hand-written file keeps its clear text;
// a password sealed under another secret is dropped with a word on stderr.
TEST_F(SealedDBPassword, WrittenSealedAndOpenedAtTheNextStart) {
    // Load derives its key from this variable, so it must hold the same secret as the key made
    // below.
    env.set("JWT_SECRET", "first-secret");
    auto key = deriveKey("first-secret").value();
    // The sealed password comes back in a new record; the other fields are the ones saved and
    // checked further down.
    auto sealed = sealPassword({"db.example", 3306, "mail", "qm", "s3cret"}, key);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_NE(sealed->pass, "s3cret");
    ASSERT_TRUE(saveDBOverride(*sealed));
    EXPECT_EQ(test::readFile(dbPath).find("s3cret"), std::string::npos) << "never in the clear";
    EXPECT_EQ(Load().value()->dbPass, "s3cret");

    // The colon makes this look a little like a sealed text, yet it must be taken as typed.
    test::writeFile(dbPath, R"({"host": "h", "name": "n", "user": "u", "pass": "typed:by-hand"})");
    EXPECT_EQ(Load().value()->dbPass, "typed:by-hand");

    // The hand-written file replaced the sealed record, so it is saved once more before the secret
    // changes.
    ASSERT_TRUE(saveDBOverride(*sealed));
    env.set("JWT_SECRET", "another-secret");
    env.set("DB_PASS", "from-env");
    ::testing::internal::CaptureStderr();
    auto cfg = Load().value();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Only the password falls back to the environment; the host still comes from the file.
    EXPECT_EQ(cfg->dbPass, "from-env");
    EXPECT_EQ(cfg->dbHost, "db.example");
    EXPECT_TRUE(err.starts_with("[config] " + dbPath + ": the password cannot be opened with this session secret: "))
        << err;
}

}  // namespace
}  // namespace quillmar::config

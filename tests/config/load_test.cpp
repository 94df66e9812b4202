/*
 * Checks how Load builds one configuration out of layers: built-in values, the environment,
 * setup.json, then dbconfig.json on top. Most tests are tables of cases fed to run, which lays out
 * the variables and files, calls Load with stderr captured, and compares both the result and the
 * exact messages. A faulty file costs a line on stderr and is skipped whole, and Load still
 * succeeds. The last tests cover default paths, the password methods, and mail server settings
 * changed while other threads read them.
 */
#include "config/config.h"
#include "config_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>

namespace quillmar::config {
namespace {

using test::ConfigFiles;

// scrypt of "correct horse battery staple", computed independently (see cipher_test.cpp).
constexpr const char* kSecret = "correct horse battery staple";
constexpr const char* kSecretKeyHex = "170ff6f36958bf3d28f8a79eaac76570c41582868be5c85c070e45fafcdc45d3";

std::string hex(const Key& k) {
    std::string out;
    for (auto b : k) out += fmt::format("{:02x}", b);
    return out;
}

// One arrangement of layers with its expected outcome. run compares stderrText in full, so an
// empty one demands that nothing is printed.
struct LayerCase {
    const char* name;
    // Set before Load and unset after it, so cases in a table do not inherit variables from each
    // other.
    std::map<std::string, std::string> env;
    std::optional<std::string> setup;     // setup.json content, none for no file
    std::optional<std::string> dbconfig;  // dbconfig.json content
    // Gets the loaded configuration; its expectations run inside run's trace and so carry the case
    // name.
    std::function<void(const Config&)> check;
    std::string stderrText;  // "{setup}" and "{db}" stand for the file paths
};

class LoadLayers : public ConfigFiles {
protected:
    std::string expand(std::string s) const {
        // Writing std::pair lets each mark decay to const char*, which gives both pairs one type.
        // As bare arrays of different length they could not share a list.
        for (auto [mark, path] : {std::pair{"{setup}", setupPath}, std::pair{"{db}", dbPath}}) {
            // Repeats until the mark is gone, so a path must not itself contain the mark.
            for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark))
                s.replace(at, std::string_view(mark).size(), path);
        }
        return s;
    }

    void run(const LayerCase& c) {
        SCOPED_TRACE(c.name);
        // The files of the preceding case are removed next, so a case with no content really runs
        // without the file.
        for (const auto& [k, v] : c.env) env.set(k, v);
        ::unlink(setupPath.c_str());
        ::unlink(dbPath.c_str());
        if (c.setup) test::writeFile(setupPath, *c.setup);
        if (c.dbconfig) test::writeFile(dbPath, *c.dbconfig);
        ::testing::internal::CaptureStderr();
        auto cfg = Load();
        // The capture ends before the first assertion. gtest allows one stderr capture at a time,
        // and a return in between would leave it open for the next case.
        std::string err = ::testing::internal::GetCapturedStderr();
        // Load gives a result holding a pointer, and both must be good before the double
        // dereference.
        ASSERT_TRUE(cfg && *cfg);
        c.check(**cfg);
        EXPECT_EQ(err, expand(c.stderrText));
        // Just the case's own variables are unset, so the file paths set by the fixture remain.
        for (const auto& [k, v] : c.env) env.unset(k);
    }
};

// The fixture unsets the variables and writes no files, so what is left are the defaults that
// later cases fall back to.
TEST_F(LoadLayers, BuiltInValuesWithoutAnyLayer) {
    run({"nothing given",
         {},
         std::nullopt,
         std::nullopt,
         [](const Config& c) {
             EXPECT_EQ(c.domain, "localhost");
             EXPECT_EQ(c.origin, "http://localhost:5174");
             EXPECT_EQ(c.imapHost, "localhost");
             EXPECT_EQ(c.imapPort, 993);
             EXPECT_TRUE(c.imapTLS);
             EXPECT_EQ(c.smtpHost, "localhost");
             EXPECT_EQ(c.smtpPort, 587);
             EXPECT_TRUE(c.smtpTLS);
             EXPECT_EQ(c.dbHost, "localhost");
             EXPECT_EQ(c.dbPort, 3306);
             EXPECT_EQ(c.dbName, "quillmar");
             EXPECT_EQ(c.dbUser, "quillmar");
             EXPECT_EQ(c.dbPass, "");
             EXPECT_EQ(c.jwtSecret, "");
             EXPECT_EQ(c.syncInterval, 300);
             EXPECT_EQ(c.attachmentDir, "./attachments");
             EXPECT_EQ(c.port, "5174");
             EXPECT_FALSE(c.spamLog);
             EXPECT_EQ(c.spamLogDir, "./spam-logs");
             EXPECT_EQ(c.sqlitePath, "quillmar.db");
             EXPECT_EQ(c.autoTLSDomains, "");
             EXPECT_EQ(c.autoTLSEmail, "");
             EXPECT_FALSE(c.autoTLSStaging);
             EXPECT_EQ(c.autoTLSCA, "");
             EXPECT_EQ(c.autoTLSRootCert, "");
             EXPECT_FALSE(c.disableHTTP);
             // Load itself accepts a missing secret; the demand for one is a separate check made
             // on the finished configuration.
             EXPECT_TRUE(requireSessionSecret(c).error().message.starts_with("no session secret"));
         },
         ""});
}

TEST_F(LoadLayers, EnvironmentWords) {
    // Values that do not parse keep the default, while flags are stricter: a non-empty word that
    // is not recognised turns the flag off. 9223372036854775808 is 2^63, one more than a signed
    // 64-bit integer holds, so the interval stays 300.
    const LayerCase cases[] = {
        {"flag TRUE is false", {{"IMAP_TLS", "TRUE"}}, {}, {}, [](const Config& c) { EXPECT_FALSE(c.imapTLS); }, ""},
        {"flag yes",
         {{"IMAP_TLS", "yes"}, {"SPAM_LOG", "1"}},
         {},
         {},
         [](const Config& c) {
             // "yes" and "1" both count as true.
             EXPECT_TRUE(c.imapTLS);
             EXPECT_TRUE(c.spamLog);
         },
         ""},
        {"flag empty keeps built-in", {{"IMAP_TLS", ""}}, {}, {}, [](const Config& c) { EXPECT_TRUE(c.imapTLS); }, ""},
        {"flag on, padded true",
         {{"SMTP_TLS", "on"}, {"DISABLE_HTTP", " true"}},
         {},
         {},
         [](const Config& c) {
             // "on" is not a recognised word, and the blank before "true" is not trimmed, so both
             // flags are false. For SMTP_TLS that overrides a default of true.
             EXPECT_FALSE(c.smtpTLS);
             EXPECT_FALSE(c.disableHTTP);
         },
         ""},
        {"port 99x", {{"IMAP_PORT", "99x"}}, {}, {}, [](const Config& c) { EXPECT_EQ(c.imapPort, 993); }, ""},
        {"port with leading blank",
         {{"IMAP_PORT", " 143"}},
         {},
         {},
         [](const Config& c) { EXPECT_EQ(c.imapPort, 993); },
         ""},
        {"signed integers",
         {{"IMAP_PORT", "+143"}, {"SMTP_PORT", "-25"}, {"DB_PORT", "+-1"}},
         {},
         {},
         [](const Config& c) {
             // One leading sign is accepted and the range is not checked, so -25 is kept as it is.
             // "+-1" is no number and leaves 3306.
             EXPECT_EQ(c.imapPort, 143);
             EXPECT_EQ(c.smtpPort, -25);
             EXPECT_EQ(c.dbPort, 3306);
         },
         ""},
        {"integer out of range",
         {{"SYNC_INTERVAL", "9223372036854775808"}},
         {},
         {},
         [](const Config& c) { EXPECT_EQ(c.syncInterval, 300); },
         ""},
        {"only the auto-TLS texts are trimmed",
         {{"AUTO_TLS_DOMAINS", " a.example,b.example\n"},
          {"AUTO_TLS_CA", "\t "},
          {"DOMAIN", " mail.example "},
          {"DB_PASS", " pw "}},
         {},
         {},
         [](const Config& c) {
             // Trimming is limited to these settings; blanks around a password may belong to it.
             EXPECT_EQ(c.autoTLSDomains, "a.example,b.example");
             EXPECT_EQ(c.autoTLSCA, "");
             EXPECT_EQ(c.domain, " mail.example ");
             EXPECT_EQ(c.dbPass, " pw ");
         },
         ""},
        {"session secret derives the key",
         {{"JWT_SECRET", kSecret}},
         {},
         {},
         [](const Config& c) {
             EXPECT_EQ(c.jwtSecret, kSecret);
             // The expected key was computed outside this program, so the check does not rest on
             // the same derivation.
             EXPECT_EQ(hex(c.encryptionKey), kSecretKeyHex);
             EXPECT_TRUE(requireSessionSecret(c).has_value());
         },
         ""},
    };
    for (const auto& c : cases) run(c);
}

TEST_F(LoadLayers, SetupFile) {
    // Absent fields are treated in two ways. Top-level texts and numbers keep the earlier value
    // when empty or zero, but a mail or db section, once present, replaces its texts and flags
    // even with nothing. spam_log belongs to the second kind: an empty object already turns it
    // off.
    const LayerCase cases[] = {
        {"secret from setup.json leaves the key alone",
         {{"JWT_SECRET", kSecret}},
         R"({"jwt_secret": "from-file"})",
         {},
         [](const Config& c) {
             EXPECT_EQ(c.jwtSecret, "from-file");
             // The key stays with the environment's secret. If it followed the file, passwords
             // sealed under the environment's secret could no longer be opened.
             EXPECT_EQ(hex(c.encryptionKey), kSecretKeyHex);
         },
         ""},
        {"mail section replaces host and flag",
         {{"IMAP_HOST", "imap.example"}, {"SMTP_HOST", "smtp.example"}},
         R"({"imap": {"port": 143}})",
         {},
         [](const Config& c) {
             // The section gives just a port, so the host from the environment is replaced by an
             // empty text and the flag by false.
             EXPECT_EQ(c.imapHost, "");
             EXPECT_FALSE(c.imapTLS);
             EXPECT_EQ(c.imapPort, 143);
             EXPECT_EQ(c.smtpHost, "smtp.example");  // no smtp section
             EXPECT_TRUE(c.smtpTLS);
         },
         ""},
        {"mail port 0 keeps",
         {},
         R"({"smtp": {"host": "s", "port": 0, "tls": true}})",
         {},
         [](const Config& c) {
             EXPECT_EQ(c.smtpHost, "s");
             // Zero means not given for a port, unlike an empty host, which does replace.
             EXPECT_EQ(c.smtpPort, 587);
             EXPECT_TRUE(c.smtpTLS);
         },
         ""},
        {"sqlite engine",
         {{"DB_HOST", "db.example"}, {"SQLITE_PATH", "/data/q.db"}},
         R"({"db": {"engine": "sqlite", "host": "ignored", "name": "ignored"}})",
         {},
         [](const Config& c) {
             // The engine is recorded by giving the database the name "sqlite"; host and name of
             // the section are not used.
             EXPECT_EQ(c.dbName, "sqlite");
             // The section has no path, so the one from the environment stays.
             EXPECT_EQ(c.sqlitePath, "/data/q.db");
             EXPECT_EQ(c.dbHost, "db.example");
         },
         ""},
        {"sqlite engine with path",
         {},
         R"({"db": {"engine": "sqlite", "path": "/srv/m.db"}})",
         {},
         [](const Config& c) {
             EXPECT_EQ(c.dbName, "sqlite");
             // A path in the section wins over the built-in one.
             EXPECT_EQ(c.sqlitePath, "/srv/m.db");
         },
         ""},
        {"engine in other letter case is a MySQL target",
         {{"DB_PASS", "env-pass"}, {"DB_PORT", "3310"}},
         R"({"db": {"engine": "SQLite", "host": "h", "user": "u"}})",
         {},
         [](const Config& c) {
             EXPECT_EQ(c.dbHost, "h");
             // The engine word is compared exactly, so "SQLite" does not select SQLite. The
             // section then replaces name and password with empty texts, even though DB_PASS was
             // set, and the absent port keeps 3310.
             EXPECT_EQ(c.dbName, "");
             EXPECT_EQ(c.dbUser, "u");
             EXPECT_EQ(c.dbPass, "");
             EXPECT_EQ(c.dbPort, 3310);
             EXPECT_EQ(c.sqlitePath, "quillmar.db");
         },
         ""},
        {"keys in any letter case, unknown keys ignored",
         {},
         R"({"ORIGIN": "https://mail.example", "Imap": {"HOST": "imap.example", "Tls": true},
             "Sync_Interval": 60, "colour": "blue", "extra": {"port": "x"}, "Port": "8080"})",
         {},
         [](const Config& c) {
             // The case of keys is ignored inside sections too. The "port" under the unknown key
             // "extra" is neither applied nor checked for its type.
             EXPECT_EQ(c.origin, "https://mail.example");
             EXPECT_EQ(c.imapHost, "imap.example");
             EXPECT_TRUE(c.imapTLS);
             EXPECT_EQ(c.syncInterval, 60);
             // The top-level port is a text, while the ports of the mail sections are integers.
             EXPECT_EQ(c.port, "8080");
         },
         ""},
        {"empty strings and zero keep earlier values",
         {{"ORIGIN", "https://env.example"}, {"PORT", "9000"}},
         R"({"origin": "", "port": "", "attachment_dir": "", "sync_interval": 0, "spam_log_dir": ""})",
         {},
         [](const Config& c) {
             // Empty texts and zero cannot be used to reset a setting here; they leave what the
             // environment or the defaults gave.
             EXPECT_EQ(c.origin, "https://env.example");
             EXPECT_EQ(c.port, "9000");
             EXPECT_EQ(c.attachmentDir, "./attachments");
             EXPECT_EQ(c.syncInterval, 300);
             EXPECT_EQ(c.spamLogDir, "./spam-logs");
         },
         ""},
        {"spam_log always applies",
         {{"SPAM_LOG", "true"}},
         R"({})",
         {},
         [](const Config& c) { EXPECT_FALSE(c.spamLog); },
         ""},
        {"auto_tls without domains applies nothing",
         {{"AUTO_TLS_EMAIL", "env@example"}},
         R"({"auto_tls": {"email": "f@example", "staging": true, "disable_http": true}})",
         {},
         [](const Config& c) {
             // The domains decide whether the section counts. Without them its email, staging and
             // disable_http are all ignored.
             EXPECT_EQ(c.autoTLSDomains, "");
             EXPECT_EQ(c.autoTLSEmail, "env@example");
             EXPECT_FALSE(c.autoTLSStaging);
             EXPECT_FALSE(c.disableHTTP);
         },
         ""},
        {"auto_tls with domains",
         {{"AUTO_TLS_EMAIL", "env@example"}, {"AUTO_TLS_STAGING", "true"}},
         R"({"auto_tls": {"domains": "a.example", "email": "", "disable_http": true}})",
         {},
         [](const Config& c) {
             EXPECT_EQ(c.autoTLSDomains, "a.example");
             // Within an accepted section an empty email keeps the earlier one, but flags always
             // apply: the absent staging turns off the "true" from the environment.
             EXPECT_EQ(c.autoTLSEmail, "env@example");
             EXPECT_FALSE(c.autoTLSStaging);
             EXPECT_TRUE(c.disableHTTP);
         },
         ""},
        {"null values count as absent",
         {{"IMAP_HOST", "imap.example"}},
         R"({"imap": null, "origin": null, "spam_log": null})",
         {},
         [](const Config& c) {
             // A null section is not an empty one, which would have cleared the host and the flag.
             EXPECT_EQ(c.imapHost, "imap.example");
             EXPECT_TRUE(c.imapTLS);
         },
         ""},
    };
    for (const auto& c : cases) run(c);
}

TEST_F(LoadLayers, FaultySetupFileIsSkippedWhole) {
    // Several of the faulty files also hold valid settings ahead of the bad one. These must not
    // show, so nothing may be applied before the whole file has been decoded.
    const auto untouched = [](const Config& c) {
        EXPECT_EQ(c.origin, "http://localhost:5174");
        EXPECT_EQ(c.imapHost, "localhost");
        EXPECT_TRUE(c.spamLog);  // from the environment; a decoded file would have cleared it
    };
    // The default for this flag is false, so it is set to true here to make a wrongly applied file
    // visible.
    const std::map<std::string, std::string> env = {{"SPAM_LOG", "yes"}};
    // The messages give the full dotted name of the field, such as imap.port, with the type found
    // and the type expected. Numbers are quoted as well.
    const LayerCase cases[] = {
        {"number for the top-level port",
         env,
         R"({"origin": "https://x.example", "imap": {"host": "h"}, "port": 8080})",
         {},
         untouched,
         "[config] parse {setup}: cannot unmarshal number 8080 into field port of type string\n"},
        {"string for a mail port",
         env,
         R"({"origin": "https://x.example", "imap": {"port": "143"}})",
         {},
         untouched,
         "[config] parse {setup}: cannot unmarshal string into field imap.port of type integer\n"},
        {"fraction for an integer",
         env,
         R"({"sync_interval": 1.5})",
         {},
         untouched,
         "[config] parse {setup}: cannot unmarshal number 1.5 into field sync_interval of type integer\n"},
        {"string for a flag",
         env,
         R"({"auto_tls": {"domains": "a", "staging": "yes"}})",
         {},
         untouched,
         "[config] parse {setup}: cannot unmarshal string into field auto_tls.staging of type bool\n"},
        {"section not an object",
         env,
         R"({"db": "sqlite"})",
         {},
         untouched,
         "[config] parse {setup}: cannot unmarshal string into field db of type object\n"},
        {"document not an object",
         env,
         R"(["origin"])",
         {},
         untouched,
         "[config] parse {setup}: cannot unmarshal array into an object\n"},
    };
    for (const auto& c : cases) run(c);

    // Syntax errors carry the parser's own reason.
    test::writeFile(setupPath, R"({"origin": "https://x.example",)");
    ::testing::internal::CaptureStderr();
    auto cfg = Load().value();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfg->origin, "http://localhost:5174");
    // Only the start, the words "syntax error" and the final newline are fixed; the rest is the
    // parser's wording.
    EXPECT_TRUE(err.starts_with("[config] parse " + setupPath + ": ")) << err;
    EXPECT_NE(err.find("syntax error"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\n"));

    // A file that cannot be read (here a folder) is reported as such.
    ::unlink(setupPath.c_str());
    // A folder exists at the path but cannot be read as a file, which must not be mistaken for a
    // missing file.
    ASSERT_EQ(::mkdir(setupPath.c_str(), 0700), 0);
    ::testing::internal::CaptureStderr();
    cfg = Load().value();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[config] read " + setupPath + ": Is a directory\n");
    ::rmdir(setupPath.c_str());
}

TEST_F(LoadLayers, DBOverride) {
    // All five settings are given and differ from the defaults, so a refused file can be told from
    // one that was half applied.
    const std::map<std::string, std::string> env = {{"DB_HOST", "env-host"},
                                                    {"DB_PORT", "3307"},
                                                    {"DB_NAME", "envdb"},
                                                    {"DB_USER", "envuser"},
                                                    {"DB_PASS", "envpass"}};
    // Expected whenever dbconfig.json is refused: the environment's values, complete and unmixed.
    const auto envDB = [](const Config& c) {
        EXPECT_EQ(c.dbHost, "env-host");
        EXPECT_EQ(c.dbPort, 3307);
        EXPECT_EQ(c.dbName, "envdb");
        EXPECT_EQ(c.dbUser, "envuser");
        EXPECT_EQ(c.dbPass, "envpass");
    };
    // An accepted record replaces host, port, name and user together. Over a sqlite setup this
    // puts its own name in place of "sqlite", which is what selects MySQL. When both files are
    // faulty the line for setup.json comes first, in the order the layers are applied.
    const LayerCase cases[] = {
        {"no port, no pass",
         env,
         {},
         R"({"host": "h", "name": "n", "user": "u"})",
         [](const Config& c) {
             EXPECT_EQ(c.dbHost, "h");
             // An absent port becomes 3306 and not the 3307 of the environment, since the port
             // belongs to the server named in the file.
             EXPECT_EQ(c.dbPort, 3306);
             EXPECT_EQ(c.dbName, "n");
             EXPECT_EQ(c.dbUser, "u");
             // An absent password, in contrast, leaves the one from the environment in force.
             EXPECT_EQ(c.dbPass, "envpass");
         },
         ""},
        {"full record wins over setup.json", env, R"({"db": {"host": "sh", "name": "sn", "user": "su", "pass": "sp"}})",
         R"({"host": "h", "port": 3399, "name": "n", "user": "u", "pass": "p"})",
         [](const Config& c) {
             EXPECT_EQ(c.dbHost, "h");
             // The port is set in both the environment and the record, and the record wins.
             EXPECT_EQ(c.dbPort, 3399);
             EXPECT_EQ(c.dbName, "n");
             EXPECT_EQ(c.dbUser, "u");
             EXPECT_EQ(c.dbPass, "p");
         },
         ""},
        {"over a sqlite setup the record selects MySQL",
         {},
         R"({"db": {"engine": "sqlite"}})",
         R"({"host": "h", "name": "n", "user": "u"})",
         [](const Config& c) { EXPECT_EQ(c.dbName, "n"); },
         ""},
        {"empty object refused",
         env,
         {},
         "{}",
         envDB,
         "[config] {db}: host, name and user are required \u2014 using environment DB settings\n"},
        {"one required field empty",
         env,
         {},
         R"({"host": "h", "name": "", "user": "u"})",
         envDB,
         "[config] {db}: host, name and user are required \u2014 using environment DB settings\n"},
        {"port as text",
         env,
         {},
         R"({"host": "h", "port": "3306", "name": "n", "user": "u"})",
         envDB,
         "[config] parse {db}: cannot unmarshal string into field port of type integer \u2014 using environment DB "
         "settings\n"},
        {"both files faulty: two lines", env, R"({"port": 1})", "{}", envDB,
         "[config] parse {setup}: cannot unmarshal number 1 into field port of type string\n"
         "[config] {db}: host, name and user are required \u2014 using environment DB settings\n"},
    };
    for (const auto& c : cases) run(c);
}

// Without SETUP_PATH and DBCONFIG_PATH the files are looked up in the working
// directory and named as such in messages.
TEST_F(LoadLayers, DefaultPathsInWorkingDirectory) {
    // One variable is unset and the other set to an empty text; both must lead to the default
    // name.
    env.unset("SETUP_PATH");
    env.set("DBCONFIG_PATH", "");
    // Holds the directory to return to, since chdir changes it for the whole process.
    char old[4096];
    ASSERT_TRUE(::getcwd(old, sizeof old));
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // These relative names land in the temporary folder only because of the chdir before them.
    test::writeFile("setup.json", R"({"port": 1})");
    test::writeFile("dbconfig.json", "{}");
    ::testing::internal::CaptureStderr();
    auto cfg = Load().value();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Done before the messages are compared, so later tests find the directory they expect.
    ASSERT_EQ(::chdir(old), 0);
    // The messages carry the bare file names, not absolute paths.
    EXPECT_EQ(err,
              "[config] parse setup.json: cannot unmarshal number 1 into field port of type string\n"
              "[config] dbconfig.json: host, name and user are required \u2014 using environment DB settings\n");
}

TEST_F(LoadLayers, PasswordMethodsUseTheEnvironmentKey) {
    env.set("JWT_SECRET", kSecret);
    // A different secret in the file; a key derived from it could not open the text below.
    test::writeFile(setupPath, R"({"jwt_secret": "other"})");
    auto cfg = Load().value();
    // Made by Python under the key of kSecret (see cipher_test.cpp).
    auto plain = cfg->decryptPassword("00112233445566778899aabb:6c2798de9f5f4ff80b271d0c5334fd9e:");
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    // Opening the stored text of an empty password gives an empty string and not an error.
    EXPECT_EQ(*plain, "");
    auto stored = cfg->encryptPassword("s3cret");
    ASSERT_TRUE(stored.has_value());
    // Sealing and opening use the same key, and "?" stands for a failure to open.
    EXPECT_EQ(cfg->decryptPassword(*stored).value_or("?"), "s3cret");
}

// Readers must never see the IMAP fields of one setting mixed with another.
TEST(ConfigMailServers, ReadersGetConsistentCopies) {
    Config cfg;
    // The two servers differ in host, port and flag, so a copy that takes any field from the other
    // matches neither.
    const MailServer a{"imap-a.example", 993, true}, b{"imap-b.example.with.a.longer.name", 143, false};
    const MailServer sa{"smtp-a.example", 465, true}, sb{"smtp-b.example", 25, false};
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::thread writer([&] {
        // Odd rounds write a and sa. The last round is 1999, which is odd, so these are the values
        // that remain.
        for (int i = 0; i < 2000; ++i) cfg.setMailServers(i % 2 ? a : b, i % 2 ? sa : sb);
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            // How often a reader gets round depends on scheduling; the test sets no minimum.
            while (!stop) {
                // The two servers are fetched by separate calls and judged separately, as a write
                // may fall between them.
                auto i = cfg.imapServer();
                auto s = cfg.smtpServer();
                // "localhost" is the built-in host, seen by a reader that starts before the first
                // write.
                bool okI = (i.host == a.host && i.port == a.port && i.tls) ||
                           (i.host == b.host && i.port == b.port && !i.tls) || i.host == "localhost";
                bool okS = (s.host == sa.host && s.port == sa.port && s.tls) ||
                           (s.host == sb.host && s.port == sb.port && !s.tls) || s.host == "localhost";
                // Three readers share this counter, so it is atomic, and it is compared after they
                // have ended.
                if (!okI || !okS) ++mixed;
            }
        });
    // The writer is joined first because it sets stop, without which the readers would not finish.
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(cfg.imapServer().host, a.host);  // the last write
    EXPECT_EQ(cfg.smtpServer().port, 465);
}

}  // namespace
}  // namespace quillmar::config

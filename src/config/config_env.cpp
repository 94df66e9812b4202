/*
 * Builds the settings record in layers, each overwriting the one before: built-in values,
 * environment, setup.json, dbconfig.json. Load drives the order and derives the password key
 * between the environment and the files. A layer that gives no value mostly leaves the earlier one
 * standing, but some fields are replaced as a group or without a check. File errors are printed
 * and start-up goes on; only a failed key derivation makes Load fail.
 */
#include "config/config.h"

#include "platform/log.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace quillmar::config {
namespace {

// Unset and empty both mean "not given".
const char* given(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

void text(const char* name, std::string& out) {
    if (const char* v = given(name)) out = v;
}

void trimmedText(const char* name, std::string& out) {
    const char* v = given(name);
    if (!v) return;
    std::string_view s = v;
    constexpr std::string_view space = " \t\n\v\f\r";
    auto b = s.find_first_not_of(space);
    // A variable holding only blanks clears the setting, whereas an unset or empty one keeps it.
    out = b == std::string_view::npos ? std::string() : std::string(s.substr(b, s.find_last_not_of(space) - b + 1));
}

// Decimal with an optional sign, nothing else around it; anything else keeps the default.
void integer(const char* name, int64_t& out) {
    const char* v = given(name);
    if (!v) return;
    std::string_view s = v;
    // from_chars accepts a minus sign but no plus, so the plus is removed by hand. "+587" gives
    // 587; without the check below, "+-5" would pass as -5.
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return;  // one sign only
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Covers overflow and trailing text: "587x" leaves the default in place.
    if (ec != std::errc() || end != s.data() + s.size()) return;
    out = n;
}

void flag(const char* name, bool& out) {
    const char* v = given(name);
    if (!v) return;
    std::string_view s = v;
    // Any other non-empty value switches the flag off, even one that defaults to true:
    // IMAP_TLS=TRUE gives false, because the comparison is case-sensitive.
    out = s == "true" || s == "1" || s == "yes";
}

}  // namespace

void readEnvironment(Config& c) {
    text("DOMAIN", c.domain);
    text("ORIGIN", c.origin);
    text("IMAP_HOST", c.imapHost);
    integer("IMAP_PORT", c.imapPort);
    flag("IMAP_TLS", c.imapTLS);
    text("SMTP_HOST", c.smtpHost);
    integer("SMTP_PORT", c.smtpPort);
    flag("SMTP_TLS", c.smtpTLS);
    text("DB_HOST", c.dbHost);
    integer("DB_PORT", c.dbPort);
    text("DB_NAME", c.dbName);
    text("DB_USER", c.dbUser);
    text("DB_PASS", c.dbPass);
    text("JWT_SECRET", c.jwtSecret);
    integer("SYNC_INTERVAL", c.syncInterval);
    text("ATTACHMENT_DIR", c.attachmentDir);
    integer("SEED_UPLOAD_MAX_BYTES", c.seedUploadMaxBytes);
    text("PORT", c.port);
    flag("SPAM_LOG", c.spamLog);
    text("SPAM_LOG_DIR", c.spamLogDir);
    text("SQLITE_PATH", c.sqlitePath);
    trimmedText("AUTO_TLS_DOMAINS", c.autoTLSDomains);
    trimmedText("AUTO_TLS_EMAIL", c.autoTLSEmail);
    flag("AUTO_TLS_STAGING", c.autoTLSStaging);
    trimmedText("AUTO_TLS_CA", c.autoTLSCA);
    trimmedText("AUTO_TLS_ROOT_CERT", c.autoTLSRootCert);
    flag("DISABLE_HTTP", c.disableHTTP);
}

void applySetupFile(Config& c, const SetupFile& s) {
    // The stored-password key is deliberately left as derived from the environment's secret.
    if (!s.jwtSecret.empty()) c.jwtSecret = s.jwtSecret;
    if (!s.origin.empty()) c.origin = s.origin;
    // Without domains the whole section is ignored. With them, staging and disableHTTP replace the
    // environment's values even when false, while an empty email keeps the earlier one.
    if (s.autoTLS && !s.autoTLS->domains.empty()) {
        c.autoTLSDomains = s.autoTLS->domains;
        if (!s.autoTLS->email.empty()) c.autoTLSEmail = s.autoTLS->email;
        c.autoTLSStaging = s.autoTLS->staging;
        c.disableHTTP = s.autoTLS->disableHTTP;
    }
    if (s.db) {
        if (s.db->engine == "sqlite") {
            // Config has no engine field, so the choice is recorded in dbName. A dbconfig.json
            // applied later overwrites this name with its own.
            c.dbName = "sqlite";
            if (!s.db->path.empty()) c.sqlitePath = s.db->path;
        } else {
            // These four are taken together, even when empty, so that credentials from the
            // environment do not mix with another server's. Only the port needs a positive value
            // to replace the earlier one.
            c.dbHost = s.db->host;
            c.dbName = s.db->name;
            c.dbUser = s.db->user;
            c.dbPass = s.db->pass;
            if (s.db->port > 0) c.dbPort = s.db->port;
        }
    }
    if (s.imap) {
        // Host and TLS are copied as they stand; a port of 0 or less keeps the one already set.
        c.imapHost = s.imap->host;
        if (s.imap->port > 0) c.imapPort = s.imap->port;
        c.imapTLS = s.imap->tls;
    }
    if (s.smtp) {
        c.smtpHost = s.smtp->host;
        if (s.smtp->port > 0) c.smtpPort = s.smtp->port;
        c.smtpTLS = s.smtp->tls;
    }
    if (!s.port.empty()) c.port = s.port;
    if (!s.attachmentDir.empty()) c.attachmentDir = s.attachmentDir;
    if (s.syncInterval > 0) c.syncInterval = s.syncInterval;
    // Copied without a condition, so an applied setup file overrides SPAM_LOG either way.
    c.spamLog = s.spamLog;
    if (!s.spamLogDir.empty()) c.spamLogDir = s.spamLogDir;
}

void applyDBOverride(Config& c, const DBConfig& d) {
    // No checks are needed for these four when the record comes from loadDBOverride, which refuses
    // an empty host, name or user and fills in a zero port. An empty password keeps the one from
    // the earlier layers.
    c.dbHost = d.host;
    c.dbPort = d.port;
    c.dbName = d.name;
    c.dbUser = d.user;
    if (!d.pass.empty()) c.dbPass = d.pass;
}

Result<std::unique_ptr<Config>> Load() {
    auto c = std::make_unique<Config>();
    readEnvironment(*c);

    // Must stay ahead of applySetupFile, which can replace jwtSecret. Derived after it, the key
    // would follow the file's secret, and passwords sealed under the environment's would no longer
    // open.
    auto key = deriveKey(c->jwtSecret);
    if (!key) return failWith("failed to derive encryption key: ", key.error());
    c->encryptionKey = *key;

    // Reported on standard error alone: the log may not be set up yet, and
    // these lines must reach whoever starts the process.
    if (auto s = loadSetupFile(); !s) {
        fmt::print(stderr, "[config] {}\n", s.error().message);
    } else if (*s) {
        applySetupFile(*c, **s);
    }

    if (auto d = loadDBOverride(); !d) {
        fmt::print(stderr, "[config] {} \u2014 using environment DB settings\n", d.error().message);
    } else if (*d) {
        DBConfig o = **d;
        if (auto pass = openPassword(c->encryptionKey, o.pass); pass) {
            o.pass = *pass;
        } else {
            fmt::print(stderr, "[config] {}: the password cannot be opened with this session secret: {}\n",
                       dbConfigPath(), pass.error().message);
            // Clearing it makes applyDBOverride keep the earlier layers' password, so the sealed
            // text is never sent as one. Host, port, name and user still come from the override.
            o.pass.clear();
        }
        applyDBOverride(*c, o);
    }
    return c;
}

}  // namespace quillmar::config

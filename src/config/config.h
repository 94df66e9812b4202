// The process's one settings record, built once at start from the
// environment, setup.json and dbconfig.json, then handed round by pointer.
#pragma once

#include "config/cipher.h"
#include "config/db_override.h"
#include "config/setup_file.h"
#include "platform/result.h"

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quillmar::config {

struct MailServer {
    std::string host;
    int64_t port = 0;
    bool tls = false;
};

struct Config {
    std::string domain = "localhost";
    std::string origin = "http://localhost:5174";
    // The six mail-server fields change while the process runs: once the
    // record is shared, read them through imapServer()/smtpServer() and change
    // them through setMailServers() only.
    std::string imapHost = "localhost";
    int64_t imapPort = 993;
    bool imapTLS = true;
    std::string smtpHost = "localhost";
    int64_t smtpPort = 587;
    bool smtpTLS = true;
    // A PEM file of further certificate authorities that connections to the
    // mail servers trust beside the system's (a private CA); empty: the
    // system's only. Set before the record is shared; no file or variable sets it.
    std::string mailCAFile;
    std::string dbHost = "localhost";
    int64_t dbPort = 3306;
    std::string dbName = "quillmar";
    std::string dbUser = "quillmar";
    std::string dbPass;
    std::string jwtSecret;
    int64_t syncInterval = 300;
    std::string attachmentDir = "./attachments";
    // The largest export file an administrator may upload to seed an
    // account (SEED_UPLOAD_MAX_BYTES); a larger upload answers 413.
    int64_t seedUploadMaxBytes = 2ll << 30;
    std::string port = "5174";
    bool spamLog = false;
    std::string spamLogDir = "./spam-logs";
    std::string sqlitePath = "quillmar.db";
    std::string autoTLSDomains;
    std::string autoTLSEmail;
    bool autoTLSStaging = false;
    std::string autoTLSCA;
    std::string autoTLSRootCert;
    bool disableHTTP = false;
    Key encryptionKey{};

    Config() = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    MailServer imapServer() const;
    MailServer smtpServer() const;
    void setMailServers(const MailServer& imap, const MailServer& smtp);

    Result<std::string> encryptPassword(std::string_view password) const;
    Result<std::string> decryptPassword(std::string_view stored) const;

private:
    mutable std::shared_mutex mailMu_;
};

// Builds the record: environment over built-in values, the stored-password
// key from the environment's session secret, then setup.json, then
// dbconfig.json. A faulty file is reported on standard error and skipped.
// Fails only when the key cannot be derived; the caller ends the program.
Result<std::unique_ptr<Config>> Load();

// The layers on their own, in the order Load applies them.
void readEnvironment(Config& c);
void applySetupFile(Config& c, const SetupFile& s);
void applyDBOverride(Config& c, const DBConfig& d);

// Fails when no layer gave a session secret; the process must not start then.
Result<void> requireSessionSecret(const Config& c);

}  // namespace quillmar::config

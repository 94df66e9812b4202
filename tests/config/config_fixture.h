// A clean configuration environment: every setting unset, and the two file
// paths pointing into a fresh folder (files absent until a test writes them).
#pragma once

#include "support/support.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::test {

inline constexpr const char* kConfigVariables[] = {
    "DOMAIN",           "ORIGIN",         "IMAP_HOST",        "IMAP_PORT",    "IMAP_TLS",
    "SMTP_HOST",        "SMTP_PORT",      "SMTP_TLS",         "DB_HOST",      "DB_PORT",
    "DB_NAME",          "DB_USER",        "DB_PASS",          "JWT_SECRET",   "SYNC_INTERVAL",
    "ATTACHMENT_DIR",   "PORT",           "SPAM_LOG",         "SPAM_LOG_DIR", "SQLITE_PATH",
    "AUTO_TLS_DOMAINS", "AUTO_TLS_EMAIL", "AUTO_TLS_STAGING", "AUTO_TLS_CA",  "AUTO_TLS_ROOT_CERT",
    "DISABLE_HTTP",     "SETUP_PATH",     "DBCONFIG_PATH",
};

class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kConfigVariables) env.unset(name);
        setupPath = dir.file("setup.json");
        dbPath = dir.file("dbconfig.json");
        env.set("SETUP_PATH", setupPath);
        env.set("DBCONFIG_PATH", dbPath);
    }

    TempDir dir;
    ScopedEnv env;
    std::string setupPath;
    std::string dbPath;
};

}  // namespace quillmar::test

// setup.json: an optional, hand-written file of settings layered over the
// environment. The system only reads it.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::config {

struct SetupTLS {
    std::string domains;
    std::string email;
    bool staging = false;
    bool disableHTTP = false;
};

struct SetupDB {
    std::string engine;
    std::string host;
    int64_t port = 0;
    std::string name;
    std::string user;
    std::string pass;
    std::string path;
};

struct SetupMail {
    std::string host;
    int64_t port = 0;
    bool tls = false;
};

// Sections are optional: present when the file has the key with an object.
struct SetupFile {
    std::string jwtSecret;
    std::string origin;
    std::optional<SetupTLS> autoTLS;
    std::optional<SetupDB> db;
    std::optional<SetupMail> imap;
    std::optional<SetupMail> smtp;
    std::string port;
    std::string attachmentDir;
    int64_t syncInterval = 0;
    bool spamLog = false;
    std::string spamLogDir;
};

// SETUP_PATH when set and non-empty, else "setup.json"; read on every call.
std::string setupPath();

// None when the file does not exist. A file that does not decode is an error
// ("parse <path>: <reason>") and nothing of it is returned.
Result<std::optional<SetupFile>> loadSetupFile();

// The same decoding of a given text; `path` only names it in errors.
Result<SetupFile> parseSetupFile(std::string_view text, const std::string& path);

}  // namespace quillmar::config

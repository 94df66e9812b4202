// Writing one account's mailbox export file from the shared database.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <functional>
#include <string>

namespace quillmar::mailexport {

struct ExportStats {
    int64_t messages = 0;
    int64_t labels = 0;
    int64_t mappings = 0;
};

struct ExportOptions {
    // The mail server the account synchronises with ("host:port"): an import
    // keeps the file's UIDs only on the same server.
    std::string imapServer;
    // Asked between pages of messages; true ends the export as canceled.
    std::function<bool()> stopRequested;
    // Messages written so far, after each page.
    std::function<void(int64_t written)> progress;
};

struct ExportResult {
    ExportStats stats;
    std::string sha256;  // of the finished file, lower-case hexadecimal
};

// Writes the file at `path` (its folder made 0700 when missing, the file
// 0600), first under `path` + ".tmp", created exclusively, then renamed over
// whatever is at `path`. On failure nothing is left but a file that was
// there before; the shared database is only read.
Result<ExportResult> exportMailbox(sql::Queryable& db, const std::string& email, const std::string& path,
                                   const ExportOptions& options = {});

// The SHA-256 of a file's bytes, streamed.
Result<std::string> sha256File(const std::string& path);

}  // namespace quillmar::mailexport

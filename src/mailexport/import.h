// Seeding an existing account from a mailbox export file: the file's labels
// made in the account, the messages it lacks inserted with bodies, flags,
// label links and folder mappings, and the links and mappings of the
// messages it has already (by Message-ID, else by sender, subject and date)
// added, in transactions of kImportBatch messages.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <functional>
#include <string>

namespace quillmar::mailexport {

inline constexpr int kImportBatch = 500;

struct ImportStats {
    int64_t labels = 0;    // labels of the file, each ensured in the account
    int64_t messages = 0;  // messages inserted
    int64_t labelMap = 0;  // file messages with at least one label link
    int64_t mappings = 0;  // folder mapping rows of the file
    int64_t skipped = 0;   // file messages the account had already
};

struct ImportOptions {
    // The mail server the account synchronises with ("host:port"): the
    // file's UIDs are kept only when it came from the same one and the
    // folder's UIDVALIDITY is the account's; otherwise they are unknown.
    std::string imapServer;
    // (processed, total) after every full batch, committed.
    std::function<void(int64_t processed, int64_t total)> progress;
    // Asked between batches; true ends the import as canceled after the
    // batches committed so far.
    std::function<bool()> stopRequested;
    // A sync point for tests: runs before each batch commits (1 for the
    // first); its failure fails the import there.
    std::function<Result<void>(int batch)> beforeCommit;
    // The largest file taken.
    std::uint64_t maxBytes = 4ull << 30;
};

// `target` is used as given (the caller normalises it). The file is checked
// as one from outside before anything is read.
Result<ImportStats> importMailbox(sql::Pool& db, const std::string& path, const std::string& target,
                                  const ImportOptions& options = {});

}  // namespace quillmar::mailexport

// The checks an export file from outside passes before anything reads it:
// a bounded regular file with a sound SQLite header, an intact database, and
// exactly the tables, columns and indexes of the format (no views, no
// triggers, nothing else).
#pragma once

#include "mailexport/file_db.h"
#include "platform/result.h"

#include <cstdint>
#include <string>

namespace quillmar::mailexport {

// The largest export file accepted from outside.
inline constexpr std::uint64_t kMaxUntrustedBytes = 4ull << 30;

// The file opened read-only with the untrusted settings, once it passed
// every check; Invalid with the reason otherwise.
Result<FileDB> openChecked(const std::string& path, std::uint64_t maxBytes = kMaxUntrustedBytes);

// One meta value of a checked file; "meta key \"k\" not found" when absent.
Result<std::string> readMeta(FileDB& file, const std::string& key);

// readMeta on the file at `path`, after the checks ("open export file: ..."
// when it does not exist).
Result<std::string> readMeta(const std::string& path, const std::string& key,
                             std::uint64_t maxBytes = kMaxUntrustedBytes);

}  // namespace quillmar::mailexport

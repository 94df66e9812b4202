// Whole-file reads and crash-safe replacement of small files (configuration,
// secrets).
#pragma once

#include "platform/result.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quillmar {

// The file's bytes. A missing file is an error of kind NotFound, so callers
// can treat "absent" apart from "unreadable".
Result<std::string> readFile(const std::string& path);

// Replaces path with content: writes path + ".tmp" (created fresh with exactly
// `mode`, before any byte goes in), syncs it and renames it over path. On any
// failure the temporary file is removed and an earlier file at path is left
// as it was.
Result<void> writeFileAtomic(const std::string& path, std::string_view content, mode_t mode);

}  // namespace quillmar

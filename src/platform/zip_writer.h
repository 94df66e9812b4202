// Zip archives built whole in memory, so that a failure can still be answered
// before any byte of the archive is sent.
#pragma once

#include "platform/result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::zip {

struct Entry {
    std::string name;  // the path inside the archive, "/" between folders
    std::string data;
    // Unix permission bits (0755, 0644) kept for unpackers that restore them.
    std::optional<std::uint32_t> mode;
    std::optional<std::chrono::sys_seconds> modified;
};

// Every entry compressed with Deflate, in the given order.
Result<std::string> build(const std::vector<Entry>& entries);

}  // namespace quillmar::zip

// Id lists bound as IN lists: one placeholder per id, cut into chunks that
// stay below both engines' parameter limits (SQLite: 32766, MariaDB: 65535).
#pragma once

#include "platform/sql/value.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillmar::db {

inline constexpr size_t kIdChunk = 500;

// "?, ?, ?" with n placeholders.
std::string placeholders(size_t n);

// The ids cut into consecutive pieces of at most `size`.
std::vector<std::span<const int64_t>> chunks(std::span<const int64_t> ids, size_t size = kIdChunk);

// Appends the ids to an argument list.
void appendIds(std::vector<sql::Value>& args, std::span<const int64_t> ids);

}  // namespace quillmar::db

/*
 * Supports IN lists: chunks cuts the ids, and each piece then gives its size to placeholders and
 * its values to appendIds, so markers and arguments match.
 */
#include "db/idlist.h"

namespace quillmar::db {

std::string placeholders(size_t n) {
    std::string out;
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

// The pieces view the caller's ids, which must outlive them. `size` must be above 0; 1200 ids at
// 500 give 500, 500 and 200.
std::vector<std::span<const int64_t>> chunks(std::span<const int64_t> ids, size_t size) {
    std::vector<std::span<const int64_t>> out;
    for (size_t at = 0; at < ids.size(); at += size) out.push_back(ids.subspan(at, std::min(size, ids.size() - at)));
    return out;
}

void appendIds(std::vector<sql::Value>& args, std::span<const int64_t> ids) {
    for (int64_t id : ids) args.emplace_back(id);
}

}  // namespace quillmar::db

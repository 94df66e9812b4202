/*
 * Vets a database file in stages and hands it over open. openChecked looks at the file's type and
 * size, checkHeader reads the first 100 bytes without SQLite, and the engine opens the file only
 * after both; the damage check and the schema check then run on the open database. The first
 * failure ends the sequence, so a later stage can rely on the earlier ones. readMeta on a path
 * goes through all of this, while readMeta on a FileDB checks nothing and expects a file that
 * openChecked returned.
 */
#include "mailexport/checks.h"

#include "platform/quote.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

namespace quillmar::mailexport {
namespace {

// Marks the file's content as the cause, so callers can tell a rejected file from one that could
// not be opened.
Result<void> invalid(std::string why) { return fail(std::move(why), ErrorKind::Invalid); }

// SQLite stores its header numbers with the high byte first; the bytes 00 00 01 00 give 256. Four
// bytes must be readable at p.
uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The header must describe the file as it is: a page count that disagrees
// with the size would have the engine believe in pages that do not exist.
Result<void> checkHeader(const std::string& path, std::uint64_t size) {
    std::array<unsigned char, 100> h{};
    std::ifstream in(path, std::ios::binary);
    // An empty file or one shorter than the 100-byte header fails here, so the fixed offsets below
    // are within what was read.
    if (!in.read(reinterpret_cast<char*>(h.data()), h.size())) return invalid("file is not a database");
    static constexpr char kMagic[] = "SQLite format 3";
    // The length of 16 includes the terminating null, which is part of the signature in the file.
    if (std::string_view(reinterpret_cast<const char*>(h.data()), 16) != std::string_view(kMagic, 16))
        return invalid("file is not a database");
    // The bytes 10 00 (hex) give 4096. A size of 65536 does not fit in two bytes, and the format
    // stores it as 1.
    uint32_t pageSize = (uint32_t(h[16]) << 8) | h[17];
    if (pageSize == 1) pageSize = 65536;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
    // 992 and is refused. Zero already fails the lower bound.
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) return invalid("database header: invalid page size");
    if (h[18] != 1 || h[19] != 1) return invalid("database header: write-ahead log files are not accepted");
    const uint32_t pages = be32(&h[28]);
    // The product is taken in 64 bits because a 32-bit page count times the page size can exceed
    // 32 bits. Three pages of 4096 bytes match a file of 12288 bytes and no other size.
    if (size % pageSize != 0 || uint64_t(pages) * pageSize != size)
        return invalid(fmt::format("database header: {} pages of {} bytes do not match the file size of {} bytes",
                                   pages, pageSize, size));
    return {};
}

// What checkSchema expects of one table: its exact name, its columns in order, and whether a file
// may do without it.
struct Shape {
    const char* table;
    std::vector<std::string> columns;
    bool required;
};

// checkSchema uses this list both ways, to refuse tables that are not in it and to find required
// ones that are absent. A column added to the format has to be added here at the same position, or
// files that carry it are refused.
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> s = {
        {"meta", {"key", "value"}, true},
        {"labels", {"id", "name", "slug", "color", "is_system", "is_hidden", "sort_order"}, true},
        {"messages",
         {"id",         "message_id",    "thread_id", "in_reply_to", "subject",     "from_address",    "from_name",
          "to_address", "cc_address",    "reply_to",  "date",        "size",        "has_attachments", "body_text",
          "body_html",  "internal_date", "is_read",   "is_starred",  "is_answered", "is_forwarded",    "is_draft",
          "is_archived"},
         true},
        {"message_labels", {"message_id", "label_slug"}, true},
        {"message_mailboxes", {"message_id", "mailbox", "uid", "is_current"}, true},
        // Files from installations that did not record folder validity lack it.
        {"mailbox_state", {"mailbox", "uid_validity"}, false},
    };
    return s;
}

// Indexes that a file may have; a missing one is not an error.
const std::set<std::string>& knownIndexes() {
    static const std::set<std::string> s = {"idx_msg_date", "idx_ml_label", "idx_mm_mailbox"};
    return s;
}

Result<void> checkIntegrity(FileDB& file) {
    // The argument stops the check at the first problem, so one row is enough: either ok or the
    // description of that problem.
    QM_TRY_ASSIGN(auto st, file.prepare("PRAGMA quick_check(1)"));
    QM_TRY_ASSIGN(bool row, st.step());
    if (!row) return invalid("database check gave no answer");
    if (auto verdict = st.text(0); verdict != "ok") return invalid("database is damaged: " + verdict);
    return {};
}

Result<void> checkSchema(FileDB& file) {
    // Lists all objects of the file, so views and triggers show up here and are refused in the
    // last branch below.
    QM_TRY_ASSIGN(auto st, file.prepare("SELECT type, name, tbl_name FROM sqlite_schema"));
    std::set<std::string> tables;
    for (;;) {
        QM_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        const auto type = st.text(0), name = st.text(1), table = st.text(2);
        if (type == "table") {
            bool known = false;
            for (const auto& s : shapes()) known = known || name == s.table;
            if (!known) return invalid("unexpected table " + quote(name));
            tables.insert(name);
        } else if (type == "index") {
            // The engine's own indexes of UNIQUE and PRIMARY KEY constraints.
            if (!knownIndexes().contains(name) && !name.starts_with("sqlite_autoindex_"))
                return invalid("unexpected index " + quote(name));
        } else {
            return invalid(fmt::format("unexpected {} {}", type, quote(name)));
        }
    }
    // The second pass goes from the expected tables to the file. An optional table may be absent,
    // but when present its columns must match like those of the others.
    for (const auto& s : shapes()) {
        if (!tables.contains(s.table)) {
            if (s.required) return invalid(fmt::format("missing table {}", quote(s.table)));
            continue;
        }
        QM_TRY_ASSIGN(auto info, file.prepare(fmt::format("PRAGMA table_info({})", s.table)));
        std::vector<std::string> columns;
        for (;;) {
            QM_TRY_ASSIGN(bool row, info.step());
            if (!row) break;
            columns.push_back(info.text(1));
        }
        // Compares names, number and order, so one extra column or two swapped ones refuse the
        // file.
        if (columns != s.columns) return invalid(fmt::format("table {} has unexpected columns", quote(s.table)));
    }
    return {};
}

}  // namespace

Result<FileDB> openChecked(const std::string& path, std::uint64_t maxBytes) {
    std::error_code ec;
    // The status is that of the path itself: a symbolic link is not followed and is refused below
    // as not a regular file.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status))
        return fail("open export file: " + (ec ? ec.message() : std::string("no such file")));
    if (!std::filesystem::is_regular_file(status)) return fail("not a regular file", ErrorKind::Invalid);
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail("open export file: " + ec.message());
    if (size > maxBytes) return fail(fmt::format("file is larger than {} bytes", maxBytes), ErrorKind::Invalid);
    // Has to come before the engine opens the file, since it keeps a false page count away from
    // it.
    QM_TRY(checkHeader(path, size));
    auto file = FileDB::openUntrusted(path);
    if (!file) return failWith("open sqlite: ", file.error());
    QM_TRY(checkIntegrity(*file));
    QM_TRY(checkSchema(*file));
    return std::move(*file);
}

Result<std::string> readMeta(FileDB& file, const std::string& key) {
    QM_TRY_ASSIGN(auto st, file.prepare("SELECT value FROM meta WHERE key = ?"));
    st.bind(1, std::string_view(key));
    QM_TRY_ASSIGN(bool row, st.step());
    // A missing key has its own error kind, so callers can tell it from a failed query.
    if (!row) return fail(fmt::format("meta key {} not found", quote(key)), ErrorKind::NotFound);
    return st.text(0);
}

Result<std::string> readMeta(const std::string& path, const std::string& key, std::uint64_t maxBytes) {
    // The checks are repeated on each call; to read several keys, open the file once and use the
    // other overload.
    QM_TRY_ASSIGN(auto file, openChecked(path, maxBytes));
    return readMeta(file, key);
}

}  // namespace quillmar::mailexport

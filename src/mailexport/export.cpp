/*
 * Copies one account's mail into a new SQLite file and returns the counts with the file's SHA-256.
 * exportMailbox writes to a temporary file beside the target, closes it, renames it into place and
 * then hashes it, so a failed export leaves an earlier file at the target untouched up to the
 * rename. writeFile fills the database in a fixed order: schema, meta, labels, messages, mappings.
 * Labels precede messages because the map from label id to slug, built while they are written, is
 * what writeMessages uses for its links. One ExportStats is passed along and counts the rows.
 */
#include "mailexport/export.h"

#include "db/counts.h"
#include "db/labels.h"
#include "db/mailbox_export.h"
#include "mailexport/file_db.h"
#include "mailexport/format.h"
#include "platform/timeutil.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

namespace quillmar::mailexport {
namespace {

// An absent time stays absent instead of being formatted as some default date.
std::optional<std::string> timeText(const std::optional<sql::Time>& t) {
    if (!t) return std::nullopt;
    return timeutil::formatUtc(*t);
}

// The temporary file goes whenever the export returns; after the rename
// there is nothing left to remove.
struct TempFile {
    std::string path;
    ~TempFile() {
        // The error code form keeps the destructor from throwing; a file that is already gone is
        // not an error.
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

Result<void> makeFolder(const std::filesystem::path& dir) {
    // A bare file name has an empty parent: the export goes to the working directory, whose
    // permissions are left alone.
    if (dir.empty()) return {};
    std::error_code ec;
    // A folder that already exists is no error, and the mode set below then replaces the one it
    // had.
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    // Exports hold whole mailboxes: only the server's own user may list them.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) return fail(ec.message());
    return {};
}

// Writes messages page by page with two prepared statements, all in one transaction, so that
// SQLite does not commit after each row.
Result<void> writeMessages(FileDB& file, sql::Queryable& db, const std::string& email,
                           const std::unordered_map<int64_t, std::string>& slugs, const ExportOptions& options,
                           ExportStats& stats) {
    // The column order here is the order of the binds below and the two must change together: id
    // is 1, the nine texts are 2 to 10, date to has_attachments 11 to 13, the bodies 14 and 15,
    // internal_date 16 and the six flags 17 to 22.
    QM_TRY_ASSIGN(auto insert,
                  file.prepare("INSERT OR REPLACE INTO messages (id, message_id, thread_id, in_reply_to, subject, "
                               "from_address, from_name, to_address, cc_address, reply_to, date, size, "
                               "has_attachments, body_text, body_html, internal_date, is_read, is_starred, "
                               "is_answered, is_forwarded, is_draft, is_archived) VALUES "
                               "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    QM_TRY_ASSIGN(auto link,
                  file.prepare("INSERT OR IGNORE INTO message_labels (message_id, label_slug) VALUES (?, ?)"));
    QM_TRY(file.exec("BEGIN"));
    auto r = db::forEachExportPage(db, email, [&](std::vector<db::ExportMessage>& page) -> Result<void> {
        // Asked once per page, before its first row, so a cancellation takes effect between pages
        // and not within one.
        if (options.stopRequested && options.stopRequested()) return fail("export canceled", ErrorKind::Canceled);
        for (const auto& m : page) {
            int i = 1;
            insert.bind(i++, m.id);
            // The list holds pointers, so walking it copies no text. Its order follows the columns
            // from message_id to reply_to.
            for (const auto* t : {&m.messageID, &m.threadID, &m.inReplyTo, &m.subject, &m.fromAddress, &m.fromName,
                                  &m.toAddress, &m.ccAddress, &m.replyTo})
                insert.bindRef(i++, *t);
            insert.bind(i++, timeText(m.date));
            insert.bind(i++, m.size);
            insert.bind(i++, int64_t(m.hasAttachments));
            insert.bindRef(i++, m.bodyText);
            insert.bindRef(i++, m.bodyHTML);
            insert.bind(i++, timeText(m.internalDate));
            for (bool f : {m.read, m.starred, m.answered, m.forwarded, m.draft, m.archived})
                insert.bind(i++, int64_t(f));
            if (auto w = insert.run(); !w) return failWith(fmt::format("write message {}: ", m.id), w.error());
            ++stats.messages;
            // Links are stored by slug, not by id. The message row goes in first, so a link does
            // not precede its message.
            for (int64_t labelID : m.labelIDs) {
                auto slug = slugs.find(labelID);
                if (slug == slugs.end()) continue;  // a link to a label the account no longer has
                link.bind(1, m.id);
                link.bind(2, std::string_view(slug->second));
                QM_TRY(link.run());
            }
        }
        // Reports the running total after a page, not the size of that page.
        if (options.progress) options.progress(stats.messages);
        return {};
    });
    // A cancellation gets no prefix, so its message does not read like a failure to load.
    if (!r) return failWith(r.error().is(ErrorKind::Canceled) ? "" : "load messages: ", r.error());
    // The error returns above skip this commit. No rollback is needed, because exportMailbox then
    // drops the whole temporary file.
    return file.exec("COMMIT");
}

// Writes where each message lies on the server, followed by the validity of the folders, in a
// single transaction.
Result<void> writeMappings(FileDB& file, sql::Queryable& db, const std::string& email, ExportStats& stats) {
    QM_TRY_ASSIGN(auto insert, file.prepare("INSERT OR IGNORE INTO message_mailboxes (message_id, mailbox, uid, "
                                            "is_current) VALUES (?, ?, ?, ?)"));
    QM_TRY(file.exec("BEGIN"));
    QM_TRY(db::getMailboxMappings(db, email, [&](const std::vector<models::MailboxMapping>& batch) -> Result<void> {
        for (const auto& m : batch) {
            insert.bind(1, m.messageID);
            insert.bind(2, std::string_view(m.mailbox));
            insert.bind(3, m.uid);
            insert.bind(4, int64_t(m.current));
            if (auto w = insert.run(); !w) return failWith("write mapping: ", w.error());
            ++stats.mappings;
        }
        return {};
    }));
    // In IMAP a UID has meaning only together with its folder's UIDVALIDITY, so these values
    // accompany the mappings that hold the UIDs.
    QM_TRY_ASSIGN(auto validities, db::uidValidities(db, email));
    QM_TRY_ASSIGN(auto state,
                  file.prepare("INSERT OR REPLACE INTO mailbox_state (mailbox, uid_validity) VALUES (?, ?)"));
    for (const auto& [mailbox, validity] : validities) {
        state.bind(1, std::string_view(mailbox));
        state.bind(2, validity);
        if (auto w = state.run(); !w) return failWith("write mapping: ", w.error());
    }
    return file.exec("COMMIT");
}

Result<ExportStats> writeFile(FileDB& file, sql::Queryable& db, const std::string& email,
                              const ExportOptions& options) {
    ExportStats stats;
    // Without a journal or syncing, a crash can leave a broken file. That is acceptable because
    // the file is a new temporary one, dropped on failure. Both settings have to come before the
    // first BEGIN, since SQLite does not change them inside a transaction.
    if (auto r = file.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF"); !r)
        return failWith("open sqlite: ", r.error());
    if (auto r = file.exec(kSchema); !r) return failWith("create sqlite schema: ", r.error());
    {
        auto meta = file.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
        if (!meta) return failWith("write meta: ", meta.error());
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        // The array owns its strings and outlives the loop, so the views bound below stay valid
        // while the statement runs.
        const std::pair<std::string, std::string> rows[] = {
            {"app", std::string(kAppID)},
            {"schema_version", std::to_string(kSchemaVersion)},
            {"source_email", email},
            {"exported_at", timeutil::formatUtc(now)},
            {"imap_server", options.imapServer},
        };
        for (const auto& [k, v] : rows) {
            meta->bind(1, std::string_view(k));
            meta->bind(2, std::string_view(v));
            if (auto r = meta->run(); !r) return failWith("write meta: ", r.error());
        }
    }
    // Loaded in full before any message is written, as the slug map must be complete by then.
    auto labels = db::getLabels(db, email);
    if (!labels) return failWith("load labels: ", labels.error());
    std::unordered_map<int64_t, std::string> slugs;
    {
        // A plain INSERT, unlike the one for messages: a label that breaks a constraint of the
        // schema fails the export instead of replacing a row.
        QM_TRY_ASSIGN(auto insert, file.prepare("INSERT INTO labels (id, name, slug, color, is_system, is_hidden, "
                                                "sort_order) VALUES (?, ?, ?, ?, ?, ?, ?)"));
        for (const auto& l : *labels) {
            insert.bind(1, l.id);
            insert.bind(2, std::string_view(l.name));
            insert.bind(3, std::string_view(l.slug));
            insert.bind(4, std::string_view(l.color));
            insert.bind(5, int64_t(l.isSystem));
            insert.bind(6, int64_t(l.isHidden));
            insert.bind(7, int64_t(l.sortOrder));
            if (auto r = insert.run(); !r) return failWith(fmt::format("write label {}: ", l.slug), r.error());
            ++stats.labels;
            // writeMessages skips label ids that are not in this map.
            slugs.emplace(l.id, l.slug);
        }
    }
    QM_TRY(writeMessages(file, db, email, slugs, options, stats));
    if (auto r = writeMappings(file, db, email, stats); !r) return failWith("export mailbox mappings: ", r.error());
    return stats;
}

}  // namespace

// Hashes the file piece by piece and returns the digest in lower-case hexadecimal.
Result<std::string> sha256File(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: no digest");
    // 65536 bytes are read at a time, so memory use does not grow with the size of the export.
    std::vector<char> buf(1 << 16);
    for (;;) {
        const size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
        // A short read means either the end or an error, and ferror tells which. A file of exactly
        // 131072 bytes gives two full reads and then one of zero bytes, which ends the loop.
        if (n < buf.size()) {
            if (std::ferror(f.get())) return fail(fmt::format("read {}: {}", path, std::strerror(errno)));
            break;
        }
    }
    // Large enough for any digest OpenSSL offers. SHA-256 sets len to 32, so the result has 64
    // characters.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // The high half of the byte goes first: 0xa7 becomes a7.
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

Result<ExportResult> exportMailbox(sql::Queryable& db, const std::string& email, const std::string& path,
                                   const ExportOptions& options) {
    if (auto r = makeFolder(std::filesystem::path(path).parent_path()); !r)
        return failWith("create export dir: ", r.error());
    // The temporary file is in the same folder as the target because a rename cannot cross file
    // systems. It is declared before any work, so its destructor covers all the returns below.
    TempFile temp{path + ".tmp"};
    std::error_code ec;
    // A file left by an interrupted run would make the exclusive open fail. The error code is not
    // looked at here, since a file that could not be removed shows up in that open.
    std::filesystem::remove(temp.path, ec);
    // Made here, exclusively and private, before the engine opens it.
    const int fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("open sqlite: {}: {}", temp.path, std::strerror(errno)));
    ::close(fd);
    ExportStats stats;
    {
        auto file = FileDB::create(temp.path);
        if (!file) return failWith("open sqlite: ", file.error());
        QM_TRY_ASSIGN(stats, writeFile(*file, db, email, options));
        // Closed explicitly so that an error at this point is reported and stops the rename.
        if (auto r = file->close(); !r) return failWith("close sqlite: ", r.error());
    }
    // Replaces an existing file at the target in one step, so a reader finds either the old export
    // or the complete new one.
    std::filesystem::rename(temp.path, path, ec);
    if (ec) return fail("finalize export file: " + ec.message());
    // Taken from the file in its final place. If reading fails, the caller gets an error although
    // the finished export remains at the target.
    QM_TRY_ASSIGN(auto digest, sha256File(path));
    return ExportResult{stats, std::move(digest)};
}

}  // namespace quillmar::mailexport

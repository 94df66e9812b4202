/*
 * Stores message attachments, sharing equal content between one owner's messages, and reads them
 * back. A row in attachments holds the bytes and names the message that first stored it; a row in
 * message_inline_images links a message to an attachment under a content id, with that message's
 * own name and type for the part. Listing, counting and checking therefore look at own rows,
 * through attachments.message_id, and at linked rows, with the owner tested through
 * messages.email. readAttachmentFile works apart from the database and reads a file below a given
 * folder.
 */
#include "db/attachments.h"

#include "platform/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quillmar::db {
namespace {

namespace fs = std::filesystem;

// Used where no link is joined, so the row's own names apply. Like kLinkedNaming it yields two
// columns, filename and then content type.
constexpr std::string_view kOwnNaming = "COALESCE(a.filename, ''), COALESCE(a.content_type, '')";

// The listing columns; naming and content id differ between own and linked rows.
std::string listColumns(std::string_view naming, std::string_view contentID) {
    // scanListed and scanWithContent read these columns by position, so a change of order here
    // must be made there too. COALESCE turns NULL into empty text or zero, which fits the plain
    // fields they fill.
    return "a.id, a.message_id, " + std::string(naming) + ", " + std::string(contentID) +
           ", COALESCE(a.size, 0), COALESCE(a.storage_path, '')";
}

// The message's own rows and its linked rows, each limited to a message of the owner.
constexpr std::string_view kOwnRows =
    " FROM attachments a JOIN messages m ON m.id = a.message_id WHERE a.message_id = ? AND m.email = ?";
// The own rows with the message's own link, for how the message names them.
constexpr std::string_view kOwnRowsNamed =
    " FROM attachments a JOIN messages m ON m.id = a.message_id LEFT JOIN message_inline_images l "
    "ON l.attachment_id = a.id AND l.message_id = a.message_id WHERE a.message_id = ? AND m.email = ?";
// The owner is tested on the message that holds the link, not on the one that first stored the
// attachment.
constexpr std::string_view kLinkedRows =
    " FROM message_inline_images l JOIN attachments a ON a.id = l.attachment_id "
    "JOIN messages m ON m.id = l.message_id WHERE l.message_id = ? AND m.email = ?";

Result<void> scanListed(const sql::Rows& rows, models::Attachment& a) {
    return rows.scan(a.id, a.messageID, a.filename, a.contentType, a.contentID, a.size, a.storagePath);
}

// Expects a.content as one more column after those of listColumns. NULL content is no error and
// leaves the model's content as it was.
Result<void> scanWithContent(const sql::Rows& rows, models::Attachment& a) {
    std::optional<sql::Blob> content;
    if (auto r = rows.scan(a.id, a.messageID, a.filename, a.contentType, a.contentID, a.size, a.storagePath, content);
        !r)
        return r;
    if (content) a.content = std::move(content->bytes);
    return {};
}

// Whether any (content type, content id) row of the query is a file attachment.
Result<bool> anyFileAttachment(sql::Queryable& pool, const std::string& statement, std::string_view email,
                               int64_t messageID) {
    QM_TRY_ASSIGN(auto rows, pool.select<std::string, std::string>(statement, {messageID, email}));
    // Rows are judged here by isInlineImage, the same test getAttachments applies, so that the
    // check and the listing agree on what a file is.
    return std::ranges::any_of(rows,
                               [](const auto& r) { return !models::isInlineImage(std::get<0>(r), std::get<1>(r)); });
}

// The link carries how this message names the part, so that content shared
// with another message keeps this message's name and type.
Result<int64_t> linkAttachment(sql::Queryable& q, int64_t messageID, int64_t attachmentID, std::string_view contentID,
                               std::string_view filename, std::string_view contentType) {
    // If the link's key already exists, IGNORE leaves the old link with its old name, and the id
    // is returned all the same.
    QM_TRY(
        q.exec("INSERT IGNORE INTO message_inline_images (message_id, attachment_id, content_id, filename, "
               "content_type) VALUES (?, ?, ?, ?, ?)",
               {messageID, attachmentID, contentID, filename, contentType}));
    return attachmentID;
}

// Links written before they carried a name fall back to the row's.
constexpr std::string_view kLinkedNaming =
    "COALESCE(l.filename, a.filename, ''), COALESCE(l.content_type, a.content_type, '')";

std::unexpected<Error> fileNotFound(const std::string& why) {
    return fail("attachment file not found: " + why, ErrorKind::NotFound);
}

}  // namespace

Result<int64_t> insertAttachment(sql::Queryable& q, std::string_view email, int64_t messageID,
                                 std::string_view filename, std::string_view contentType, std::string_view contentID,
                                 std::string content) {
    // The hash has to be taken before the content is moved into the insert below.
    const std::string hash = crypto::sha256Hex(content);
    // One transaction, so a failed link leaves no row that no message reaches.
    return sql::withTx(q, [&](sql::Tx& tx) -> Result<int64_t> {
        // Ownership is tested first, so another user's message id ends in NotFound before anything
        // is written.
        QM_TRY_ASSIGN(auto owned, tx.scalar<int64_t>("SELECT COUNT(*) FROM messages WHERE id = ? AND email = ?",
                                                     {messageID, email}));
        if (owned.value_or(0) == 0) return fail("message not found", ErrorKind::NotFound);

        // The same part stored again keeps its link.
        // Names compare byte for byte here, not by the server's collation.
        QM_TRY_ASSIGN(auto linked,
                      tx.select<int64_t, std::string, std::string>(
                          "SELECT a.id, " + std::string(kLinkedNaming) +
                              " FROM message_inline_images l JOIN attachments a ON a.id = l.attachment_id WHERE "
                              "l.message_id = ? AND l.content_id = ? AND a.email = ? AND a.content_hash = ? "
                              "ORDER BY a.id",
                          {messageID, contentID, email, hash}));
        for (const auto& [id, name, type] : linked)
            if (name == filename && type == contentType) return id;
        // Another part of this message with the same bytes is a link of its
        // own: to a stored copy the message does not link under this content
        // id yet, else to a copy of its own.
        QM_TRY_ASSIGN(auto existing,
                      tx.scalar<int64_t>("SELECT a.id FROM attachments a WHERE a.email = ? AND a.content_hash = ? AND "
                                         "NOT EXISTS (SELECT 1 FROM message_inline_images l WHERE l.attachment_id = "
                                         "a.id AND l.message_id = ? AND l.content_id = ?) ORDER BY a.id LIMIT 1",
                                         {email, hash, messageID, contentID}));
        // Say message 1 stores the same bytes twice under one content id, as a.pdf and b.pdf. The
        // first becomes row 5; for the second, row 5 is already linked under that id, so a new row
        // 6 is made. Message 2 storing these bytes then gets a link to row 5, with its own name.
        if (existing) return linkAttachment(tx, messageID, *existing, contentID, filename, contentType);

        // An empty content id becomes NULL in this row but stays an empty string in the link. The
        // braced list is evaluated left to right, so content.size() is read before the move
        // empties content.
        QM_TRY_ASSIGN(
            auto inserted,
            tx.exec(
                "INSERT INTO attachments (message_id, filename, content_type, content_id, size, storage_path, content, "
                "content_hash, email) VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?)",
                {messageID, filename, contentType, contentID.empty() ? sql::Value() : sql::Value(contentID),
                 int64_t(content.size()), sql::Blob{std::move(content)}, hash, email}));
        // The storing message gets a link as well, since the duplicate search above and
        // getInlineAttachments go by links.
        return linkAttachment(tx, messageID, inserted.lastInsertId, contentID, filename, contentType);
    });
}

// Lists file attachments without their bytes, own rows first and then linked ones, leaving inline
// images out. An attachment accepted in both passes is kept from the first, so its content id is
// the row's and not the link's.
Result<std::vector<models::Attachment>> getAttachments(sql::Queryable& q, std::string_view email, int64_t messageID) {
    std::vector<models::Attachment> out;
    {
        // The enclosing block destroys this result set before the second query starts on the same
        // q.
        QM_TRY_ASSIGN(auto rows, q.query("SELECT " + listColumns(kLinkedNaming, "COALESCE(a.content_id, '')") +
                                             std::string(kOwnRowsNamed) + " ORDER BY a.id",
                                         {messageID, email}));
        for (;;) {
            QM_TRY_ASSIGN(auto more, rows.next());
            if (!more) break;
            models::Attachment a;
            QM_TRY(scanListed(rows, a));
            if (models::isInlineImage(a.contentType, a.contentID)) continue;
            // The left join repeats an own row for each content id the message links it under.
            if (std::any_of(out.begin(), out.end(), [&](const models::Attachment& o) { return o.id == a.id; }))
                continue;
            out.push_back(std::move(a));
        }
    }
    auto rows = q.query("SELECT " + listColumns(kLinkedNaming, "l.content_id") + std::string(kLinkedRows) +
                            " ORDER BY a.id, l.content_id",
                        {messageID, email});
    // The own rows are already a usable answer.
    if (!rows) return out;
    for (;;) {
        // Just a failure to start the query falls back to the own rows; an error while stepping or
        // scanning fails the whole call.
        QM_TRY_ASSIGN(auto more, rows->next());
        if (!more) break;
        models::Attachment a;
        QM_TRY(scanListed(*rows, a));
        if (models::isInlineImage(a.contentType, a.contentID)) continue;
        // A row is listed once, also when the message links it under two content ids.
        if (std::any_of(out.begin(), out.end(), [&](const models::Attachment& o) { return o.id == a.id; })) continue;
        out.push_back(std::move(a));
    }
    return out;
}

// Returns the linked rows with their bytes and does not filter by isInlineImage, so linked files
// appear too. An attachment linked under two content ids gives two entries, one for each id.
Result<std::vector<models::Attachment>> getInlineAttachments(sql::Queryable& q, std::string_view email,
                                                             int64_t messageID) {
    QM_TRY_ASSIGN(auto rows, q.query("SELECT " + listColumns(kLinkedNaming, "l.content_id") + ", a.content" +
                                         std::string(kLinkedRows),
                                     {messageID, email}));
    std::vector<models::Attachment> out;
    for (;;) {
        QM_TRY_ASSIGN(auto more, rows.next());
        if (!more) break;
        models::Attachment a;
        QM_TRY(scanWithContent(rows, a));
        out.push_back(std::move(a));
    }
    return out;
}

// The email must own either the message that stored the attachment or one that links to it. EXISTS
// instead of joins returns the row once, however many messages link it. An unknown id and another
// user's attachment both give none.
Result<std::optional<models::Attachment>> getAttachmentContent(sql::Queryable& q, std::string_view email,
                                                               int64_t attachmentID) {
    auto rows = q.query("SELECT " + listColumns(kOwnNaming, "COALESCE(a.content_id, '')") +
                            ", a.content FROM attachments a WHERE a.id = ? AND ("
                            "EXISTS (SELECT 1 FROM messages m WHERE m.id = a.message_id AND m.email = ?) OR "
                            "EXISTS (SELECT 1 FROM message_inline_images l JOIN messages m ON m.id = l.message_id "
                            "WHERE l.attachment_id = a.id AND m.email = ?))",
                        {attachmentID, email, email});
    if (!rows) return std::unexpected(rows.error());
    QM_TRY_ASSIGN(auto more, rows->next());
    if (!more) return std::nullopt;
    models::Attachment a;
    QM_TRY(scanWithContent(*rows, a));
    return a;
}

// Supplies the name a given message uses for a part, which getAttachmentContent cannot know, as it
// takes no message. With several links to one attachment, the lowest content id decides, which
// keeps the answer stable.
Result<std::optional<AttachmentNaming>> getLinkNaming(sql::Queryable& q, std::string_view email, int64_t messageID,
                                                      int64_t attachmentID) {
    QM_TRY_ASSIGN(auto row, q.selectOne<std::string, std::string>(
                                "SELECT " + std::string(kLinkedNaming) + std::string(kLinkedRows) +
                                    " AND l.attachment_id = ? ORDER BY l.content_id LIMIT 1",
                                {messageID, email, attachmentID}));
    if (!row) return std::nullopt;
    return AttachmentNaming{std::move(std::get<0>(*row)), std::move(std::get<1>(*row))};
}

// Brings content_id into the link table's primary key, so that one message can link an attachment
// under several ids. Each dialect first asks whether the column is already in the key, which makes
// a repeated call change nothing.
Result<void> keyAttachmentLinksByContentID(sql::Queryable& q) {
    if (!q.isSQLite()) {
        QM_TRY_ASSIGN(auto keyed,
                      q.scalar<int64_t>("SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = "
                                        "DATABASE() AND TABLE_NAME = 'message_inline_images' AND CONSTRAINT_NAME = "
                                        "'PRIMARY' AND COLUMN_NAME = 'content_id'"));
        if (keyed.value_or(0) > 0) return {};
        // Dropping and adding in one statement avoids a state in which the table has no primary
        // key.
        QM_TRY(
            q.exec("ALTER TABLE message_inline_images DROP PRIMARY KEY, "
                   "ADD PRIMARY KEY (message_id, attachment_id, content_id)"));
        return {};
    }
    // pk is the column's position in the primary key, counted from 1, and 0 for a column outside
    // it.
    QM_TRY_ASSIGN(auto keyed, q.scalar<int64_t>("SELECT COUNT(*) FROM pragma_table_info('message_inline_images') "
                                                "WHERE name = 'content_id' AND pk > 0"));
    if (keyed.value_or(0) > 0) return {};
    // SQLite cannot change a primary key in place: the table is rebuilt.
    return sql::withTx(q, [](sql::Tx& tx) -> Result<void> {
        QM_TRY(
            tx.exec("CREATE TABLE message_inline_images_keyed (message_id INTEGER NOT NULL, attachment_id INTEGER "
                    "NOT NULL, content_id TEXT NOT NULL, filename TEXT NULL, content_type TEXT NULL, PRIMARY KEY "
                    "(message_id, attachment_id, content_id))"));
        QM_TRY(
            tx.exec("INSERT INTO message_inline_images_keyed (message_id, attachment_id, content_id, filename, "
                    "content_type) SELECT message_id, attachment_id, content_id, filename, content_type FROM "
                    "message_inline_images"));
        // The old table may go only after its rows are copied, and the rename needs its name to be
        // free. The transaction keeps a failure between these steps from losing the table.
        QM_TRY(tx.exec("DROP TABLE message_inline_images"));
        QM_TRY(tx.exec("ALTER TABLE message_inline_images_keyed RENAME TO message_inline_images"));
        // An index is dropped along with its table, so this one has to be made again on the
        // rebuilt table.
        QM_TRY(tx.exec("CREATE INDEX IF NOT EXISTS idx_mii_attachment ON message_inline_images (attachment_id)"));
        return {};
    });
}

// Counts the links getInlineAttachments would return without loading content; like it, this
// includes links to files.
Result<bool> hasInlineAttachments(sql::Queryable& q, std::string_view email, int64_t messageID) {
    QM_TRY_ASSIGN(
        auto n, q.scalar<int64_t>("SELECT COUNT(*) FROM message_inline_images l JOIN messages m ON m.id = l.message_id "
                                  "WHERE l.message_id = ? AND m.email = ?",
                                  {messageID, email}));
    return n.value_or(0) > 0;
}

Result<bool> hasFileAttachments(sql::Queryable& q, std::string_view email, int64_t messageID) {
    auto own = anyFileAttachment(
        q, "SELECT COALESCE(a.content_type, ''), COALESCE(a.content_id, '')" + std::string(kOwnRows), email, messageID);
    // A file among the own rows, or an error, settles the answer. Otherwise the linked rows are
    // tested with the link's content id, since an image can be inline in one message and not in
    // another.
    if (!own || *own) return own;
    return anyFileAttachment(q, "SELECT COALESCE(a.content_type, ''), l.content_id" + std::string(kLinkedRows), email,
                             messageID);
}

// Stores the caller's value without comparing it with the attachments. A message that is unknown
// or another user's matches no row and is no error.
Result<void> setHasAttachments(sql::Queryable& q, std::string_view email, int64_t messageID, bool has) {
    QM_TRY(q.exec("UPDATE messages SET has_attachments = ? WHERE id = ? AND email = ?", {has, messageID, email}));
    return {};
}

Result<int64_t> getAttachmentCount(sql::Queryable& q, std::string_view email, int64_t messageID) {
    // UNION removes duplicates, so own rows 5 and 6 with links to 5, 6 and 9 count as 3. Inline
    // images are included, so the count can exceed the length of the getAttachments list. Each
    // half needs its own pair of parameters.
    QM_TRY_ASSIGN(auto n, q.scalar<int64_t>("SELECT COUNT(*) FROM (SELECT a.id" + std::string(kOwnRows) +
                                                " UNION SELECT a.id" + std::string(kLinkedRows) + ") owned_or_linked",
                                            {messageID, email, messageID, email}));
    return n.value_or(0);
}

// Resolves storagePath below attachmentDir and returns the file's bytes. Refused paths and failed
// reads alike come back as NotFound, with the reason in the text.
Result<std::string> readAttachmentFile(const std::string& attachmentDir, const std::string& storagePath) {
    const fs::path rel(storagePath);
    // Joining an absolute path to base would discard base, so such a path is refused first.
    if (rel.empty() || rel.has_root_path()) return fileNotFound("not a relative path");
    std::error_code ec;
    const fs::path base = fs::canonical(attachmentDir, ec);
    if (ec) return fileNotFound(attachmentDir + ": " + ec.message());
    // canonical resolves symbolic links and ".." and fails if the file does not exist. With base
    // /data/att, "../x" becomes /data/x and is caught below.
    const fs::path target = fs::canonical(base / rel, ec);
    if (ec) return fileNotFound(storagePath + ": " + ec.message());
    // The comparison goes by path component, not by character: /data/att-old/x differs from
    // /data/att at the second component. A target that ends together with base is the folder
    // itself and is refused as well.
    auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
    if (b != base.end() || t == target.end()) return fileNotFound(storagePath + ": outside the attachment folder");

    // The resolved path holds no links; O_NOFOLLOW keeps a link swapped in since from being followed.
    int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fileNotFound(storagePath + ": " + std::strerror(errno));
    struct stat st {};
    // Checking the open descriptor instead of the path ties the test to the very file that is read
    // below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fileNotFound(storagePath + ": not a regular file");
    }
    std::string out;
    // The size is just a hint for the allocation; the loop reads until end of file, so a file that
    // changes length meanwhile is still handled.
    out.reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt read before it delivers data, which is a reason to retry, not a
        // failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, so the read's error is saved first.
            int err = errno;
            ::close(fd);
            return fileNotFound(storagePath + ": " + std::strerror(err));
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

}  // namespace quillmar::db

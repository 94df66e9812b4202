#include "mailexport/import.h"

#include "db/labels.h"
#include "db/mailbox_counters.h"
#include "db/mailbox_export.h"
#include "db/sync_import.h"
#include "mailexport/checks.h"
#include "mailexport/format.h"
#include "platform/quote.h"
#include "platform/timeutil.h"

#include <fmt/format.h>

#include <unordered_map>
#include <vector>

namespace quillmar::mailexport {
namespace {

struct Mapping {
    std::string mailbox;
    std::optional<int64_t> uid;
    bool current = true;
};

// What the import holds of the file for the whole run: links and mappings
// are read whole before the messages.
struct FileIndex {
    std::unordered_map<int64_t, std::vector<std::string>> slugs;  // file message id -> its label slugs
    std::unordered_map<int64_t, std::vector<Mapping>> mappings;   // file message id -> its folders
    std::unordered_map<std::string, int64_t> labelIDs;            // slug -> the account's label id
    int64_t mappingRows = 0;
};

struct FileMessage {
    int64_t id = 0;
    db::ImportedMessage row;
    db::ImportedFlags flags;
};

std::optional<sql::Time> parseTime(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return timeutil::parseRfc3339(*text);
}

Result<void> readLabels(FileDB& file, sql::Queryable& db, const std::string& target, FileIndex& index,
                        ImportStats& stats) {
    auto st = file.prepare("SELECT id, name, slug FROM labels ORDER BY id");
    if (!st) return failWith("read labels: ", st.error());
    for (;;) {
        QM_TRY_ASSIGN(bool row, st->step());
        if (!row) return {};
        const auto name = st->text(1), slug = st->text(2);
        if (auto r = db::ensureMailboxLabel(db, target, name, slug, ""); !r)
            return failWith(fmt::format("ensure label {}: ", slug), r.error());
        auto label = db::getLabelBySlug(db, target, slug);
        if (!label) return failWith(fmt::format("resolve label {} after ensure: ", slug), label.error());
        if (!*label) return fail(fmt::format("resolve label {} after ensure: not found", slug));
        index.labelIDs[slug] = (*label)->id;
        ++stats.labels;
    }
}

Result<void> readLinks(FileDB& file, FileIndex& index, ImportStats& stats) {
    auto st = file.prepare("SELECT message_id, label_slug FROM message_labels");
    if (!st) return failWith("read message_labels: ", st.error());
    for (;;) {
        QM_TRY_ASSIGN(bool row, st->step());
        if (!row) break;
        index.slugs[st->integer(0)].push_back(st->text(1));
    }
    stats.labelMap = int64_t(index.slugs.size());
    return {};
}

// The file's UIDs stand only for the server and folder generation they were
// read from; anywhere else they would name other messages.
Result<void> readMappings(FileDB& file, sql::Queryable& db, const std::string& target, bool sameServer,
                          FileIndex& index) {
    std::unordered_map<std::string, int64_t> fileValidity;
    if (sameServer) {
        QM_TRY_ASSIGN(auto has, file.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = "
                                             "'mailbox_state'"));
        QM_TRY_ASSIGN(bool present, has.step());
        if (present) {
            QM_TRY_ASSIGN(auto st, file.prepare("SELECT mailbox, uid_validity FROM mailbox_state "
                                                "WHERE uid_validity IS NOT NULL"));
            for (;;) {
                QM_TRY_ASSIGN(bool row, st.step());
                if (!row) break;
                fileValidity[st.text(0)] = st.integer(1);
            }
        }
    }
    std::unordered_map<std::string, int64_t> accountValidity;
    if (!fileValidity.empty()) {
        auto found = db::uidValidities(db, target);
        if (!found) return std::unexpected(found.error());
        accountValidity.swap(*found);
    }
    auto st = file.prepare("SELECT message_id, mailbox, uid, is_current FROM message_mailboxes");
    if (!st) return failWith("read message_mailboxes: ", st.error());
    for (;;) {
        QM_TRY_ASSIGN(bool row, st->step());
        if (!row) break;
        Mapping m{st->text(1), st->optInteger(2), st->integer(3) != 0};
        auto f = fileValidity.find(m.mailbox);
        auto a = accountValidity.find(m.mailbox);
        if (f == fileValidity.end() || a == accountValidity.end() || f->second != a->second) m.uid.reset();
        index.mappings[st->integer(0)].push_back(std::move(m));
        ++index.mappingRows;
    }
    return {};
}

Result<bool> readMessage(Statement& st, FileMessage& m) {
    QM_TRY_ASSIGN(bool row, st.step());
    if (!row) return false;
    m.id = st.integer(0);
    auto& r = m.row;
    int c = 1;
    for (auto* t : {&r.messageID, &r.threadID, &r.inReplyTo, &r.subject, &r.fromAddress, &r.fromName, &r.toAddress,
                    &r.ccAddress, &r.replyTo})
        *t = st.optText(c++);
    r.date = parseTime(st.optText(c++));
    r.size = st.integer(c++);
    r.hasAttachments = st.integer(c++) != 0;
    r.bodyText = st.optText(c++);
    r.bodyHTML = st.optText(c++);
    r.internalDate = parseTime(st.optText(c++));
    for (bool* f :
         {&m.flags.read, &m.flags.starred, &m.flags.answered, &m.flags.forwarded, &m.flags.draft, &m.flags.archived})
        *f = st.integer(c++) != 0;
    return true;
}

// The account's message for a file message: by Message-ID from the map
// (which also holds this run's own inserts), else by sender, subject and
// date among the account's messages without a Message-ID; 0 when none.
int64_t findExisting(sql::Queryable& db, const std::string& target, const FileMessage& m,
                     const std::unordered_map<std::string, int64_t>& byHeader) {
    const auto& r = m.row;
    if (r.messageID && !r.messageID->empty()) {
        auto it = byHeader.find(*r.messageID);
        if (it != byHeader.end()) return it->second;
    }
    if (!r.fromAddress || !r.subject || !r.date) return 0;
    auto found = db::getMessageByDedupKey(db, target, *r.fromAddress, *r.subject, *r.date);
    return found ? *found : 0;
}

Result<void> applyLinks(sql::Queryable& tx, const std::string& target, int64_t messageID, int64_t fileID,
                        const FileIndex& index) {
    if (auto s = index.slugs.find(fileID); s != index.slugs.end())
        for (const auto& slug : s->second) {
            auto label = index.labelIDs.find(slug);
            if (label == index.labelIDs.end()) continue;  // a link to a label the file does not have
            if (auto r = db::insertImportedLabel(tx, target, messageID, label->second); !r)
                return failWith(fmt::format("insert label {}: ", slug), r.error());
        }
    if (auto f = index.mappings.find(fileID); f != index.mappings.end())
        for (const auto& m : f->second)
            if (auto r = db::upsertImportedMapping(tx, target, messageID, m.mailbox, m.uid, m.current); !r)
                return failWith(fmt::format("insert mapping {}: ", m.mailbox), r.error());
    return {};
}

// One batch in one transaction: the new rows first, then, counted, their
// flags and the links and mappings of every message of the batch.
Result<void> writeBatch(sql::Pool& db, const std::string& target, std::vector<FileMessage>& batch,
                        std::vector<int64_t>& found, const FileIndex& index,
                        std::unordered_map<std::string, int64_t>& byHeader, ImportStats& stats,
                        const ImportOptions& options, int number) {
    auto tx = db.begin();
    if (!tx) return failWith("begin seed transaction: ", tx.error());
    std::vector<int64_t> ids(batch.size());
    std::vector<bool> inserted(batch.size(), false);
    for (size_t i = 0; i < batch.size(); ++i) {
        // An earlier message of this batch may have brought the same Message-ID.
        if (const auto& header = batch[i].row.messageID; found[i] == 0 && header && !header->empty())
            if (auto it = byHeader.find(*header); it != byHeader.end()) found[i] = it->second;
        if (found[i] > 0) {
            ids[i] = found[i];
            continue;
        }
        auto id = db::insertImportedMessage(*tx, target, batch[i].row);
        if (!id) return failWith(fmt::format("insert message (src {}): ", batch[i].id), id.error());
        ids[i] = *id;
        inserted[i] = true;
        if (batch[i].row.messageID && !batch[i].row.messageID->empty()) byHeader[*batch[i].row.messageID] = *id;
    }
    QM_TRY(db::countedChange(*tx, target, ids, [&]() -> Result<void> {
        for (size_t i = 0; i < batch.size(); ++i) {
            if (inserted[i])
                if (auto r = db::upsertImportedFlags(*tx, target, ids[i], batch[i].flags); !r)
                    return failWith(fmt::format("insert flags (src {}): ", batch[i].id), r.error());
            QM_TRY(applyLinks(*tx, target, ids[i], batch[i].id, index));
        }
        return {};
    }));
    if (options.beforeCommit) QM_TRY(options.beforeCommit(number));
    if (auto r = tx->commit(); !r) return failWith("commit batch: ", r.error());
    for (bool in : inserted) {
        if (in) ++stats.messages;
        else ++stats.skipped;
    }
    return {};
}

}  // namespace

Result<ImportStats> importMailbox(sql::Pool& db, const std::string& path, const std::string& target,
                                  const ImportOptions& options) {
    QM_TRY_ASSIGN(auto file, openChecked(path, options.maxBytes));
    auto version = readMeta(file, "schema_version");
    if (!version) return failWith("missing schema_version — not a Quillmar export file: ", version.error());
    if (*version != std::to_string(kSchemaVersion))
        return fail(fmt::format("unsupported export schema version {} (want {})", quote(*version), kSchemaVersion),
                    ErrorKind::Invalid);
    auto server = readMeta(file, "imap_server");
    const bool sameServer = server && !server->empty() && *server == options.imapServer;

    ImportStats stats;
    if (auto r = db::ensureSystemLabels(db, target); !r) return failWith("ensure system labels: ", r.error());
    FileIndex index;
    QM_TRY(readLabels(file, db, target, index, stats));
    QM_TRY(readLinks(file, index, stats));
    QM_TRY(readMappings(file, db, target, sameServer, index));
    stats.mappings = index.mappingRows;

    int64_t total = 0;
    if (auto count = file.prepare("SELECT COUNT(*) FROM messages"); count)
        if (auto row = count->step(); row && *row) total = count->integer(0);
    auto byHeader = db::messageIDsByHeader(db, target);
    if (!byHeader) return failWith("preload existing message ids: ", byHeader.error());

    auto messages = file.prepare(
        "SELECT id, message_id, thread_id, in_reply_to, subject, from_address, from_name, to_address, cc_address, "
        "reply_to, date, size, has_attachments, body_text, body_html, internal_date, is_read, is_starred, "
        "is_answered, is_forwarded, is_draft, is_archived FROM messages ORDER BY id");
    if (!messages) return failWith("read messages: ", messages.error());

    std::vector<FileMessage> batch;
    std::vector<int64_t> found;
    batch.reserve(kImportBatch);
    found.reserve(kImportBatch);
    int64_t processed = 0;
    int number = 0;
    for (bool more = true; more;) {
        if (options.stopRequested && options.stopRequested()) return fail("import canceled", ErrorKind::Canceled);
        batch.clear();
        found.clear();
        while (batch.size() < size_t(kImportBatch)) {
            FileMessage m;
            auto row = readMessage(*messages, m);
            if (!row) return failWith("scan message: ", row.error());
            if (!*row) {
                more = false;
                break;
            }
            found.push_back(findExisting(db, target, m, *byHeader));
            batch.push_back(std::move(m));
        }
        if (batch.empty()) break;
        QM_TRY(writeBatch(db, target, batch, found, index, *byHeader, stats, options, ++number));
        processed += int64_t(batch.size());
        if (options.progress && batch.size() == size_t(kImportBatch)) options.progress(processed, total);
    }
    return stats;
}

}  // namespace quillmar::mailexport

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

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillmar::mailexport {
namespace {

struct Mapping {
    std::string mailbox;
    std::optional<int64_t> uid;
    bool current = true;
};

// What the import holds of the file for the whole run: its labels and the
// folders whose UIDs stay valid. Links and mappings are read batch by batch
// beside the messages, so memory stays that of one batch whatever the
// file's size.
struct FileIndex {
    std::unordered_map<std::string, int64_t> labelIDs;  // slug -> the account's label id
    std::unordered_set<std::string> uidFolders;         // folders whose UIDs are kept
};

struct FileMessage {
    int64_t id = 0;
    db::ImportedMessage row;
    db::ImportedFlags flags;
    std::vector<std::string> slugs;  // its label links in the file
    std::vector<Mapping> mappings;   // its folders in the file
};

// A walk of one of the file's tables in message id order, kept in step with
// the walk of the messages: each batch takes the rows of its own ids and the
// walk goes on from there. Column 0 is the message id.
class ByMessage {
public:
    explicit ByMessage(Statement st) : st_(std::move(st)) {}

    // Hands every row with a message id from `first` to `last` to `take`;
    // rows of ids below `first` belong to no message of the file.
    Result<void> rows(int64_t first, int64_t last, const std::function<void(Statement&)>& take) {
        for (;;) {
            if (!pending_) {
                if (done_) return {};
                QM_TRY_ASSIGN(bool row, st_.step());
                if (!row) {
                    done_ = true;
                    return {};
                }
                pending_ = true;
            }
            const int64_t id = st_.integer(0);
            if (id > last) return {};
            if (id >= first) take(st_);
            pending_ = false;
        }
    }

private:
    Statement st_;
    bool pending_ = false;  // the statement stands on a row not handed out yet
    bool done_ = false;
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

Result<int64_t> countRows(FileDB& file, const std::string& sql) {
    QM_TRY_ASSIGN(auto st, file.prepare(sql));
    QM_TRY_ASSIGN(bool row, st.step());
    return row ? st.integer(0) : 0;
}

Result<ByMessage> readLinks(FileDB& file, ImportStats& stats) {
    auto distinct = countRows(file, "SELECT COUNT(DISTINCT message_id) FROM message_labels");
    if (!distinct) return failWith("read message_labels: ", distinct.error());
    stats.labelMap = *distinct;
    auto st = file.prepare("SELECT message_id, label_slug FROM message_labels ORDER BY message_id");
    if (!st) return failWith("read message_labels: ", st.error());
    return ByMessage(std::move(*st));
}

// The file's UIDs stand only for the server and folder generation they were
// read from; anywhere else they would name other messages.
Result<ByMessage> readMappings(FileDB& file, sql::Queryable& db, const std::string& target, bool sameServer,
                               FileIndex& index, ImportStats& stats) {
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
    if (!fileValidity.empty()) {
        auto found = db::uidValidities(db, target);
        if (!found) return std::unexpected(found.error());
        for (const auto& [mailbox, validity] : fileValidity)
            if (auto a = found->find(mailbox); a != found->end() && a->second == validity)
                index.uidFolders.insert(mailbox);
    }
    auto rows = countRows(file, "SELECT COUNT(*) FROM message_mailboxes");
    if (!rows) return failWith("read message_mailboxes: ", rows.error());
    stats.mappings = *rows;
    auto st = file.prepare("SELECT message_id, mailbox, uid, is_current FROM message_mailboxes ORDER BY message_id");
    if (!st) return failWith("read message_mailboxes: ", st.error());
    return ByMessage(std::move(*st));
}

// The links and mappings of a batch (ascending file ids) from the two walks.
Result<void> readBatchRows(std::vector<FileMessage>& batch, ByMessage& links, ByMessage& mappings,
                           const FileIndex& index) {
    const auto of = [&](int64_t id) -> FileMessage* {
        auto it =
            std::lower_bound(batch.begin(), batch.end(), id, [](const FileMessage& m, int64_t v) { return m.id < v; });
        return it != batch.end() && it->id == id ? &*it : nullptr;
    };
    const int64_t first = batch.front().id, last = batch.back().id;
    QM_TRY(links.rows(first, last, [&](Statement& st) {
        if (auto* m = of(st.integer(0))) m->slugs.push_back(st.text(1));
    }));
    return mappings.rows(first, last, [&](Statement& st) {
        auto* m = of(st.integer(0));
        if (!m) return;
        Mapping row{st.text(1), st.optInteger(2), st.integer(3) != 0};
        if (!index.uidFolders.contains(row.mailbox)) row.uid.reset();
        m->mappings.push_back(std::move(row));
    });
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
    // Cut as they will be stored, so that this batch's Message-IDs and
    // subjects compare with stored ones and with each other as stored.
    db::boundHeaderTexts(r);
    return true;
}

// The account's messages for a batch: by Message-ID (one look-up for the
// batch), else by sender, subject and date among the account's messages
// without a Message-ID; 0 when none. These run outside the batch's
// transaction: what the batch itself inserts is matched in writeBatch.
Result<std::vector<int64_t>> findExisting(sql::Queryable& db, const std::string& target,
                                          const std::vector<FileMessage>& batch) {
    std::vector<std::string> headers;
    for (const auto& m : batch)
        if (m.row.messageID && !m.row.messageID->empty()) headers.push_back(*m.row.messageID);
    auto byHeader = db::messageIDsAmong(db, target, headers);
    if (!byHeader) return failWith("look up existing message ids: ", byHeader.error());
    std::vector<int64_t> found(batch.size(), 0);
    for (size_t i = 0; i < batch.size(); ++i) {
        const auto& r = batch[i].row;
        if (r.messageID && !r.messageID->empty())
            if (auto it = byHeader->find(*r.messageID); it != byHeader->end()) {
                found[i] = it->second;
                continue;
            }
        if (!r.fromAddress || !r.subject || !r.date) continue;
        auto id = db::getMessageByDedupKey(db, target, *r.fromAddress, *r.subject, *r.date);
        found[i] = id ? *id : 0;
    }
    return found;
}

Result<void> applyLinks(sql::Queryable& tx, const std::string& target, int64_t messageID, const FileMessage& m,
                        const FileIndex& index) {
    for (const auto& slug : m.slugs) {
        auto label = index.labelIDs.find(slug);
        if (label == index.labelIDs.end()) continue;  // a link to a label the file does not have
        if (auto r = db::insertImportedLabel(tx, target, messageID, label->second); !r)
            return failWith(fmt::format("insert label {}: ", slug), r.error());
    }
    for (const auto& f : m.mappings)
        if (auto r = db::upsertImportedMapping(tx, target, messageID, f.mailbox, f.uid, f.current); !r)
            return failWith(fmt::format("insert mapping {}: ", f.mailbox), r.error());
    return {};
}

// One batch in one transaction: the new rows first, then, counted, their
// flags and the links and mappings of every message of the batch.
Result<void> writeBatch(sql::Pool& db, const std::string& target, std::vector<FileMessage>& batch,
                        std::vector<int64_t>& found, const FileIndex& index, ImportStats& stats,
                        const ImportOptions& options, int number) {
    auto tx = db.begin();
    if (!tx) return failWith("begin seed transaction: ", tx.error());
    std::vector<int64_t> ids(batch.size());
    std::vector<bool> inserted(batch.size(), false);
    std::unordered_map<std::string, int64_t> insertedByHeader;
    for (size_t i = 0; i < batch.size(); ++i) {
        // An earlier message of this batch may have brought the same Message-ID.
        if (const auto& header = batch[i].row.messageID; found[i] == 0 && header && !header->empty())
            if (auto it = insertedByHeader.find(*header); it != insertedByHeader.end()) found[i] = it->second;
        if (found[i] > 0) {
            ids[i] = found[i];
            continue;
        }
        auto id = db::insertImportedMessage(*tx, target, batch[i].row);
        if (!id) return failWith(fmt::format("insert message (src {}): ", batch[i].id), id.error());
        ids[i] = *id;
        inserted[i] = true;
        if (batch[i].row.messageID && !batch[i].row.messageID->empty()) insertedByHeader[*batch[i].row.messageID] = *id;
    }
    QM_TRY(db::countedChange(*tx, target, ids, [&]() -> Result<void> {
        for (size_t i = 0; i < batch.size(); ++i) {
            if (inserted[i])
                if (auto r = db::upsertImportedFlags(*tx, target, ids[i], batch[i].flags); !r)
                    return failWith(fmt::format("insert flags (src {}): ", batch[i].id), r.error());
            QM_TRY(applyLinks(*tx, target, ids[i], batch[i], index));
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
    QM_TRY_ASSIGN(auto links, readLinks(file, stats));
    QM_TRY_ASSIGN(auto mappings, readMappings(file, db, target, sameServer, index, stats));

    int64_t total = 0;
    if (auto count = countRows(file, "SELECT COUNT(*) FROM messages"); count) total = *count;

    auto messages = file.prepare(
        "SELECT id, message_id, thread_id, in_reply_to, subject, from_address, from_name, to_address, cc_address, "
        "reply_to, date, size, has_attachments, body_text, body_html, internal_date, is_read, is_starred, "
        "is_answered, is_forwarded, is_draft, is_archived FROM messages ORDER BY id");
    if (!messages) return failWith("read messages: ", messages.error());

    std::vector<FileMessage> batch;
    batch.reserve(kImportBatch);
    int64_t processed = 0;
    int number = 0;
    for (bool more = true; more;) {
        if (options.stopRequested && options.stopRequested()) return fail("import canceled", ErrorKind::Canceled);
        batch.clear();
        while (batch.size() < size_t(kImportBatch)) {
            FileMessage m;
            auto row = readMessage(*messages, m);
            if (!row) return failWith("scan message: ", row.error());
            if (!*row) {
                more = false;
                break;
            }
            batch.push_back(std::move(m));
        }
        if (batch.empty()) break;
        QM_TRY(readBatchRows(batch, links, mappings, index));
        QM_TRY_ASSIGN(auto found, findExisting(db, target, batch));
        QM_TRY(writeBatch(db, target, batch, found, index, stats, options, ++number));
        processed += int64_t(batch.size());
        if (options.progress && batch.size() == size_t(kImportBatch)) options.progress(processed, total);
    }
    return stats;
}

}  // namespace quillmar::mailexport

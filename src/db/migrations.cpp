/*
 * Applies data changes once per database, with the table schema_migrations as the record of what
 * is done. runStartMigrations walks kStartMigrations in order and hands each entry to
 * runOneTimeMigration, which skips a recorded name, runs the operation and records the name only
 * after success. A failed operation stays unrecorded and is tried again at the next start, so an
 * operation must bear meeting data it has partly changed before. Two of them are written out here:
 * one replays finished folder moves onto message_mailboxes, the other cuts header texts. Both
 * collect what to change before they write.
 */
#include "db/migrations.h"

#include "db/attachments.h"
#include "db/calendar_migrations.h"
#include "db/header_bounds.h"
#include "db/label_states.h"
#include "db/mailbox_counters.h"
#include "db/notes.h"
#include "db/scheduled_mail.h"
#include "db/search_store.h"
#include "db/sync_import.h"
#include "platform/log.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace quillmar::db {

// No transaction is opened here around the check, the migration and the record. When the migration
// succeeds but the INSERT fails, it runs a second time at the next start.
void runOneTimeMigration(sql::Queryable& q, const std::string& name,
                         const std::function<Result<void>(sql::Queryable&)>& migration) {
    std::string create =
        "CREATE TABLE IF NOT EXISTS schema_migrations (name VARCHAR(128) PRIMARY KEY, "
        "applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)";
    // These table options are MySQL syntax, which SQLite would reject.
    if (!q.isSQLite()) create += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
    if (auto r = q.exec(create); !r) {
        log::line("[db] create schema_migrations table: {}", r.error().message);
        return;
    }
    auto count = q.scalar<std::int64_t>("SELECT COUNT(*) FROM schema_migrations WHERE name = ?", {name});
    if (!count) {
        log::line("[db] check migration {}: {}", name, count.error().message);
        return;
    }
    if (count->value_or(0) > 0) return;
    // Leaving before the INSERT is what brings the retry. The caller's loop goes on after a
    // failure, so a later migration cannot count on an earlier one having succeeded.
    if (auto r = migration(q); !r) {
        log::line("[db] migration {} failed (will retry on next startup): {}", name, r.error().message);
        return;
    }
    if (auto r = q.exec("INSERT INTO schema_migrations (name) VALUES (?)", {name}); !r) {
        log::line("[db] record migration {}: {}", name, r.error().message);
        return;
    }
    log::line("[db] one-time migration {} applied", name);
}

namespace {

// Adapts an operation that answers a count to the Result<void> signature StartMigration asks for.
Result<void> removePhantomMessagesLogged(sql::Queryable& q) {
    QM_TRY_ASSIGN(auto removed, removePhantomMessages(q));
    if (removed > 0) log::line("[db] removed {} messages that flag news had left", removed);
    return {};
}

// The recorded name is the only key: renaming an entry makes it run again on databases that
// already had it.
constexpr StartMigration kStartMigrations[] = {
    {kBackfillIsCurrent, backfillIsCurrent},
    {kBackfillMailboxCounters, backfillMailboxCounters},
    {kCalendarTimesAndInviteMarkers, migrateCalendarTimesAndInviteMarkers},
    {kBuildMessageTextIndex, rebuildMessageTextIndex},
    {kBuildLabelStateKeys, rebuildLabelStateKeys},
    {kKeyAttachmentLinksByContentID, keyAttachmentLinksByContentID},
    {kLinkNoteImagesShownInNotes, linkNoteImagesShownInNotes},
    {kAddScheduledSendColumns, addScheduledSendColumns},
    {kRemovePhantomMessages, removePhantomMessagesLogged},
    {kBoundMessageHeaderTexts, boundStoredHeaderTexts},
};

}  // namespace

std::span<const StartMigration> startMigrations() { return kStartMigrations; }

void runStartMigrations(sql::Queryable& q) {
    for (const auto& m : startMigrations()) runOneTimeMigration(q, m.name, m.run);
}

namespace {

// One message of one finished job; a job with three ids gives three of these.
struct Move {
    std::string email;
    std::int64_t messageId;
    std::string folder;
};

// Empty for any other operation, which the caller skips. The views point to literals and so stay
// valid.
std::string_view targetFolder(std::string_view op) {
    if (op == "move_to_trash") return "Trash";
    if (op == "move_to_archive") return "Archive";
    if (op == "move_to_junk") return "Junk";
    if (op == "move_to_inbox") return "INBOX";
    return {};
}

}  // namespace

// Replays in job order, so the last move wins. With job 3 moving a message to Trash and job 5
// moving it to INBOX, the Trash row is promoted first, then demoted when INBOX is promoted.
// Mappings are only updated, none is inserted.
Result<void> backfillIsCurrent(sql::Queryable& q) {
    auto rows = q.query(
        "SELECT id, email, op, message_ids FROM imap_outbox WHERE status = 'done' AND op IN "
        "('move_to_trash', 'move_to_archive', 'move_to_junk', 'move_to_inbox') ORDER BY id ASC");
    if (!rows) return failWith("query outbox: ", rows.error());

    std::vector<Move> moves;
    while (true) {
        auto more = rows->next();
        if (!more) return failWith("iterate outbox: ", more.error());
        if (!*more) break;
        std::int64_t id = 0;
        std::string email, op, idsText;
        if (auto s = rows->scan(id, email, op, idsText); !s) return failWith("scan outbox job: ", s.error());
        auto folder = targetFolder(op);
        if (folder.empty()) continue;
        // With exceptions switched off, malformed text gives a discarded value, which is no array:
        // the job is skipped and the migration goes on.
        auto ids = nlohmann::json::parse(idsText, nullptr, false);
        if (!ids.is_array()) continue;
        std::vector<std::int64_t> list;
        // One id that is no integer drops the whole job: [4, "x", 9] adds no move, as the ids
        // reach moves only after the loop.
        bool ok = true;
        for (const auto& v : ids) {
            if (!v.is_number_integer()) {
                ok = false;
                break;
            }
            list.push_back(v.get<std::int64_t>());
        }
        if (!ok) continue;
        for (auto m : list) moves.push_back({email, m, std::string(folder)});
    }

    std::int64_t demotions = 0, promotions = 0;
    for (const auto& m : moves) {
        // In SQLite the unary plus keeps this term from being used to pick an index; the
        // comparison itself is unchanged.
        auto d = q.exec(
            "UPDATE message_mailboxes SET is_current = FALSE WHERE email = ? AND message_id = ? "
            "AND +is_current = TRUE AND mailbox <> ?",
            {m.email, m.messageId, m.folder});
        if (!d) return failWith("replay demote for msg " + std::to_string(m.messageId) + ": ", d.error());
        if (d->rowsAffected > 0) demotions += d->rowsAffected;
        auto p =
            q.exec("UPDATE message_mailboxes SET is_current = TRUE WHERE email = ? AND message_id = ? AND mailbox = ?",
                   {m.email, m.messageId, m.folder});
        if (!p) return failWith("replay promote for msg " + std::to_string(m.messageId) + ": ", p.error());
        if (p->rowsAffected > 0) promotions += p->rowsAffected;
    }
    if (!moves.empty() || demotions > 0 || promotions > 0)
        log::line("[db] is_current backfill: replayed {} message-moves, {} demotions, {} promotions", moves.size(),
                  demotions, promotions);
    return {};
}

namespace {

// A missing text stays apart from an empty one, so that a NULL column is not turned into "".
struct StoredHeaders {
    int64_t id = 0;
    std::optional<std::string> texts[9];  // in the order of kHeaderColumns
};

// The SELECT, the scan positions and the UPDATE arguments all follow this order; a new column also
// needs a larger texts array and another scan target.
constexpr const char* kHeaderColumns[] = {"message_id", "thread_id", "in_reply_to", "subject",   "from_address",
                                          "from_name",  "reply_to",  "to_address",  "cc_address"};
// Seven bounds for nine columns: the two address lists have none here and must stay last, since
// cutHeaders tells them by their index.
constexpr size_t kHeaderBounds[] = {kMessageIDBytes, kMessageIDBytes, kMessageIDBytes, kSubjectBytes,
                                    kAddressBytes,   kNameBytes,      kAddressBytes};

// Cuts the row's texts; whether any changed.
bool cutHeaders(StoredHeaders& row) {
    bool changed = false;
    for (size_t i = 0; i < std::size(row.texts); ++i) {
        auto& text = row.texts[i];
        if (!text) continue;
        const size_t before = text->size();
        if (i < std::size(kHeaderBounds)) {
            boundText(*text, kHeaderBounds[i]);
            changed = changed || text->size() != before;
        } else if (!addressListWithinBounds(*text)) {
            std::string cut = boundedAddressList(*text);
            changed = changed || cut != *text;
            *text = std::move(cut);
        }
    }
    return changed;
}

}  // namespace

Result<void> boundStoredHeaderTexts(sql::Queryable& q) {
    // Only rows with a text over its bound are read (in bytes on both
    // engines); the address lists' own texts are checked here.
    const auto bytes = [&](std::string_view column) {
        // SQLite's length() counts the characters of a text; for "é" in UTF-8 that is 1, while the
        // cast to BLOB gives 2, as MySQL's LENGTH does.
        return q.isSQLite() ? "length(CAST(" + std::string(column) + " AS BLOB))"
                            : "LENGTH(" + std::string(column) + ")";
    };
    std::string select = "SELECT id";
    for (const char* c : kHeaderColumns) select += std::string(", ") + c;
    select += " FROM messages WHERE ";
    for (size_t i = 0; i < std::size(kHeaderColumns); ++i) {
        // No name or address in a list is longer than the list itself, so a list within the
        // smaller bound needs no check. A NULL column makes its comparison NULL and does not
        // select the row.
        const size_t bound = i < std::size(kHeaderBounds) ? kHeaderBounds[i] : std::min(kNameBytes, kAddressBytes);
        if (i > 0) select += " OR ";
        select += bytes(kHeaderColumns[i]) + " > " + std::to_string(bound);
    }
    select += " ORDER BY id";
    QM_TRY_ASSIGN(auto rows, q.query(select));
    std::vector<StoredHeaders> changed;
    for (;;) {
        QM_TRY_ASSIGN(auto more, rows.next());
        if (!more) break;
        StoredHeaders row;
        auto& t = row.texts;
        QM_TRY(rows.scan(row.id, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8]));
        if (cutHeaders(row)) changed.push_back(std::move(row));
    }
    std::string update = "UPDATE messages SET ";
    for (size_t i = 0; i < std::size(kHeaderColumns); ++i)
        update += std::string(i ? ", " : "") + kHeaderColumns[i] + " = ?";
    update += " WHERE id = ?";
    for (const auto& row : changed) {
        std::vector<sql::Value> args;
        // All nine columns are written back, the uncut ones with the value just read.
        for (const auto& text : row.texts) args.push_back(text ? sql::Value(*text) : sql::Value());
        args.emplace_back(row.id);
        QM_TRY(q.exec(update, args));
    }
    if (!changed.empty()) log::line("[db] cut the header texts of {} stored messages to their bounds", changed.size());
    return {};
}

}  // namespace quillmar::db

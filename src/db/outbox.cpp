#include "db/outbox.h"

#include "db/transaction.h"
#include "db/trash.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>

namespace quillmar::db {
namespace {

std::string encodeIDs(const std::optional<std::vector<int64_t>>& ids) {
    if (!ids) return "null";
    return nlohmann::json(*ids).dump();
}

// JSON null and an array of integers are accepted; anything else is refused.
Result<std::vector<int64_t>> decodeIDs(const std::string& text) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    std::vector<int64_t> out;
    if (parsed.is_null()) return out;
    if (!parsed.is_array())
        return fail("json: cannot unmarshal " + std::string(parsed.type_name()) + " into a list of message ids");
    for (const auto& v : parsed) {
        if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
            out.push_back(v.get<int64_t>());
            continue;
        }
        return fail("json: cannot unmarshal " + v.dump() + " into a message id");
    }
    return out;
}

std::string encodeMailboxUIDs(const models::MailboxUIDs& m) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [mailbox, f] : m) out[mailbox] = {{"uidvalidity", f.uidValidity}, {"uids", f.uids}};
    return out.dump();
}

// {"Trash": {"uidvalidity": 7, "uids": [3, 4]}}; NULL and {} are none.
Result<models::MailboxUIDs> decodeMailboxUIDs(const std::optional<std::string>& text) {
    models::MailboxUIDs out;
    if (!text || text->empty()) return out;
    try {
        auto parsed = nlohmann::json::parse(*text);
        if (parsed.is_null()) return out;
        if (!parsed.is_object()) return fail("json: mailbox_uids is not an object");
        for (const auto& [mailbox, f] : parsed.items()) {
            models::FolderUIDs folder;
            folder.uidValidity = f.at("uidvalidity").get<int64_t>();
            for (const auto& u : f.at("uids")) {
                auto n = u.get<int64_t>();
                if (n <= 0 || n > int64_t(UINT32_MAX)) return fail("json: UID out of range in mailbox_uids");
                folder.uids.push_back(static_cast<uint32_t>(n));
            }
            out[mailbox] = std::move(folder);
        }
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    return out;
}

}  // namespace

Result<void> enqueueOutbox(sql::Queryable& q, std::string_view email, std::string_view op,
                           const std::optional<std::vector<int64_t>>& messageIDs, bool flagValue) {
    auto r = q.exec("INSERT INTO imap_outbox (email, op, message_ids, bool_val, status) VALUES (?, ?, ?, ?, 'pending')",
                    {email, op, encodeIDs(messageIDs), flagValue});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::vector<int64_t>> emptyTrashAndQueue(sql::Queryable& pool, std::string_view email) {
    // The server places of the trash's messages, with the folder's UID
    // validity as last synchronised, so that a renumbered folder is left alone.
    auto places = pool.select<int64_t, std::string, int64_t, int64_t>(
        "SELECT mm.message_id, mm.mailbox, COALESCE(mm.uid, 0), COALESCE(ss.uid_validity, 0) "
        "FROM message_mailboxes mm "
        "JOIN message_labels ml ON ml.email = mm.email AND ml.message_id = mm.message_id "
        "JOIN labels l ON l.id = ml.label_id AND l.email = mm.email AND l.slug = 'trash' "
        "LEFT JOIN sync_state ss ON ss.email = mm.email AND ss.mailbox = mm.mailbox "
        "WHERE mm.email = ? AND COALESCE(mm.is_current, 1) = 1",
        {email});
    if (!places) return std::unexpected(places.error());
    // Queued in the removal's transaction: a trash emptied in the store is
    // always emptied on the server too. Only what the store removed goes: a
    // message trashed between the read and the removal stays on both sides.
    return emptyTrash(pool, email, [&](sql::Queryable& tx, std::span<const int64_t> removed) -> Result<void> {
        std::set<int64_t> gone(removed.begin(), removed.end());
        models::MailboxUIDs uids;
        for (const auto& [messageID, mailbox, uid, validity] : *places) {
            if (!gone.contains(messageID) || uid <= 0 || uid > int64_t(UINT32_MAX)) continue;
            auto& f = uids[mailbox];
            f.uidValidity = validity;
            f.uids.push_back(static_cast<uint32_t>(uid));
        }
        for (auto& [_, f] : uids) {
            std::sort(f.uids.begin(), f.uids.end());
            f.uids.erase(std::unique(f.uids.begin(), f.uids.end()), f.uids.end());
        }
        QM_TRY(
            tx.exec("INSERT INTO imap_outbox (email, op, message_ids, mailbox_uids, bool_val, status) "
                    "VALUES (?, ?, ?, ?, ?, 'pending')",
                    {email, models::kOpEmptyTrash, encodeIDs(std::vector<int64_t>(removed.begin(), removed.end())),
                     encodeMailboxUIDs(uids), false}));
        return {};
    });
}

namespace {

bool isFlagChange(std::string_view op) { return op == models::kOpSetSeen || op == models::kOpSetFlagged; }

// How many held-back flag changes one claim looks past before it gives up
// for this tick.
constexpr int kClaimLookAhead = 50;

// What other jobs of the same user and flag make of a flag change that is
// about to be claimed: the messages a later change already speaks for, and
// whether an earlier change of one of the others still runs on another node.
struct FlagStanding {
    std::vector<int64_t> remaining;  // the messages still to be changed, in the job's order
    bool heldBack = false;
};

Result<FlagStanding> flagStanding(sql::Tx& tx, const OutboxClaim& claim, int64_t id, const std::string& email,
                                  const std::string& op, const std::vector<int64_t>& ids) {
    // Later changes in any state: one that is done, waiting or running
    // carries the newer value. Earlier ones only while they run elsewhere
    // under a lease: a claim of this node is one whose outcome it failed to
    // record, since it runs one job at a time.
    QM_TRY_ASSIGN(auto others, tx.select<int64_t, std::string>(
                                   "SELECT id, message_ids FROM imap_outbox WHERE email = ? AND op = ? AND id <> ? "
                                   "AND (id > ? OR (status = 'processing' AND lease_until IS NOT NULL "
                                   "AND lease_until >= ? AND (claimed_by IS NULL OR claimed_by <> ?)))",
                                   {email, op, id, id, claim.now, claim.node}));
    std::set<int64_t> later, running;
    for (const auto& [other, text] : others) {
        auto theirs = decodeIDs(text);
        if (!theirs) continue;  // an unreadable job changes nothing on the server
        (other > id ? later : running).insert(theirs->begin(), theirs->end());
    }
    FlagStanding out;
    for (int64_t m : ids) {
        if (later.contains(m)) continue;
        if (running.contains(m)) out.heldBack = true;
        out.remaining.push_back(m);
    }
    return out;
}

}  // namespace

Result<std::optional<models::OutboxJob>> claimNextOutboxJob(sql::Queryable& pool, const OutboxClaim& claim) {
    models::OutboxJob job;
    std::string idsText;
    std::optional<std::string> uidsText;
    std::optional<std::vector<int64_t>> flagIDs;  // the messages left to a flag change
    auto claimed = sql::withRetriedTx(pool, [&](sql::Tx& tx) -> Result<bool> {
        flagIDs.reset();
        std::vector<int64_t> passed;  // flag changes held back behind a running one
        for (int looked = 0; looked < kClaimLookAhead; ++looked) {
            std::vector<sql::Value> args{kOutboxMaxAttempts, claim.now, claim.now};
            std::string notPassed;
            for (int64_t p : passed) {
                notPassed += notPassed.empty() ? " AND id NOT IN (?" : ", ?";
                args.emplace_back(p);
            }
            if (!notPassed.empty()) notPassed += ")";
            // Ties within one second go by id, so changes queued together run in the order made.
            auto row =
                tx.selectOne<int64_t, std::string, std::string, std::string, std::optional<std::string>, bool, int>(
                    "SELECT id, email, op, message_ids, mailbox_uids, bool_val, retries FROM imap_outbox "
                    "WHERE (status = 'pending' OR (status = 'failed' AND retries < ? AND started_at IS NOT NULL "
                    "AND TIMESTAMPDIFF(SECOND, started_at, ?) >= LEAST(5 * POWER(2, retries), 300)) "
                    // A claim whose lease ran out belongs to a node that died or stalls:
                    // any live node takes the job back.
                    "OR (status = 'processing' AND lease_until IS NOT NULL AND lease_until < ?))" +
                        notPassed + " ORDER BY created_at ASC, id ASC LIMIT 1 FOR UPDATE",
                    args);
            if (!row) return std::unexpected(row.error());
            if (!*row) return false;
            std::tie(job.id, job.email, job.op, idsText, uidsText, job.flagValue, job.retries) = std::move(**row);
            if (isFlagChange(job.op)) {
                // An unreadable list is claimed as it is and refused below.
                if (auto ids = decodeIDs(idsText); ids && !ids->empty()) {
                    QM_TRY_ASSIGN(auto standing, flagStanding(tx, claim, job.id, job.email, job.op, *ids));
                    if (standing.remaining.empty()) {
                        // Every message has a later change of this flag: this one must never reach the server.
                        QM_TRY(tx.exec("UPDATE imap_outbox SET status = 'done', done_at = ?, error = NULL WHERE id = ?",
                                       {claim.now, job.id}));
                        continue;
                    }
                    if (standing.heldBack) {
                        passed.push_back(job.id);
                        continue;
                    }
                    flagIDs = std::move(standing.remaining);
                }
            }
            auto mark = tx.exec(
                "UPDATE imap_outbox SET status = 'processing', started_at = ?, claimed_by = ?, lease_until = ? "
                "WHERE id = ?",
                {claim.now, claim.node, claim.now + claim.lease, job.id});
            if (!mark) return std::unexpected(mark.error());
            return true;
        }
        return false;
    });
    if (!claimed) return std::unexpected(claimed.error());
    if (!*claimed) return std::optional<models::OutboxJob>{};
    // The claim stands even when the lists cannot be read: the next worker start requeues it.
    if (flagIDs) {
        job.messageIDs = std::move(*flagIDs);
    } else {
        auto ids = decodeIDs(idsText);
        if (!ids) return failWith("unmarshal message_ids: ", ids.error());
        job.messageIDs = std::move(*ids);
    }
    auto uids = decodeMailboxUIDs(uidsText);
    if (!uids) return failWith("unmarshal mailbox_uids: ", uids.error());
    job.mailboxUIDs = std::move(*uids);
    return std::optional<models::OutboxJob>(std::move(job));
}

// The outcome is written as every transaction is, run again after a
// conflict: an outcome lost would run the job once more after its lease.
Result<void> markOutboxDone(sql::Queryable& q, int64_t id, std::string_view node, sql::Time now) {
    return inTransaction(q, [&](sql::Queryable& tx) -> Result<void> {
        auto r =
            node.empty()
                ? tx.exec("UPDATE imap_outbox SET status = 'done', done_at = ?, error = NULL WHERE id = ?", {now, id})
                : tx.exec(
                      "UPDATE imap_outbox SET status = 'done', done_at = ?, error = NULL "
                      "WHERE id = ? AND claimed_by = ?",
                      {now, id, node});
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

Result<void> markOutboxFailed(sql::Queryable& q, int64_t id, std::string_view node, std::string_view error) {
    return inTransaction(q, [&](sql::Queryable& tx) -> Result<void> {
        auto r =
            node.empty()
                ? tx.exec("UPDATE imap_outbox SET status = 'failed', error = ?, retries = retries + 1 WHERE id = ?",
                          {error, id})
                : tx.exec(
                      "UPDATE imap_outbox SET status = 'failed', error = ?, retries = retries + 1 "
                      "WHERE id = ? AND claimed_by = ?",
                      {error, id, node});
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

Result<void> extendOutboxLease(sql::Queryable& q, int64_t id, std::string_view node, sql::Time until) {
    auto r = q.exec("UPDATE imap_outbox SET lease_until = ? WHERE id = ? AND claimed_by = ? AND status = 'processing'",
                    {until, id, node});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<int64_t> requeueOrphanedJobs(sql::Queryable& q, std::string_view node, sql::Time now) {
    auto r = q.exec(
        "UPDATE imap_outbox SET status = 'pending' WHERE status = 'processing' "
        "AND (claimed_by = ? OR claimed_by IS NULL OR lease_until IS NULL OR lease_until < ?)",
        {node, now});
    if (!r) return std::unexpected(r.error());
    return r->rowsAffected;
}

Result<int64_t> cleanupOldOutboxJobs(sql::Queryable& q, int days, sql::Time now) {
    auto r = q.exec("DELETE FROM imap_outbox WHERE status = 'done' AND done_at < ?", {now - std::chrono::days(days)});
    if (!r) return std::unexpected(r.error());
    return r->rowsAffected;
}

Result<int64_t> requeueOrphanedJobs(sql::Queryable& q) {
    auto r = q.exec("UPDATE imap_outbox SET status = 'pending' WHERE status = 'processing'");
    if (!r) return std::unexpected(r.error());
    return r->rowsAffected;
}

}  // namespace quillmar::db

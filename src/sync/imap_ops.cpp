/*
 * Carries changes to stored messages over to the IMAP server: flags, moves, removals and the copy
 * of a sent message. Flag changes, moves and purges start from message ids, look up the folders
 * and UIDs in the database, and then work folder by folder over one session, because a UID has
 * meaning only inside its folder. Flag changes, moves and trash emptying collect their results in
 * an Outcome, so a failing folder does not stop the next. A move first demotes the old mappings
 * and then records the new places, which later operations rely on to find the message.
 */
#include "sync/imap_ops.h"

#include "db/handle.h"
#include "db/message_record.h"
#include "db/sync_import.h"
#include "db/trash.h"
#include "platform/ascii.h"
#include "platform/log.h"
#include "sync/imap_connect.h"
#include "sync/strategies.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

namespace quillmar::sync {
namespace {

bool iequals(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

// A logged-in connection that logs out however the operation ends.
struct Session {
    imap::Client c;
    explicit Session(imap::Client client) : c(std::move(client)) {}
    Session(Session&&) = default;
    ~Session() { (void)c.logout(); }
};

Result<Session> open(std::string_view email, std::string_view password, const config::Config& cfg) {
    auto c = connectIMAP(email, password, cfg);
    if (!c) return failWith("imap connect: ", c.error());
    return Session(std::move(*c));
}

// Deselects without expunging. Without UNSELECT nothing is sent: the next
// SELECT or the LOGOUT deselects just as safely.
void leave(imap::Client& c) {
    // CLOSE would also deselect, but it expunges whatever is flagged \Deleted in the folder,
    // including messages another client marked. The result is ignored because the work in the
    // folder is over by now.
    if (c.connected() && c.selected() && c.hasCapability("UNSELECT")) (void)c.unselect();
}

// Where the messages lie now: UIDs per folder path (0 included), with the
// message of each, and the messages that have no current place at all.
struct Places {
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> byFolder;  // folder: (UID, message id)
    std::vector<int64_t> nowhere;

    // Two stored messages can share a UID in one folder, so each UID is listed once, in the order
    // first seen: the entries (4, 12), (4, 13), (9, 12) give 4, 9. The folder must be a key of
    // byFolder, since at() throws for any other.
    std::vector<int64_t> uids(const std::string& folder) const {
        std::vector<int64_t> out;
        for (const auto& [uid, _] : byFolder.at(folder))
            if (std::find(out.begin(), out.end(), uid) == out.end()) out.push_back(uid);
        return out;
    }
};

// A former place (the folder a move took it from) is never used: the server
// has nothing there under that UID any more.
Places currentPlaces(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids, bool knownUIDsOnly) {
    Places out;
    for (int64_t id : ids) {
        auto places = db::getCurrentMessagePlaces(q, email, id);
        // A failed lookup is treated like a message without a place, so one unreadable message
        // does not hold up the others. Callers that build an Outcome still report it at the end.
        if (!places) {
            log::line("[sync] {}: folder mappings of message {}: {}", email, id, places.error().message);
            out.nowhere.push_back(id);
            continue;
        }
        bool any = false;
        for (const auto& p : *places) {
            // IMAP UIDs are 32-bit numbers from 1 up, so anything outside that range cannot be
            // addressed. A message with UID 0 in INBOX and UID 9 in Work keeps only Work; with UID
            // 0 alone it goes to nowhere.
            if (knownUIDsOnly && (p.uid <= 0 || p.uid > int64_t(UINT32_MAX))) continue;
            out.byFolder[p.mailbox].emplace_back(p.uid, id);
            any = true;
        }
        if (!any) out.nowhere.push_back(id);
    }
    return out;
}

// The error of a change that had nowhere to go for some messages.
Error nowhereError(std::string_view what, const std::vector<int64_t>& ids) {
    std::string list;
    for (int64_t id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
    return Error{fmt::format("{}: message {} has no known place on the server", what, list)};
}

// The range test comes before the narrowing cast, because a value that is too large would wrap
// into the UID of another message: 4294967297 would become 1.
std::vector<uint32_t> knownUIDs(const std::vector<int64_t>& uids) {
    std::vector<uint32_t> out;
    for (int64_t u : uids)
        if (u > 0 && u <= int64_t(UINT32_MAX)) out.push_back(static_cast<uint32_t>(u));
    std::sort(out.begin(), out.end());
    return out;
}

// What happened per folder; failures are answered after every folder had its turn.
struct Outcome {
    std::vector<std::string> done;
    std::vector<std::pair<std::string, Error>> failed;

    std::vector<int64_t> nowhere;  // messages with no known place

    // Failed folders take precedence over messages without a place, which are named only when no
    // folder failed. The text lists every failed folder but quotes just the first error. With Work
    // failed and INBOX done it reads "IMAP move to Trash failed in Work: ... (done in INBOX)".
    Result<void> answer(std::string_view what) const {
        if (failed.empty() && nowhere.empty()) return {};
        if (failed.empty()) return std::unexpected(nowhereError(what, nowhere));
        std::string names;
        for (const auto& [folder, _] : failed) names += (names.empty() ? "" : ", ") + folder;
        std::string doneText;
        for (const auto& f : done) doneText += (doneText.empty() ? "" : ", ") + f;
        return fail(fmt::format("{} failed in {}: {}{}", what, names, failed.front().second.message,
                                done.empty() ? "" : " (done in " + doneText + ")"));
    }
};

// The name in created has to appear in names as well. A server may list the new folder without the
// role's attribute, and then the name is what lets pickRoleFolder find it the next time instead of
// asking for it to be created again.
struct RoleNames {
    const char* attribute;
    std::vector<std::string_view> names;  // in order of preference
    const char* created;
};

const RoleNames& namesOf(FolderRole role) {
    static const RoleNames trash{"\\Trash", {"Trash", "Deleted", "Deleted Items", "Deleted Messages"}, "Trash"};
    static const RoleNames archive{"\\Archive", {"Archive", "Archives"}, "Archives"};
    static const RoleNames junk{"\\Junk", {"Junk", "Spam", "INBOX.Junk", "INBOX.Spam"}, "Junk"};
    static const RoleNames sent{"\\Sent", {"Sent", "Sent Items", "Sent Messages"}, "Sent"};
    switch (role) {
        case FolderRole::Trash: return trash;
        case FolderRole::Archive: return archive;
        case FolderRole::Junk: return junk;
        case FolderRole::Sent: return sent;
    }
    return trash;
}

const char* roleLabel(FolderRole role) {
    switch (role) {
        case FolderRole::Trash: return "Trash";
        case FolderRole::Archive: return "Archive";
        case FolderRole::Junk: return "Junk";
        case FolderRole::Sent: return "Sent";
    }
    return "";
}

// Sets or clears the flag on the UIDs; UNSELECT afterwards.
Result<void> storeInFolder(imap::Client& c, std::string_view email, const std::string& folder,
                           const std::vector<uint32_t>& uids, bool set, std::string_view flag) {
    if (auto sel = c.select(folder); !sel) {
        log::line("[sync] {}: select {} for flag store failed: {}", email, folder, sel.error().message);
        return failWith(fmt::format("select {}: ", folder), sel.error());
    }
    auto r = c.uidStore(imap::SequenceSet::of(uids), set ? imap::StoreMode::Add : imap::StoreMode::Remove,
                        {std::string(flag)}, true);
    // Comes before the result is examined, so the folder is left after a failed store too.
    leave(c);
    if (!r) {
        log::line("[sync] {}: uidstore {} on {} failed: {}", email, flag, folder, r.error().message);
        return failWith(fmt::format("uid store {} on {}: ", flag, folder), r.error());
    }
    return {};
}

// UID STORE \Deleted, then UID EXPUNGE of exactly those UIDs; without UIDPLUS
// the messages stay flagged rather than expunge what others marked.
Result<void> removeUIDs(imap::Client& c, std::string_view email, const std::string& folder,
                        const imap::SequenceSet& set) {
    // The caller must have selected the folder, since UID commands act on the selected one.
    // Flagging has to come first because an expunge removes only messages that carry \Deleted; if
    // it fails, nothing is expunged.
    if (auto r = c.uidStore(set, imap::StoreMode::Add, {"\\Deleted"}, true); !r)
        return failWith("store deleted flag: ", r.error());
    // Plain EXPUNGE takes no UIDs and would remove every flagged message in the folder. Stopping
    // at the flag still counts as success, so callers treat the folder as done.
    if (!c.hasCapability("UIDPLUS")) {
        log::line("[sync] {}: no UIDPLUS; the messages stay flagged \\Deleted in {}", email, folder);
        return {};
    }
    if (auto r = c.uidExpunge(set); !r) return failWith("uid expunge: ", r.error());
    return {};
}

using Skip = bool (*)(std::string_view source, std::string_view target);

// An exact comparison, because folder names other than INBOX may differ by case alone.
bool sameFolder(std::string_view source, std::string_view target) { return source == target; }
// IMAP treats INBOX without regard to case, so a source stored as "Inbox" is left alone too. The
// target goes unused, as moveAll uses "INBOX" whenever it gets this test.
bool anyInbox(std::string_view source, std::string_view) { return iequals(source, "INBOX"); }

// Records where the moved messages went: by the server's COPYUID answer, else
// by a search for their Message-ID in the target. A message found in neither
// way is named in `lost`.
void recordNewPlaces(sql::Queryable& q, imap::Client& c, std::string_view email, const std::string& target,
                     const std::map<int64_t, std::map<int64_t, int64_t>>& moved, std::vector<int64_t>& lost) {
    std::vector<int64_t> search;
    for (const auto& [id, newUIDs] : moved) {
        // No new UID was answered for this message, so it can only be found by searching.
        if (newUIDs.empty()) {
            search.push_back(id);
            continue;
        }
        // A message that lay under several UIDs takes the highest new one.
        int64_t uid = newUIDs.rbegin()->second;
        // The map is ordered by old UID, so {4: 30, 9: 31} records 31. A failed write is only
        // logged, since the move on the server has already happened.
        if (auto r = db::insertMessageMailbox(q, email, id, target, uid); !r)
            log::line("[sync] {}: record {} UID {} of message {}: {}", email, target, uid, id, r.error().message);
    }
    // With every new UID known from the server's answer, the target need not be selected at all.
    if (search.empty()) return;
    if (auto sel = c.select(target); !sel) {
        log::line("[sync] {}: select {} to find moved messages: {}", email, target, sel.error().message);
        // Without the target open none of these can be confirmed, so all of them count as lost and
        // turn the move's answer into an error.
        lost.insert(lost.end(), search.begin(), search.end());
        return;
    }
    for (int64_t id : search) {
        // A header that cannot be read is handled like a missing one: the message is logged but
        // not named in lost, so this alone does not make the move fail.
        auto header = db::getMessageIDHeader(q, email, id);
        if (!header || header->empty()) {
            // Nothing to look for: its place becomes known when the folder is synchronised.
            log::line("[sync] {}: the place of message {} in {} is not known until {} is synchronised", email, id,
                      target, target);
            continue;
        }
        imap::SearchQuery query;
        query.headers.emplace_back("Message-ID", *header);
        auto found = c.uidSearch(query);
        if (!found || found->empty()) {
            if (!found) log::line("[sync] {}: search {} for message {}: {}", email, target, id, found.error().message);
            lost.push_back(id);
            continue;
        }
        // A folder can hold several messages with the same Message-ID. UIDs grow as messages
        // arrive, so the highest is the latest arrival: hits 12 and 40 record 40.
        int64_t uid = *std::max_element(found->begin(), found->end());
        if (auto r = db::insertMessageMailbox(q, email, id, target, uid); !r)
            log::line("[sync] {}: record {} UID {} of message {}: {}", email, target, uid, id, r.error().message);
    }
    leave(c);
}

Result<void> moveAll(sql::Queryable& q, std::string_view email, std::string_view password, const config::Config& cfg,
                     std::span<const int64_t> ids, std::optional<FolderRole> role, Skip skip) {
    auto places = currentPlaces(q, email, ids, false);
    const char* label = role ? roleLabel(*role) : "INBOX";
    // Decided before connecting: an empty id list succeeds, and a list of messages without any
    // place fails, both without touching the server.
    if (places.byFolder.empty()) {
        if (places.nowhere.empty()) return {};
        return std::unexpected(nowhereError(fmt::format("IMAP move to {}", label), places.nowhere));
    }
    auto s = open(email, password, cfg);
    if (!s) return std::unexpected(s.error());
    std::string target = "INBOX";
    if (role) {
        auto found = roleFolder(s->c, email, *role);
        if (!found) return std::unexpected(found.error());
        target = std::move(*found);
    }
    Outcome outcome;
    // These messages do not stop the others from moving, but they make the final answer an error
    // even when every folder succeeds.
    outcome.nowhere = places.nowhere;
    // Per moved message, its new UIDs by old UID as the server answered them.
    std::map<int64_t, std::map<int64_t, int64_t>> moved;
    for (const auto& [folder, entries] : places.byFolder) {
        // A skipped source enters neither done nor failed, and its messages are not added to moved
        // on its account. Trashing a message that lies only in Trash therefore succeeds without a
        // move.
        if (skip(folder, target)) continue;
        auto r = imapMoveUIDs(q, s->c, email, folder, target, places.uids(folder));
        if (!r) {
            log::line("[sync] {}: IMAP move from {} to {} failed: {}", email, folder, label, r.error().message);
            outcome.failed.emplace_back(folder, r.error());
            continue;
        }
        outcome.done.push_back(folder);
        for (const auto& [uid, id] : entries) {
            // The entry is created even when the server named no new UID, and an empty entry is
            // what makes recordNewPlaces search for the message. Message 12, moved from UID 4 in
            // INBOX and UID 9 in Work, can end up as {4: 30, 9: 31}.
            auto& newUIDs = moved[id];
            if (auto to = r->find(uid); to != r->end()) newUIDs[uid] = to->second;
        }
    }
    std::vector<int64_t> lost;
    // Waits until all folders are through, so a message moved out of several of them is recorded
    // once, and the target is selected for searching at most once.
    recordNewPlaces(q, s->c, email, target, moved, lost);
    if (!lost.empty()) {
        std::string list;
        for (int64_t id : lost) list += (list.empty() ? "" : ", ") + std::to_string(id);
        outcome.failed.emplace_back(target,
                                    Error{fmt::format("message {} not found in {} after the move", list, target)});
    }
    return outcome.answer(fmt::format("IMAP move to {}", target));
}

}  // namespace

// The attribute is tried on every folder before any name, as it holds whatever the folder is
// called. In the second pass the names form the outer loop, so preference beats the server's
// listing order: with "Spam" listed before "Junk" and neither marked, the junk folder is "Junk".
// Empty when nothing fits.
std::string pickRoleFolder(const std::vector<imap::MailboxInfo>& folders, FolderRole role) {
    const auto& r = namesOf(role);
    for (const auto& f : folders)
        if (f.selectable() && f.hasAttributeIgnoreCase(r.attribute)) return f.name;
    for (auto name : r.names)
        for (const auto& f : folders)
            if (f.selectable() && iequals(f.name, name)) return f.name;
    return {};
}

// A failed listing and a server without a sent folder both give an empty name, and nothing is
// created. roleFolder is the variant that reports the error and creates the folder.
std::string findSentFolder(imap::Client& c) {
    auto folders = c.list("", "*");
    if (!folders) return {};
    return pickRoleFolder(*folders, FolderRole::Sent);
}

Result<std::string> roleFolder(imap::Client& c, std::string_view email, FolderRole role) {
    auto folders = c.list("", "*");
    if (!folders) return failWith("list folders: ", folders.error());
    if (auto found = pickRoleFolder(*folders, role); !found.empty()) return found;
    const auto& r = namesOf(role);
    if (auto made = c.create(r.created); !made) {
        log::line("[sync] {}: could not create {} mailbox: {}", email, roleLabel(role), made.error().message);
        return failWith(fmt::format("create {}: ", r.created), made.error());
    }
    log::line("[sync] {}: created the {} mailbox {}", email, roleLabel(role), r.created);
    return std::string(r.created);
}

// Every folder that holds a copy of a message gets the change, so a message in INBOX and Work is
// flagged in both. When no message has a usable UID, the answer is given without opening a
// connection.
Result<void> imapStoreFlag(sql::Queryable& q, std::string_view email, std::string_view password,
                           const config::Config& cfg, std::span<const int64_t> ids, bool set, std::string_view flag) {
    // A UID not known yet has nothing to change: the change has nowhere to go.
    auto places = currentPlaces(q, email, ids, true);
    const std::string what = fmt::format("flag store {}", flag);
    if (places.byFolder.empty()) {
        if (places.nowhere.empty()) return {};
        return std::unexpected(nowhereError(what, places.nowhere));
    }
    auto s = open(email, password, cfg);
    if (!s) return std::unexpected(s.error());
    Outcome outcome;
    outcome.nowhere = places.nowhere;
    for (const auto& [folder, _] : places.byFolder) {
        auto uids = knownUIDs(places.uids(folder));
        if (auto r = storeInFolder(s->c, email, folder, uids, set, flag); !r) {
            outcome.failed.emplace_back(folder, r.error());
        } else {
            outcome.done.push_back(folder);
        }
    }
    return outcome.answer(what);
}

Result<void> imapSetSeenFlag(sql::Queryable& q, std::string_view email, std::string_view password,
                             const config::Config& cfg, std::span<const int64_t> ids, bool seen) {
    return imapStoreFlag(q, email, password, cfg, ids, seen, "\\Seen");
}

Result<void> imapSetFlaggedFlag(sql::Queryable& q, std::string_view email, std::string_view password,
                                const config::Config& cfg, std::span<const int64_t> ids, bool flagged) {
    return imapStoreFlag(q, email, password, cfg, ids, flagged, "\\Flagged");
}

// Works on the caller's connection and answers old UID to new UID as far as the server tells them.
// An empty map can therefore still be a success; moveAll then searches for the messages.
Result<std::map<int64_t, int64_t>> imapMoveUIDs(sql::Queryable& q, imap::Client& c, std::string_view email,
                                                std::string_view source, std::string_view target,
                                                std::span<const int64_t> uids) {
    std::map<int64_t, int64_t> newUIDs;
    if (uids.empty()) return newUIDs;
    if (auto sel = c.select(source); !sel) return failWith(fmt::format("select {}: ", source), sel.error());
    // Declared after the successful SELECT, so every return from here on leaves the source folder,
    // the error returns included.
    struct Leave {
        imap::Client& c;
        ~Leave() { leave(c); }
    } leaveAfter{c};

    std::string text;
    for (int64_t u : uids) text += (text.empty() ? "" : ",") + std::to_string(u);
    auto set = imap::SequenceSet::parse(text);
    if (!set) return failWith("parse uid set: ", set.error());

    std::optional<Error> moveError;
    std::optional<imap::CopyResult> answer;
    if (c.hasCapability("MOVE")) {
        auto r = c.uidMove(*set, target);
        if (r) answer = std::move(*r);
        else moveError = r.error();
    }
    // Reached when the server lacks MOVE and also when its MOVE failed. The copy must succeed
    // before the originals are flagged, or a failure could remove a message that exists nowhere
    // else.
    if (!answer) {
        auto copied = c.uidCopy(*set, target);
        if (!copied) {
            if (moveError)
                return fail(fmt::format("move failed: {}, copy fallback also failed: {}", moveError->message,
                                        copied.error().message));
            return failWith("copy: ", copied.error());
        }
        answer = std::move(*copied);
        if (auto r = c.uidStore(*set, imap::StoreMode::Add, {"\\Deleted"}, true); !r)
            return failWith("store deleted after copy: ", r.error());
        if (c.hasCapability("UIDPLUS")) {
            if (auto r = c.uidExpunge(*set); !r) return failWith("expunge after copy: ", r.error());
        } else {
            log::line("[sync] {}: no UIDPLUS; the copied messages stay flagged \\Deleted in {}", email, source);
        }
    }
    // COPYUID pairs the two sets in order.
    if (answer->sourceUids.size() == answer->targetUids.size())
        for (size_t i = 0; i < answer->sourceUids.size(); ++i) newUIDs[answer->sourceUids[i]] = answer->targetUids[i];
    // The old UIDs no longer count as current places, which keeps currentPlaces from offering them
    // to the next operation. An error is only logged, because the server has already moved the
    // messages.
    if (auto r = db::demoteMailboxMappings(q, email, source, uids); !r)
        log::line("[sync] {}: demote mappings {}: {}", email, source, r.error().message);
    return newUIDs;
}

Result<void> imapMoveToTrash(sql::Queryable& q, std::string_view email, std::string_view password,
                             const config::Config& cfg, std::span<const int64_t> ids) {
    return moveAll(q, email, password, cfg, ids, FolderRole::Trash, sameFolder);
}

Result<void> imapMoveToArchive(sql::Queryable& q, std::string_view email, std::string_view password,
                               const config::Config& cfg, std::span<const int64_t> ids) {
    return moveAll(q, email, password, cfg, ids, FolderRole::Archive, sameFolder);
}

Result<void> imapMoveToJunk(sql::Queryable& q, std::string_view email, std::string_view password,
                            const config::Config& cfg, std::span<const int64_t> ids) {
    return moveAll(q, email, password, cfg, ids, FolderRole::Junk, sameFolder);
}

// The inbox needs no role: every IMAP server has one under that name, so nothing is looked up or
// created.
Result<void> imapMoveToInbox(sql::Queryable& q, std::string_view email, std::string_view password,
                             const config::Config& cfg, std::span<const int64_t> ids) {
    return moveAll(q, email, password, cfg, ids, std::nullopt, anyInbox);
}

// Works from the folders and UIDs handed in, without reading the database, so mail that reached
// the trash later is not touched.
Result<void> imapEmptyTrash(std::string_view email, std::string_view password, const config::Config& cfg,
                            const models::MailboxUIDs& places) {
    bool any = std::any_of(places.begin(), places.end(), [](const auto& p) { return !p.second.uids.empty(); });
    if (!any) {
        // A job from before the store recorded places: the folder's content
        // now is not what the user emptied, so nothing is removed.
        log::line("[sync] {}: empty trash names no server messages; nothing removed on the server", email);
        return {};
    }
    auto s = open(email, password, cfg);
    if (!s) return std::unexpected(s.error());
    Outcome outcome;
    for (const auto& [folder, f] : places) {
        if (f.uids.empty()) continue;
        auto sel = s->c.select(folder);
        if (!sel) {
            outcome.failed.emplace_back(folder, sel.error());
            continue;
        }
        // A UID identifies a message only as long as the folder's UIDVALIDITY stays the same. With
        // 7 recorded and 9 answered, the old UIDs could now belong to other messages, so the
        // folder is skipped and counted as done. A 0 on either side means the value is unknown,
        // and the removal goes ahead.
        if (f.uidValidity != 0 && sel->uidValidity != 0 && sel->uidValidity != f.uidValidity) {
            log::line("[sync] {}: {} was renumbered since the trash was emptied; nothing removed there", email, folder);
            leave(s->c);
            outcome.done.push_back(folder);
            continue;
        }
        auto r = removeUIDs(s->c, email, folder, imap::SequenceSet::of(f.uids));
        leave(s->c);
        if (!r) {
            outcome.failed.emplace_back(folder, r.error());
            continue;
        }
        log::line("[sync] {}: emptied IMAP trash ({})", email, folder);
        outcome.done.push_back(folder);
    }
    return outcome.answer("empty trash");
}

// Only a failed connection is returned as an error. Trouble in single folders or in the store does
// not change the answer, and the store is purged for all the ids, whether or not the server had
// them.
Result<void> imapPurgeMessages(sql::Queryable& q, std::string_view email, std::string_view password,
                               const config::Config& cfg, std::span<const int64_t> ids) {
    if (ids.empty()) return {};
    auto places = currentPlaces(q, email, ids, true);
    auto s = open(email, password, cfg);
    if (!s) return std::unexpected(s.error());
    int64_t total = 0;
    for (const auto& [folder, _] : places.byFolder) {
        auto uids = knownUIDs(places.uids(folder));
        if (uids.empty()) continue;
        // A folder that cannot be selected is passed over, and its UIDs stay out of the total.
        if (auto sel = s->c.select(folder); !sel) continue;
        auto r = removeUIDs(s->c, email, folder, imap::SequenceSet::of(uids));
        leave(s->c);
        if (!r) {
            log::line("[sync] {}: purge {} failed: {}", email, folder, r.error().message);
            continue;
        }
        // Counts UIDs rather than messages: one message lying in INBOX and in Trash adds 2.
        total += static_cast<int64_t>(uids.size());
    }
    log::line("[sync] {}: purged {} test messages from IMAP", email, total);
    if (auto r = db::purgeMessages(q, email, ids); !r)
        log::line("[sync] {}: purge test messages from the store: {}", email, r.error().message);
    return {};
}

Result<void> appendToSent(const EngineContext& engine, const std::string& email, const std::string& password,
                          const config::Config& cfg, std::string_view rawMessage) {
    auto s = open(email, password, cfg);
    if (!s) return std::unexpected(s.error());
    auto folder = roleFolder(s->c, email, FolderRole::Sent);
    if (!folder) return std::unexpected(folder.error());
    // An IMAP internal date has no fractions of a second, so the time is cut to whole seconds.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Stored with \Seen, so that the user's own message does not show up as unread.
    if (auto r = s->c.append(*folder, rawMessage, {"\\Seen"}, imap::InternalDate::utc(now)); !r)
        return failWith(fmt::format("imap append to {}: ", *folder), r.error());
    log::line("[sync] {}: appended sent message to {}", email, *folder);
    // Brings the appended copy into the store over the same connection. A failure is only logged:
    // the message is already on the server, and an error would report a successful append as
    // failed.
    if (auto r = syncMailbox(engine, s->c, email, *folder); !r)
        log::line("[sync] {}: post-append Sent sync failed: {}", email, r.error().message);
    return {};
}

}  // namespace quillmar::sync

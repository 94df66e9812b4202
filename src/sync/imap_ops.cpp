#include "sync/imap_ops.h"

#include "db/handle.h"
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
    if (c.connected() && c.selected() && c.hasCapability("UNSELECT")) (void)c.unselect();
}

// The folder mappings of the messages, UIDs per folder path, 0 included.
std::map<std::string, std::vector<int64_t>> groupByFolder(sql::Queryable& q, std::string_view email,
                                                          std::span<const int64_t> ids) {
    std::map<std::string, std::vector<int64_t>> out;
    for (int64_t id : ids) {
        auto places = db::getMessageMailboxes(q, email, id);
        if (!places) {
            log::line("[sync] {}: folder mappings of message {}: {}", email, id, places.error().message);
            continue;
        }
        for (const auto& p : *places) {
            auto& uids = out[p.mailbox];
            if (std::find(uids.begin(), uids.end(), p.uid) == uids.end()) uids.push_back(p.uid);
        }
    }
    return out;
}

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

    Result<void> answer(std::string_view what) const {
        if (failed.empty()) return {};
        std::string names;
        for (const auto& [folder, _] : failed) names += (names.empty() ? "" : ", ") + folder;
        std::string doneText;
        for (const auto& f : done) doneText += (doneText.empty() ? "" : ", ") + f;
        return fail(fmt::format("{} failed in {}: {}{}", what, names, failed.front().second.message,
                                done.empty() ? "" : " (done in " + doneText + ")"));
    }
};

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
    if (auto r = c.uidStore(set, imap::StoreMode::Add, {"\\Deleted"}, true); !r)
        return failWith("store deleted flag: ", r.error());
    if (!c.hasCapability("UIDPLUS")) {
        log::line("[sync] {}: no UIDPLUS; the messages stay flagged \\Deleted in {}", email, folder);
        return {};
    }
    if (auto r = c.uidExpunge(set); !r) return failWith("uid expunge: ", r.error());
    return {};
}

using Skip = bool (*)(std::string_view source, std::string_view target);

bool sameFolder(std::string_view source, std::string_view target) { return source == target; }
bool anyInbox(std::string_view source, std::string_view) { return iequals(source, "INBOX"); }

Result<void> moveAll(sql::Queryable& q, std::string_view email, std::string_view password, const config::Config& cfg,
                     std::span<const int64_t> ids, std::optional<FolderRole> role, Skip skip) {
    auto groups = groupByFolder(q, email, ids);
    if (groups.empty()) return {};  // nothing the server is known to hold
    const char* label = role ? roleLabel(*role) : "INBOX";
    auto s = open(email, password, cfg);
    if (!s) return std::unexpected(s.error());
    std::string target = "INBOX";
    if (role) {
        auto found = roleFolder(s->c, email, *role);
        if (!found) return std::unexpected(found.error());
        target = std::move(*found);
    }
    Outcome outcome;
    for (const auto& [folder, uids] : groups) {
        if (skip(folder, target)) continue;
        if (auto r = imapMoveUIDs(q, s->c, email, folder, target, uids); !r) {
            log::line("[sync] {}: IMAP move from {} to {} failed: {}", email, folder, label, r.error().message);
            outcome.failed.emplace_back(folder, r.error());
        } else {
            outcome.done.push_back(folder);
        }
    }
    return outcome.answer(fmt::format("IMAP move to {}", target));
}

}  // namespace

std::string pickRoleFolder(const std::vector<imap::MailboxInfo>& folders, FolderRole role) {
    const auto& r = namesOf(role);
    for (const auto& f : folders)
        if (f.selectable() && f.hasAttributeIgnoreCase(r.attribute)) return f.name;
    for (auto name : r.names)
        for (const auto& f : folders)
            if (f.selectable() && iequals(f.name, name)) return f.name;
    return {};
}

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

Result<void> imapStoreFlag(sql::Queryable& q, std::string_view email, std::string_view password,
                           const config::Config& cfg, std::span<const int64_t> ids, bool set, std::string_view flag) {
    auto groups = groupByFolder(q, email, ids);
    bool any = std::any_of(groups.begin(), groups.end(), [](const auto& g) { return !knownUIDs(g.second).empty(); });
    if (!any) return {};
    auto s = open(email, password, cfg);
    if (!s) return std::unexpected(s.error());
    Outcome outcome;
    for (const auto& [folder, all] : groups) {
        auto uids = knownUIDs(all);  // a UID not known yet has nothing to change
        if (uids.empty()) continue;
        if (auto r = storeInFolder(s->c, email, folder, uids, set, flag); !r) {
            outcome.failed.emplace_back(folder, r.error());
        } else {
            outcome.done.push_back(folder);
        }
    }
    return outcome.answer(fmt::format("flag store {}", flag));
}

Result<void> imapSetSeenFlag(sql::Queryable& q, std::string_view email, std::string_view password,
                             const config::Config& cfg, std::span<const int64_t> ids, bool seen) {
    return imapStoreFlag(q, email, password, cfg, ids, seen, "\\Seen");
}

Result<void> imapSetFlaggedFlag(sql::Queryable& q, std::string_view email, std::string_view password,
                                const config::Config& cfg, std::span<const int64_t> ids, bool flagged) {
    return imapStoreFlag(q, email, password, cfg, ids, flagged, "\\Flagged");
}

Result<void> imapMoveUIDs(sql::Queryable& q, imap::Client& c, std::string_view email, std::string_view source,
                          std::string_view target, std::span<const int64_t> uids) {
    if (uids.empty()) return {};
    if (auto sel = c.select(source); !sel) return failWith(fmt::format("select {}: ", source), sel.error());
    struct Leave {
        imap::Client& c;
        ~Leave() { leave(c); }
    } leaveAfter{c};

    std::string text;
    for (int64_t u : uids) text += (text.empty() ? "" : ",") + std::to_string(u);
    auto set = imap::SequenceSet::parse(text);
    if (!set) return failWith("parse uid set: ", set.error());

    std::optional<Error> moveError;
    bool moved = false;
    if (c.hasCapability("MOVE")) {
        auto r = c.uidMove(*set, target);
        if (r) moved = true;
        else moveError = r.error();
    }
    if (!moved) {
        if (auto copied = c.uidCopy(*set, target); !copied) {
            if (moveError)
                return fail(fmt::format("move failed: {}, copy fallback also failed: {}", moveError->message,
                                        copied.error().message));
            return failWith("copy: ", copied.error());
        }
        if (auto r = c.uidStore(*set, imap::StoreMode::Add, {"\\Deleted"}, true); !r)
            return failWith("store deleted after copy: ", r.error());
        if (c.hasCapability("UIDPLUS")) {
            if (auto r = c.uidExpunge(*set); !r) return failWith("expunge after copy: ", r.error());
        } else {
            log::line("[sync] {}: no UIDPLUS; the copied messages stay flagged \\Deleted in {}", email, source);
        }
    }
    if (auto r = db::demoteMailboxMappings(q, email, source, uids); !r)
        log::line("[sync] {}: demote mappings {}: {}", email, source, r.error().message);
    return {};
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

Result<void> imapMoveToInbox(sql::Queryable& q, std::string_view email, std::string_view password,
                             const config::Config& cfg, std::span<const int64_t> ids) {
    return moveAll(q, email, password, cfg, ids, std::nullopt, anyInbox);
}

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

Result<void> imapPurgeMessages(sql::Queryable& q, std::string_view email, std::string_view password,
                               const config::Config& cfg, std::span<const int64_t> ids) {
    if (ids.empty()) return {};
    auto groups = groupByFolder(q, email, ids);
    auto s = open(email, password, cfg);
    if (!s) return std::unexpected(s.error());
    int64_t total = 0;
    for (const auto& [folder, all] : groups) {
        auto uids = knownUIDs(all);
        if (uids.empty()) continue;
        if (auto sel = s->c.select(folder); !sel) continue;
        auto r = removeUIDs(s->c, email, folder, imap::SequenceSet::of(uids));
        leave(s->c);
        if (!r) {
            log::line("[sync] {}: purge {} failed: {}", email, folder, r.error().message);
            continue;
        }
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
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (auto r = s->c.append(*folder, rawMessage, {"\\Seen"}, imap::InternalDate::utc(now)); !r)
        return failWith(fmt::format("imap append to {}: ", *folder), r.error());
    log::line("[sync] {}: appended sent message to {}", email, *folder);
    if (auto r = syncMailbox(engine, s->c, email, *folder); !r)
        log::line("[sync] {}: post-append Sent sync failed: {}", email, r.error().message);
    return {};
}

}  // namespace quillmar::sync

// Commands on messages of the selected mailbox: SEARCH, STORE, COPY, MOVE,
// EXPUNGE, and APPEND.
#include "platform/imap/client.h"

#include "platform/imap/session.h"
#include "platform/imap/text.h"
#include "platform/timeutil.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace quillmar::imap {
namespace {

using detail::EtpanPtr;
using detail::equalsIgnoreCase;

// The cast matters where char is signed: the byte 0xC3 would read as -61 and pass the test as
// ASCII.
bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// libetpan has no constructor for the key types without data.
mailimap_search_key* simpleKey(int type) {
    // calloc leaves the data fields zeroed, so the key holds no stray pointers, and its memory can
    // be released by mailimap_search_key_free like the keys libetpan makes itself.
    auto* key = static_cast<mailimap_search_key*>(std::calloc(1, sizeof(mailimap_search_key)));
    if (key) key->sk_type = type;
    return key;
}

// Builds the key for one flag that must be present or absent. The caller owns the result. A null
// key inside a successful result means that memory ran out; add() in searchKey turns it into an
// error.
Result<mailimap_search_key*> flagKey(const std::string& flag, bool present) {
    static constexpr struct {
        std::string_view name;
        int with, without;
    } kSystem[] = {
        {"\\Seen", MAILIMAP_SEARCH_KEY_SEEN, MAILIMAP_SEARCH_KEY_UNSEEN},
        {"\\Answered", MAILIMAP_SEARCH_KEY_ANSWERED, MAILIMAP_SEARCH_KEY_UNANSWERED},
        {"\\Flagged", MAILIMAP_SEARCH_KEY_FLAGGED, MAILIMAP_SEARCH_KEY_UNFLAGGED},
        {"\\Deleted", MAILIMAP_SEARCH_KEY_DELETED, MAILIMAP_SEARCH_KEY_UNDELETED},
        {"\\Draft", MAILIMAP_SEARCH_KEY_DRAFT, MAILIMAP_SEARCH_KEY_UNDRAFT},
    };
    // System flags have search keys of their own: "\\seen" with present false matches the first
    // row without regard to case and becomes UNSEEN.
    for (const auto& s : kSystem)
        if (equalsIgnoreCase(flag, s.name)) return simpleKey(present ? s.with : s.without);
    // A keyword: the flag list check tells whether it is a valid atom.
    QM_TRY(detail::toFlagList({flag}));
    // toFlagList also accepts extension flags such as "\\Custom", but SEARCH can name only system
    // flags and keywords, so a leftover backslash is refused here.
    if (flag.empty() || flag[0] == '\\')
        return failCode(fmt::format("cannot search for the flag \"{}\"", flag), ErrorCode::Invalid);
    return present ? mailimap_search_key_new_keyword(detail::mallocCopy(flag))
                   : mailimap_search_key_new_unkeyword(detail::mallocCopy(flag));
}

// Joins all conditions of the query into one key; a message must meet each of them. UIDs 5 to 9
// with withFlags {"\\Seen"} give two parts, UID 5:9 and SEEN. nonAscii is only ever raised here,
// so the caller must start it at false.
Result<detail::SearchKeyPtr> searchKey(const SearchQuery& q, bool& nonAscii) {
    detail::SearchKeyPtr all(mailimap_search_key_new_multiple_empty());
    if (!all) return failCode("out of memory", ErrorCode::Closed);
    // Takes over the key in either case: on success the combined key owns it, on failure it is
    // freed here, so callers never clean up.
    auto add = [&](mailimap_search_key* key) -> Result<void> {
        if (!key || mailimap_search_key_multiple_add(all.get(), key) != MAILIMAP_NO_ERROR) {
            if (key) mailimap_search_key_free(key);
            return failCode("out of memory", ErrorCode::Closed);
        }
        return {};
    };
    bool any = false;
    // A set that is given but empty fails in toEtpanSet. It does not widen the search to the whole
    // mailbox.
    if (q.uids) {
        QM_TRY_ASSIGN(auto set, detail::toEtpanSet(*q.uids));
        // The new key takes over the set, hence release().
        QM_TRY(add(mailimap_search_key_new_uid(set.release())));
        any = true;
    }
    for (const auto& [name, value] : q.headers) {
        QM_TRY(detail::checkSendable(name, "a header name"));
        QM_TRY(detail::checkSendable(value, "a search text"));
        // One value outside ASCII is enough to make the whole search name a charset.
        nonAscii = nonAscii || !isAscii(value);
        QM_TRY(add(mailimap_search_key_new_header(detail::mallocCopy(name), detail::mallocCopy(value))));
        any = true;
    }
    // Two passes over the same code: first the flags that must be set, then those that must not
    // be.
    for (bool present : {true, false}) {
        for (const auto& flag : present ? q.withFlags : q.withoutFlags) {
            QM_TRY_ASSIGN(auto key, flagKey(flag, present));
            QM_TRY(add(key));
            any = true;
        }
    }
    // SEARCH needs at least one key, so a query without conditions asks for ALL.
    if (!any) QM_TRY(add(mailimap_search_key_new_all()));
    return all;
}

}  // namespace

// The two searches differ in what the numbers mean: sequence numbers here, which shift after an
// expunge, and UIDs in uidSearch.
Result<std::vector<uint32_t>> Client::search(const SearchQuery& query) { return runSearch(false, query); }
Result<std::vector<uint32_t>> Client::uidSearch(const SearchQuery& query) { return runSearch(true, query); }

Result<std::vector<uint32_t>> Client::runSearch(bool byUid, const SearchQuery& query) {
    const char* command = byUid ? "UID SEARCH" : "SEARCH";
    // s_ has to be tested before usable(), which is a member of the session it points to.
    if (!s_) return failCode(fmt::format("{}: not connected", command), ErrorCode::Closed);
    QM_TRY(s_->usable(command));
    bool nonAscii = false;
    QM_TRY_ASSIGN(auto key, searchKey(query, nonAscii));
    const char* charset = nonAscii ? "UTF-8" : nullptr;
    // With LITERAL+ a literal follows its length at once, without waiting for the server's
    // go-ahead. It is chosen only when there is text outside ASCII to send.
    bool literalPlus = nonAscii && s_->hasCapability("LITERAL+");
    clist* raw = nullptr;
    int rc;
    if (byUid)
        rc = literalPlus ? mailimap_uid_search_literalplus(s_->imap, charset, key.get(), &raw)
                         : mailimap_uid_search(s_->imap, charset, key.get(), &raw);
    else
        rc = literalPlus ? mailimap_search_literalplus(s_->imap, charset, key.get(), &raw)
                         : mailimap_search(s_->imap, charset, key.get(), &raw);
    // Takes the list before rc is looked at, so it is freed on the error path too; raw stays valid
    // as a plain view until the return.
    detail::ClistSearchPtr result(raw);
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, command);
    std::vector<uint32_t> out;
    out.reserve(raw ? clist_count(raw) : 0);
    // The list nodes point to numbers owned by the list, so the values are copied out. No match
    // gives an empty vector, not an error.
    for (clistiter* it = raw ? clist_begin(raw) : nullptr; it; it = clist_next(it))
        out.push_back(*static_cast<uint32_t*>(clist_content(it)));
    return out;
}

Result<void> Client::store(const SequenceSet& seqs, StoreMode mode, const std::vector<std::string>& flags,
                           bool silent) {
    return runStore(false, seqs, mode, flags, silent);
}

Result<void> Client::uidStore(const SequenceSet& uids, StoreMode mode, const std::vector<std::string>& flags,
                              bool silent) {
    return runStore(true, uids, mode, flags, silent);
}

// Checks and converts the arguments before anything is sent, so an empty set or a malformed flag
// fails without touching the server.
Result<void> Client::runStore(bool byUid, const SequenceSet& set, StoreMode mode, const std::vector<std::string>& flags,
                              bool silent) {
    const char* command = byUid ? "UID STORE" : "STORE";
    if (!s_) return failCode(fmt::format("{}: not connected", command), ErrorCode::Closed);
    if (auto ok = s_->usable(command); !ok) return ok;
    QM_TRY_ASSIGN(auto etpanSet, detail::toEtpanSet(set));
    // An empty flag vector is accepted; with Replace it clears the flags of the messages.
    QM_TRY_ASSIGN(auto list, detail::toFlagList(flags));
    using Make = mailimap_store_att_flags* (*)(mailimap_flag_list*);
    // The constructors share one signature, so mode and silent only pick a pointer and the
    // ownership steps below are written once.
    Make make = nullptr;
    switch (mode) {
        case StoreMode::Add:
            // The silent forms ask the server not to answer with the new flags of each message.
            make = silent ? mailimap_store_att_flags_new_add_flags_silent : mailimap_store_att_flags_new_add_flags;
            break;
        case StoreMode::Remove:
            make =
                silent ? mailimap_store_att_flags_new_remove_flags_silent : mailimap_store_att_flags_new_remove_flags;
            break;
        case StoreMode::Replace:
            make = silent ? mailimap_store_att_flags_new_set_flags_silent : mailimap_store_att_flags_new_set_flags;
            break;
    }
    // If make fails, list still owns the flags and frees them. If it succeeds, both point to them
    // until release(), and no return lies between for that case.
    EtpanPtr<mailimap_store_att_flags, mailimap_store_att_flags_free> att(make(list.get()));
    if (!att) return failCode(fmt::format("{}: out of memory", command), ErrorCode::Closed);
    list.release();  // the store item owns it now
    int rc = byUid ? mailimap_uid_store(s_->imap, etpanSet.get(), att.get())
                   : mailimap_store(s_->imap, etpanSet.get(), att.get());
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, command);
    return {};
}

namespace {

// UID COPY and UID MOVE take the same arguments and answer the same COPYUID.
using CopyCall = int (*)(mailimap*, mailimap_set*, const char*, uint32_t*, mailimap_set**, mailimap_set**);

// Converts the arguments, runs the given call and unpacks its answer. The caller must have checked
// the session with usable().
Result<CopyResult> copyOrMove(detail::Session& session, const SequenceSet& uids, std::string_view target, CopyCall call,
                              const char* what) {
    QM_TRY_ASSIGN(auto set, detail::toEtpanSet(uids));
    QM_TRY_ASSIGN(auto name, detail::wireName(target));
    CopyResult out;
    mailimap_set* src = nullptr;
    mailimap_set* dst = nullptr;
    int rc = call(session.imap, set.get(), name.c_str(), &out.uidValidity, &src, &dst);
    // Guards the sets before rc is tested, so neither leaks on failure. When the server sends no
    // COPYUID they stay null and the UID lists come out empty.
    detail::SetPtr srcGuard(src), dstGuard(dst);
    if (rc != MAILIMAP_NO_ERROR) return session.failed(rc, what);
    out.sourceUids = detail::fromEtpanSet(src);
    out.targetUids = detail::fromEtpanSet(dst);
    return out;
}

}  // namespace

Result<CopyResult> Client::uidCopy(const SequenceSet& uids, std::string_view target) {
    if (!s_) return failCode("UID COPY: not connected", ErrorCode::Closed);
    QM_TRY(s_->usable("UID COPY"));
    return copyOrMove(*s_, uids, target, mailimap_uidplus_uid_copy, "UID COPY");
}

// Uses the server's own MOVE where offered, otherwise copies, marks and expunges in that order.
Result<CopyResult> Client::uidMove(const SequenceSet& uids, std::string_view target) {
    if (!s_) return failCode("UID MOVE: not connected", ErrorCode::Closed);
    QM_TRY(s_->usable("UID MOVE"));
    if (s_->hasCapability("MOVE")) {
        return copyOrMove(*s_, uids, target, mailimap_uidplus_uid_move, "UID MOVE");
    }
    // The copy comes first, so a refused copy leaves the source messages as they were. If a later
    // step fails, the copies already exist in the target mailbox.
    auto copied = uidCopy(uids, target);
    if (!copied) return copied;
    if (auto r = uidStore(uids, StoreMode::Add, {"\\Deleted"}, true); !r)
        return failWith("mark copied messages \\Deleted: ", r.error());
    // Without UIDPLUS the messages stay behind marked \\Deleted, because a plain EXPUNGE would
    // also remove messages that were marked by someone else.
    if (s_->hasCapability("UIDPLUS"))
        if (auto removed = uidExpunge(uids); !removed) return failWith("expunge copied messages: ", removed.error());
    // Reached only when the fallback steps succeeded; tells the caller that no real MOVE took
    // place.
    copied->usedFallback = true;
    return copied;
}

// Removes whatever is marked \\Deleted in the selected mailbox; uidExpunge narrows that to the
// given UIDs.
Result<void> Client::expunge() {
    if (!s_) return failCode("EXPUNGE: not connected", ErrorCode::Closed);
    if (auto ok = s_->usable("EXPUNGE"); !ok) return ok;
    int rc = mailimap_expunge(s_->imap);
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "EXPUNGE");
    return {};
}

Result<void> Client::uidExpunge(const SequenceSet& uids) {
    if (!s_) return failCode("UID EXPUNGE: not connected", ErrorCode::Closed);
    if (auto ok = s_->usable("UID EXPUNGE"); !ok) return ok;
    if (!s_->hasCapability("UIDPLUS"))
        return failCode("UID EXPUNGE: the server does not offer UIDPLUS", ErrorCode::Unsupported);
    QM_TRY_ASSIGN(auto set, detail::toEtpanSet(uids));
    int rc = mailimap_uid_expunge(s_->imap, set.get());
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "UID EXPUNGE");
    return {};
}

Result<AppendResult> Client::append(std::string_view mailbox, std::string_view message,
                                    const std::vector<std::string>& flags, std::optional<InternalDate> date) {
    if (!s_) return failCode("APPEND: not connected", ErrorCode::Closed);
    QM_TRY(s_->usable("APPEND"));
    QM_TRY_ASSIGN(auto name, detail::wireName(mailbox));
    detail::FlagListPtr list;
    // With no flags the list stays null, so the command carries none.
    if (!flags.empty()) {
        QM_TRY_ASSIGN(auto made, detail::toFlagList(flags));
        list = std::move(made);
    }
    EtpanPtr<mailimap_date_time, mailimap_date_time_free> when;
    if (date) {
        // The wall-clock time sent is local to the offset: 12:00 UTC with -210 minutes becomes
        // 08:30.
        auto c = timeutil::toUtcCivil(date->time + std::chrono::minutes(date->offsetMinutes));
        int m = std::abs(date->offsetMinutes);
        // The zone is written as decimal hhmm, not minutes: 210 gives 3 * 100 + 30 = 330, and the
        // sign put back below makes it -330. Taking the absolute value first keeps the division
        // and remainder free of signs.
        int zone = (m / 60) * 100 + m % 60;
        when.reset(mailimap_date_time_new(c.day, c.month, c.year, c.hour, c.minute, c.second,
                                          date->offsetMinutes < 0 ? -zone : zone));
        if (!when) return failCode("APPEND: out of memory", ErrorCode::Closed);
    }
    AppendResult out;
    int rc = mailimap_uidplus_append(s_->imap, name.c_str(), list.get(), when.get(), message.data(), message.size(),
                                     &out.uidValidity, &out.uid);
    if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, "APPEND");
    return out;
}

}  // namespace quillmar::imap

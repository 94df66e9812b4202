// FETCH and UID FETCH in chunks. libetpan collects a command's whole answer
// before it returns, so a large folder is fetched as many commands of a
// bounded size; each chunk is handed over and freed before the next is asked.
#include "platform/imap/client.h"

#include "platform/imap/session.h"
#include "platform/timeutil.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

namespace quillmar::imap {
namespace {

using detail::EtpanPtr;
using FetchTypePtr = EtpanPtr<mailimap_fetch_type, mailimap_fetch_type_free>;
using FetchListPtr = EtpanPtr<clist, mailimap_fetch_list_free>;

// Used when the caller gives no chunk size; messages with a body or header are far larger, so
// fewer go into one command.
constexpr uint32_t kDefaultChunk = 500;
constexpr uint32_t kDefaultBodyChunk = 25;

// libetpan leaves absent strings null, and building a std::string from null is undefined.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

std::vector<Address> addresses(clist* list) {
    std::vector<Address> out;
    for (clistiter* it = list ? clist_begin(list) : nullptr; it; it = clist_next(it)) {
        auto* a = static_cast<mailimap_address*>(clist_content(it));
        // Groups are flattened: the members stay in the list, while the group's name is lost with
        // its marker.
        if (!a->ad_host_name) continue;  // the start or end marker of a group
        out.push_back({text(a->ad_personal_name), text(a->ad_mailbox_name), text(a->ad_host_name)});
    }
    return out;
}

Envelope envelope(const mailimap_envelope* e) {
    Envelope out;
    out.date = text(e->env_date);
    out.subject = text(e->env_subject);
    // Each address field is null when the server sent NIL for it, and the list in out then stays
    // empty.
    if (e->env_from) out.from = addresses(e->env_from->frm_list);
    if (e->env_sender) out.sender = addresses(e->env_sender->snd_list);
    if (e->env_reply_to) out.replyTo = addresses(e->env_reply_to->rt_list);
    if (e->env_to) out.to = addresses(e->env_to->to_list);
    if (e->env_cc) out.cc = addresses(e->env_cc->cc_list);
    if (e->env_bcc) out.bcc = addresses(e->env_bcc->bcc_list);
    out.inReplyTo = text(e->env_in_reply_to);
    out.messageId = text(e->env_message_id);
    return out;
}

// libetpan keeps the zone as the decimal digits of "+hhmm" with its sign.
InternalDate internalDate(const mailimap_date_time* d) {
    int zone = std::abs(d->dt_zone);
    // The digits are hours and minutes, not a count: +0530 arrives as 530 and gives 5 * 60 + 30 =
    // 330 minutes, and -0330 gives -210.
    int offset = (zone / 100) * 60 + zone % 100;
    if (d->dt_zone < 0) offset = -offset;
    timeutil::Civil c{d->dt_year, d->dt_month, d->dt_day, d->dt_hour, d->dt_min, d->dt_sec};
    // The civil time is local to the zone, so the offset is taken off to reach UTC: 12:00 at +0530
    // is 06:30 UTC. The offset is kept beside it, so the local time can be restored.
    return {timeutil::fromUtcCivil(c) - std::chrono::minutes(offset), offset};
}

// True only for BODY[HEADER]. The whole message has no section spec, so the pointers are tested
// from the outside in before the type is read.
bool isHeaderSection(const mailimap_section* section) {
    return section && section->sec_spec && section->sec_spec->sec_type == MAILIMAP_SECTION_SPEC_SECTION_MSGTEXT &&
           section->sec_spec->sec_data.sec_msgtext &&
           section->sec_spec->sec_data.sec_msgtext->sec_type == MAILIMAP_SECTION_MSGTEXT_HEADER;
}

// Writes one item into its field and leaves the others alone, so several responses can fill one
// message; a repeated item replaces the earlier value.
void addStatic(FetchedMessage& m, const mailimap_msg_att_static* st) {
    switch (st->att_type) {
        case MAILIMAP_MSG_ATT_ENVELOPE:
            if (st->att_data.att_env) m.envelope = envelope(st->att_data.att_env);
            break;
        case MAILIMAP_MSG_ATT_INTERNALDATE:
            if (st->att_data.att_internal_date) m.internalDate = internalDate(st->att_data.att_internal_date);
            break;
        case MAILIMAP_MSG_ATT_RFC822_SIZE: m.size = st->att_data.att_rfc822_size; break;
        case MAILIMAP_MSG_ATT_UID: m.uid = st->att_data.att_uid; break;
        case MAILIMAP_MSG_ATT_RFC822:
            // The length is passed along because a message may hold NUL bytes, which would
            // otherwise cut it short.
            m.body = std::string(st->att_data.att_rfc822.att_content ? st->att_data.att_rfc822.att_content : "",
                                 st->att_data.att_rfc822.att_length);
            break;
        case MAILIMAP_MSG_ATT_RFC822_HEADER:
            m.header = std::string(
                st->att_data.att_rfc822_header.att_content ? st->att_data.att_rfc822_header.att_content : "",
                st->att_data.att_rfc822_header.att_length);
            break;
        case MAILIMAP_MSG_ATT_BODY_SECTION: {
            const auto* sec = st->att_data.att_body_section;
            if (!sec) break;
            std::string content = sec->sec_body_part ? std::string(sec->sec_body_part, sec->sec_length) : std::string();
            // Header and body both come back as body sections, and only the section tells them
            // apart. A slice of the body has no header spec either and so lands in body.
            if (isHeaderSection(sec->sec_section)) m.header = std::move(content);
            else m.body = std::move(content);
            break;
        }
        default: break;
    }
}

void addItems(FetchedMessage& m, const mailimap_msg_att* att) {
    for (clistiter* it = att->att_list ? clist_begin(att->att_list) : nullptr; it; it = clist_next(it)) {
        auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
        if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static) {
            addStatic(m, item->att_data.att_static);
        } else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC && item->att_data.att_dyn) {
            // A FETCH response lists all the flags a message has, so the new list replaces the old
            // one; appending would keep flags that were removed.
            m.flags.clear();
            clist* flags = item->att_data.att_dyn->att_list;
            for (clistiter* f = flags ? clist_begin(flags) : nullptr; f; f = clist_next(f)) {
                auto* ff = static_cast<mailimap_flag_fetch*>(clist_content(f));
                // \Recent has a type of its own in libetpan and no flag object, so its name is
                // written here.
                if (ff->fl_type == MAILIMAP_FLAG_FETCH_RECENT) m.flags.emplace_back("\\Recent");
                else if (ff->fl_type == MAILIMAP_FLAG_FETCH_OTHER && ff->fl_flag)
                    if (auto name = detail::flagName(ff->fl_flag)) m.flags.push_back(*name);
            }
        }
    }
}

// With nothing selected the UID is asked for, as a FETCH needs at least one item. fetchChunks
// calls this again to know whether a missing UID means anything.
bool asksUID(const FetchItems& items) {
    return items.uid ||
           !(items.flags || items.envelope || items.size || items.internalDate || items.body || items.header);
}

Result<FetchTypePtr> fetchType(const FetchItems& items) {
    FetchTypePtr type(mailimap_fetch_type_new_fetch_att_list_empty());
    if (!type) return failCode("out of memory", ErrorCode::Closed);
    // An item that is not wanted counts as success, so the && chain below stops only at a real
    // failure. The list owns an item once it is added; one it did not take is freed here.
    auto add = [&](bool wanted, mailimap_fetch_att* (*make)()) {
        if (!wanted) return true;
        mailimap_fetch_att* att = make();
        if (att && mailimap_fetch_type_new_fetch_att_list_add(type.get(), att) == MAILIMAP_NO_ERROR) return true;
        if (att) mailimap_fetch_att_free(att);
        return false;
    };
    // The body and header are asked for with PEEK, so that fetching does not set \Seen.
    bool ok = add(items.envelope, mailimap_fetch_att_new_envelope) && add(items.flags, mailimap_fetch_att_new_flags) &&
              add(asksUID(items), mailimap_fetch_att_new_uid) && add(items.size, mailimap_fetch_att_new_rfc822_size) &&
              add(items.internalDate, mailimap_fetch_att_new_internaldate) &&
              add(items.body && !items.bodySlice,
                  [] { return mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)); }) &&
              add(items.header, [] { return mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header()); });
    // The slice is an offset and a length in bytes, so {0, 1024} asks for the first 1024 bytes of
    // the message. It needs values from items, which the plain function pointers taken by add
    // cannot carry.
    if (ok && items.body && items.bodySlice) {
        mailimap_section* section = mailimap_section_new(nullptr);
        mailimap_fetch_att* att = section ? mailimap_fetch_att_new_body_peek_section_partial(
                                                section, items.bodySlice->first, items.bodySlice->second)
                                          : nullptr;
        // The item owns the section once it exists, so the section is freed alone only when making
        // the item failed.
        if (!att && section) mailimap_section_free(section);
        ok = att && mailimap_fetch_type_new_fetch_att_list_add(type.get(), att) == MAILIMAP_NO_ERROR;
        if (!ok && att) mailimap_fetch_att_free(att);
    }
    if (!ok) return failCode("out of memory", ErrorCode::Closed);
    return type;
}

// Cuts ascending, non-overlapping ranges into sets of at most `size` numbers.
std::vector<SequenceSet> cut(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t size) {
    std::vector<SequenceSet> out;
    SequenceSet current;
    // Numbers already in current, always below size when a round begins, so room is at least 1.
    // The size must not be 0.
    uint64_t inCurrent = 0;
    for (auto [a, b] : ranges) {
        // 64 bits, as last + 1 after 4294967295 would wrap to 0 in 32 bits and the loop would not
        // end.
        uint64_t first = a;
        while (first <= b) {
            uint64_t room = size - inCurrent;
            // With size 4, the ranges 1-3 and 10-14 become {1-3, 10} and {11-14}: the first set
            // has room for one more number, so the second range is split after 10.
            uint64_t last = std::min<uint64_t>(b, first + room - 1);
            current.ranges.emplace_back(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
            inCurrent += last - first + 1;
            if (inCurrent == size) {
                out.push_back(std::move(current));
                current = {};
                inCurrent = 0;
            }
            first = last + 1;
        }
    }
    // The last set is usually not full and has not been pushed by the loop.
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Ranges in ascending order, overlaps merged, "*" replaced by `star`, numbers
// above `limit` dropped (limit 0: none).
std::vector<std::pair<uint32_t, uint32_t>> normalise(const SequenceSet& set, uint32_t star, uint32_t limit) {
    std::vector<std::pair<uint32_t, uint32_t>> r;
    for (auto [a, b] : set.ranges) {
        // 0 stands for "*". The swap comes after this because "*" may be the smaller end: 5:* with
        // 3 messages becomes 5-3, then 3-5, and a limit of 3 leaves message 3, which is what IMAP
        // means by it.
        if (a == 0) a = star;
        if (b == 0) b = star;
        if (a > b) std::swap(a, b);
        if (limit && b > limit) b = limit;
        // Drops "*" where star is 0, and a range wholly above the limit: 8-9 with limit 5 has
        // become 8-5.
        if (a == 0 || a > b) continue;
        r.emplace_back(a, b);
    }
    std::sort(r.begin(), r.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (auto p : r) {
        // Adjacent ranges are joined too, so 1-3 and 4-6 become 1-6. The sum is made in 64 bits
        // because the end may be the largest 32-bit number. cut relies on the result having no
        // overlap, or a message would be fetched twice.
        if (!merged.empty() && static_cast<uint64_t>(p.first) <= static_cast<uint64_t>(merged.back().second) + 1)
            merged.back().second = std::max(merged.back().second, p.second);
        else merged.push_back(p);
    }
    return merged;
}

}  // namespace

Result<uint32_t> Client::fetch(const SequenceSet& seqs, const FetchItems& items, const FetchSink& sink,
                               const FetchOptions& options) {
    return fetchChunks(false, seqs, items, sink, options);
}

Result<uint32_t> Client::uidFetch(const SequenceSet& uids, const FetchItems& items, const FetchSink& sink,
                                  const FetchOptions& options) {
    return fetchChunks(true, uids, items, sink, options);
}

Result<uint32_t> Client::fetchChunks(bool byUid, const SequenceSet& set, const FetchItems& items, const FetchSink& sink,
                                     const FetchOptions& options) {
    // Splits the set into chunks first, then runs one command for each and hands its messages to
    // the sink before the next is sent. A failure ends the call with an error that carries no
    // count, though the sink may already have received earlier chunks.
    const char* command = byUid ? "UID FETCH" : "FETCH";
    if (!s_) return failCode(fmt::format("{}: not connected", command), ErrorCode::Closed);
    QM_TRY(s_->usable(command));
    auto sel = selected();
    if (!sel) return failCode(fmt::format("{}: no mailbox selected", command), ErrorCode::Invalid);
    if (set.empty()) return 0u;
    uint32_t chunk = options.chunkSize              ? options.chunkSize
                     : (items.body || items.header) ? kDefaultBodyChunk
                                                    : kDefaultChunk;

    std::vector<SequenceSet> chunks;
    if (!byUid) {
        // Sequence numbers above EXISTS name no message.
        chunks = cut(normalise(set, sel->exists, sel->exists), chunk);
    } else if (auto n = set.count(); n && *n <= chunk) {
        // Few enough numbers for one command, so the search is saved; UIDs that no longer exist
        // are ignored by the server.
        chunks.push_back(set);
    } else {
        // A UID range can span far more numbers than messages: ask which exist.
        SearchQuery q;
        q.uids = set;
        QM_TRY_ASSIGN(auto found, uidSearch(q));
        std::sort(found.begin(), found.end());
        // Sorted and without duplicates, the UIDs form chunks that do not overlap: 1200 found with
        // a chunk of 500 give 500, 500 and 200. When none is found there is no chunk and the
        // result is 0.
        found.erase(std::unique(found.begin(), found.end()), found.end());
        for (size_t i = 0; i < found.size(); i += chunk) {
            size_t end = std::min(found.size(), i + chunk);
            chunks.push_back(SequenceSet::of(std::span<const uint32_t>(found.data() + i, end - i)));
        }
    }
    // The item list is the same for every chunk, so it is built once and only lent to the
    // commands.
    QM_TRY_ASSIGN(auto type, fetchType(items));

    uint32_t delivered = 0;
    for (const auto& part : chunks) {
        QM_TRY_ASSIGN(auto etpanSet, detail::toEtpanSet(part));
        clist* raw = nullptr;
        int rc = byUid ? mailimap_uid_fetch(s_->imap, etpanSet.get(), type.get(), &raw)
                       : mailimap_fetch(s_->imap, etpanSet.get(), type.get(), &raw);
        // Takes ownership before the result is checked, so that the early return frees the list as
        // well. raw stays usable until the reset below.
        FetchListPtr list(raw);
        if (rc != MAILIMAP_NO_ERROR) return s_->failed(rc, command);
        std::vector<FetchedMessage> batch;
        batch.reserve(raw ? clist_count(raw) : 0);
        // A server may split one message's data over several FETCH responses,
        // and reports another client's flag change ("* n FETCH (FLAGS ...)")
        // wherever it likes: all responses of one number are one message, in
        // the order they came, so the later flags win.
        std::unordered_map<uint32_t, size_t> bySeq;
        bool outOfOrder = false;
        for (clistiter* it = raw ? clist_begin(raw) : nullptr; it; it = clist_next(it)) {
            auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
            // batch.size() is the index the message will get if its number is new, so a fresh one
            // must be pushed in this same round. Indexes are kept rather than pointers, which
            // would break if batch grew.
            auto [at, fresh] = bySeq.try_emplace(att->att_number, batch.size());
            if (!fresh) {
                addItems(batch[at->second], att);
                continue;
            }
            // Only noted here: sorting inside the loop would make the indexes in bySeq wrong.
            // Arrivals 5, 7, 6 set it at 6.
            if (!batch.empty() && att->att_number < batch.back().seq) outOfOrder = true;
            FetchedMessage m;
            m.seq = att->att_number;
            addItems(m, att);
            batch.push_back(std::move(m));
        }
        // The messages are copies by now, so libetpan's list is freed before the sink runs and a
        // chunk is not held twice.
        list.reset();
        if (outOfOrder)
            std::stable_sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
        // What still has no UID named no message of this chunk: flag news.
        if (asksUID(items))
            std::erase_if(batch, [&](const FetchedMessage& m) {
                // 0 is no valid UID, so it means that none arrived. This holds only when the UID
                // was asked for, hence the test around it.
                if (m.uid != 0) return false;
                if (options.onFlagNews) options.onFlagNews(m);
                return true;
            });
        // The sink never sees an empty chunk, and the chunks after this one are still fetched.
        if (batch.empty()) continue;
        // Counted before the call, as the sink may move messages out; a chunk after which it
        // returns false is therefore included.
        delivered += static_cast<uint32_t>(batch.size());
        if (!sink(batch)) break;
    }
    return delivered;
}

}  // namespace quillmar::imap

/*
 * Looks up the folders and UIDs that hold a message, opens an IMAP session and reads the source or
 * header block from there. The two body paths share one chain: fetchSource fills a buffer,
 * parseEmailBody splits it, and storeFetchedBody writes the parts. The on-demand calls own their
 * connection through Session, while fetchFullMessage borrows one that is already in the right
 * folder and afterwards has the spam score recomputed. Because a large source can take much
 * memory, it is released once parsed, before anything is stored.
 */
#include "sync/body_fetch.h"

#include "db/handle.h"
#include "db/message_record.h"
#include "platform/log.h"
#include "platform/mime/address.h"
#include "sync/body_store.h"
#include "sync/imap_connect.h"
#include "sync/mime_body.h"
#include "sync/mime_fallback.h"
#include "sync/spam_sync.h"

#include <fmt/format.h>

#include <malloc.h>

#include <limits>
#include <mutex>
#include <unordered_set>

namespace quillmar::sync {
namespace {

// Large messages come in slices of this size, so the IMAP layer never holds
// more than one slice beside the buffer being filled.
constexpr uint32_t kSourceSlice = 1u << 20;

// A large source leaves freed pages behind in the heap, which the allocator
// keeps; they go back to the system before the next large allocation, so one
// big message does not hold source and attachments in memory at once.
constexpr size_t kTrimAfter = 8u << 20;
// The threshold is 8 MiB. Smaller messages skip the call, since malloc_trim goes through the heap
// and would cost more than it returns.
void returnFreedMemory(size_t sourceBytes) {
    if (sourceBytes >= kTrimAfter) ::malloc_trim(0);
}

// Logs out when the operation returns, whichever way.
class Session {
public:
    explicit Session(imap::Client c) : client(std::move(c)) {}
    // The results are dropped because a destructor has nobody to report them to. CLOSE must come
    // first, as LOGOUT ends the connection.
    ~Session() {
        if (examined) (void)client.close();  // nothing to expunge: the folder was opened read-only
        (void)client.logout();
    }
    // With copying deleted there is no implicit move either, so one connection has exactly one
    // Session and is logged out once.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    imap::Client client;
    bool examined = false;  // CLOSE before LOGOUT
};

// IMAP UIDs are non-zero 32-bit numbers, while the stored value can be wider. The callers cast to
// uint32_t only after this check; without it 4294967297 would turn into UID 1 and fetch another
// message.
bool usable(const models::MessageMailbox& m) {
    return !m.mailbox.empty() && m.uid > 0 && m.uid <= std::numeric_limits<uint32_t>::max();
}

// A failed lookup is an error, but a message without usable rows gives an empty list, which each
// caller has to handle itself.
Result<std::vector<models::MessageMailbox>> usableMappings(std::string_view email, int64_t messageID) {
    auto pool = db::currentPool();
    if (!pool) return failWith("lookup message_mailboxes: ", pool.error());
    auto all = db::getMessageMappings(**pool, email, messageID);
    if (!all) return failWith("lookup message_mailboxes: ", all.error());
    std::erase_if(*all, [](const models::MessageMailbox& m) { return !usable(m); });
    return all;
}

// Returns the value of the first header of that name, compared without regard to case, or an empty
// string. It cuts out just that header and lets manualHeader read the value from the piece.
std::string firstHeader(std::string_view header, std::string_view name) {
    // manualHeader joins every occurrence; the first is the one that counts here.
    size_t pos = 0;
    while (pos < header.size()) {
        size_t nl = header.find('\n', pos);
        size_t end = nl == std::string_view::npos ? header.size() : nl + 1;
        std::string_view line = header.substr(pos, end - pos);
        size_t colon = line.find(':');
        // The colon must stand right after the name, so "From" needs it at index 4 and "X-From:"
        // is ruled out by position alone. A line that starts with a space or tab continues the
        // header above and cannot begin one.
        if (colon == name.size() && line.front() != ' ' && line.front() != '\t') {
            bool same = true;
            for (size_t i = 0; i < name.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(line[i])) ==
                       std::tolower(static_cast<unsigned char>(name[i]));
            if (same) {
                // The header with its continuation lines and nothing after.
                size_t stop = end;
                // A folded header goes on for as long as the next line starts with a space or tab.
                // A last line without a line break ends at the end of the block.
                while (stop < header.size() && (header[stop] == ' ' || header[stop] == '\t')) {
                    size_t next = header.find('\n', stop);
                    stop = next == std::string_view::npos ? header.size() : next + 1;
                }
                return manualHeader(header.substr(pos, stop - pos), name);
            }
        }
        pos = end;
    }
    return {};
}

}  // namespace

std::string_view rawHeaderBlock(std::string_view source) {
    if (size_t p = source.find("\r\n\r\n"); p != std::string_view::npos) return source.substr(0, p);
    if (size_t p = source.find("\n\n"); p != std::string_view::npos) return source.substr(0, p);
    return source;
}

FromAndSubject parsedFromAndSubject(std::string_view raw) {
    // The search stops at the header block, so a line such as "Subject:" in a quoted message in
    // the body is never taken for the real one.
    const std::string_view header = rawHeaderBlock(raw);
    FromAndSubject out;
    out.fromAddress = mime::firstAddress(firstHeader(header, "From")).address;
    out.subject = firstHeader(header, "Subject");
    return out;
}

// Asks for one slice after another until one comes back short or the announced size is reached.
// When the first answer has no body, the result is an empty string and not an error, which lets
// callers try another folder.
Result<std::string> fetchSource(imap::Client& conn, uint32_t uid) {
    std::string source;
    // The offset is 64 bits wide so that the loop can end: in 32 bits, the step after the last
    // slice below 4 GiB would wrap around to 0.
    for (uint64_t offset = 0; offset <= std::numeric_limits<uint32_t>::max(); offset += kSourceSlice) {
        imap::FetchItems items;
        items.body = true;
        items.size = offset == 0;
        items.bodySlice = std::pair<uint32_t, uint32_t>(uint32_t(offset), kSourceSlice);
        std::optional<std::string> piece;
        std::optional<uint32_t> size;
        auto r = conn.uidFetch(
            imap::SequenceSet::single(uid), items,
            [&](std::vector<imap::FetchedMessage>& chunk) {
                for (auto& m : chunk) {
                    // A server may send FETCH data for other messages unasked, so answers for
                    // other UIDs are skipped. Body and size are picked up separately and may
                    // arrive in different answers.
                    if (m.uid != uid) continue;
                    if (m.body) piece = std::move(m.body);
                    if (m.size) size = m.size;
                }
                return true;
            },
            imap::FetchOptions{1});
        if (!r) return std::unexpected(r.error());
        if (!piece) break;
        // All of it in one answer: a small message, or a server that sent the whole.
        if (offset == 0 && piece->size() != kSourceSlice) return std::move(*piece);
        if (piece->size() > kSourceSlice) return fail("the server sent more than the slice asked for");
        // Reserving the full size once avoids regrowth, which would briefly hold two copies of a
        // large source. Without a reported size, it reserves just the first slice.
        if (offset == 0) source.reserve(std::max<size_t>(size.value_or(0), piece->size()));
        source += *piece;
        // A source of 2.5 MiB takes three rounds, the last one short. One of exactly 2 MiB stops
        // after two because the size is reached; without a size, a third request is needed to find
        // the end.
        if (piece->size() < kSourceSlice || (size && source.size() >= *size)) break;
    }
    return source;
}

Result<MessageBody> fetchMessageBody(const std::string& email, const std::string& password, const config::Config& cfg,
                                     int64_t messageID) {
    auto mappings = usableMappings(email, messageID);
    if (!mappings) return std::unexpected(mappings.error());
    if (mappings->empty()) return fail(fmt::format("no IMAP mailbox mapping for message {}", messageID));

    auto conn = connectIMAP(email, password, cfg);
    if (!conn) return failWith("imap connect: ", conn.error());
    // The optional allows the session to be ended by reset() before the function returns.
    std::optional<Session> session(std::in_place, std::move(*conn));

    std::string source;
    // Each way of skipping a folder sets this, and the list is not empty, so it holds the latest
    // reason whenever no source was found.
    Error last;
    for (const auto& m : *mappings) {
        if (auto sel = session->client.examine(m.mailbox); !sel) {
            last = wrap(fmt::format("select {}: ", m.mailbox), sel.error());
            continue;
        }
        auto fetched = fetchSource(session->client, uint32_t(m.uid));
        if (!fetched) {
            last = wrap(fmt::format("uid fetch {}/{}: ", m.mailbox, m.uid), fetched.error());
            continue;
        }
        // The folder opened but no longer has this UID, for instance because the message was
        // moved, so the next mapping is tried.
        if (fetched->empty()) {
            last = Error{fmt::format("empty RFC822 source for uid={} in {}", m.uid, m.mailbox)};
            continue;
        }
        source = std::move(*fetched);
        break;
    }
    session.reset();  // the connection is not needed for parsing and storing
    if (source.empty()) return std::unexpected(last);

    returnFreedMemory(source.size());  // what the connection held
    ParsedBody body = parseEmailBody(source);
    const size_t sourceBytes = source.size();
    // Swapping with an empty string gives up the buffer itself; clear() would keep its capacity
    // allocated.
    std::string().swap(source);  // a large source goes before its attachments are stored
    returnFreedMemory(sourceBytes);
    const size_t inlineCount = body.inlineImages.size(), fileCount = body.attachments.size();
    // Passing nullopt leaves the stored raw headers as they are.
    storeFetchedBody(email, messageID, body, std::nullopt, "");
    log::line("[sync] {}: fetched body for message {} text={} html={} inline={} files={}", email, messageID,
              body.text.size(), body.html.size(), inlineCount, fileCount);
    return MessageBody{std::move(body.text), std::move(body.html)};
}

void fetchFullMessage(const std::string& email, imap::Client& conn, const std::string& folder, uint32_t uid,
                      int64_t messageID) {
    auto fetched = fetchSource(conn, uid);
    if (!fetched) {
        log::line("[sync] {}: fetchFullMessage UidFetch error uid={}: {}", email, uid, fetched.error().message);
        return;
    }
    if (fetched->empty()) {
        log::line("[sync] {}: fetchFullMessage empty source uid={}", email, uid);
        return;
    }
    // This has to be a copy, not a view: the source is released below, while the headers are still
    // needed for storing and rescoring.
    const std::string headers(rawHeaderBlock(*fetched));
    const FromAndSubject sender = parsedFromAndSubject(headers);
    ParsedBody body = parseEmailBody(*fetched);
    const size_t sourceBytes = fetched->size();
    std::string().swap(*fetched);
    returnFreedMemory(sourceBytes);
    storeFetchedBody(email, messageID, body, headers, "fetchFullMessage ");
    if (auto pool = db::currentPool())
        rescoreSpamFromRawHeaders(**pool, email, messageID, folder, sender.fromAddress, sender.subject, headers);
    else log::line("[sync] {}: fetchFullMessage spam rescore of {}: {}", email, messageID, pool.error().message);
    log::line("[sync] {}: fetchFullMessage cached message {} (uid={}) text={} html={} headers={}", email, messageID,
              uid, body.text.size(), body.html.size(), headers.size());
}

Result<std::string> fetchMessageHeaders(const std::string& email, const std::string& password,
                                        const config::Config& cfg, int64_t messageID) {
    // The mapping is looked up before connecting, so a message without one costs no login. Only
    // this one folder is tried, unlike in fetchMessageBody.
    auto pool = db::currentPool();
    if (!pool) return failWith("lookup message_mailboxes: ", pool.error());
    auto mapping = db::getAnyMessageMapping(**pool, email, messageID);
    if (!mapping) return failWith("lookup message_mailboxes: ", mapping.error());
    if (!*mapping) return fail(fmt::format("no IMAP mailbox mapping for message {}", messageID));
    if (!usable(**mapping)) return fail(fmt::format("missing mailbox/uid for message {}", messageID));
    const auto& [folder, uid] = **mapping;

    auto conn = connectIMAP(email, password, cfg);
    if (!conn) return failWith("imap connect: ", conn.error());
    Session session(std::move(*conn));
    if (auto sel = session.client.examine(folder); !sel)
        return failWith(fmt::format("select {}: ", folder), sel.error());
    // Set only once the folder is open, because CLOSE is valid only with a folder selected.
    session.examined = true;

    imap::FetchItems items;
    items.header = true;
    std::string header;
    auto r = session.client.uidFetch(imap::SequenceSet::single(uint32_t(uid)), items,
                                     [&](std::vector<imap::FetchedMessage>& chunk) {
                                         for (auto& m : chunk)
                                             if (m.uid == uid && m.header && !m.header->empty())
                                                 header = std::move(*m.header);
                                         return true;
                                     });
    if (!r) return failWith("uid fetch headers: ", r.error());
    if (header.empty()) return fail(fmt::format("empty headers for uid={} in {}", uid, folder));
    return header;
}

Result<RawMessage> dumpMessageRaw(const std::string& email, const std::string& password, const config::Config& cfg,
                                  int64_t messageID) {
    auto conn = connectIMAP(email, password, cfg);
    if (!conn) return failWith("imap connect: ", conn.error());
    Session session(std::move(*conn));
    auto mappings = usableMappings(email, messageID);
    if (!mappings) return std::unexpected(mappings.error());
    // A folder that cannot be opened or read is passed over without a log line; the caller sees
    // one general error when none of them gave a source.
    for (const auto& m : *mappings) {
        if (!session.client.examine(m.mailbox)) continue;
        auto fetched = fetchSource(session.client, uint32_t(m.uid));
        if (fetched && !fetched->empty()) return RawMessage{std::move(*fetched), m.mailbox, uint32_t(m.uid)};
    }
    return fail(fmt::format("no mapping yielded a body for message {}", messageID));
}

bool EmptyBodyRetries::firstTime(int64_t messageID) {
    // Testing and inserting happen in one step under the lock, so two requests for the same
    // message cannot both get true.
    std::lock_guard lock(mu_);
    return ids_.insert(messageID).second;
}

}  // namespace quillmar::sync

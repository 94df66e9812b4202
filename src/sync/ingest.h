// Header ingest: turns one message of a header FETCH (envelope, flags, UID,
// size, internal date) into the stored message row, its flags, the folder's
// label and its mapping to the folder, recognising messages already stored.
#pragma once

#include "platform/imap/client.h"
#include "platform/imap/types.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "sync/user_lock.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::sync {

struct IngestResult {
    int64_t id = 0;  // the new row's id; 0 when the message was already stored
    bool isNew = false;
    bool announced = false;  // what the OnStored hook wrote committed with it
};

// Runs in the transaction that stores a new message, after its rows: what it
// writes (the message's announcement) commits with the message, and should
// it fail nothing of the message is kept. Not run for a message one of the
// user's filters looks at first: those rows change after the commit.
using OnStored = std::function<Result<void>(sql::Queryable& tx, const imap::FetchedMessage& msg, int64_t id)>;

// Stores or refreshes one fetched message of `email`'s folder `mailboxPath`
// (the path as LIST gave it). A null `msg` does nothing. The message's rows
// (message, flags, folder label, mapping, spam score) are written in one
// transaction: should any statement fail, or a read it depends on, nothing
// of the message is kept and ingest fails ("insertMessage: ..."), so that
// the caller keeps its position before it and asks for it again. A
// transaction undone by a conflict is first run again a few times. A
// message without a UID (an answer that names no message of the folder) is
// refused. Safe to call from several tasks of one user at once that share
// `locks`: the same message yields one row.
Result<IngestResult> processMessageHeaders(UserLocks& locks, std::string_view email, std::string_view mailboxPath,
                                           const imap::FetchedMessage* msg, const OnStored& onStored = {});

inline Result<IngestResult> processMessageHeaders(UserLocks& locks, std::string_view email,
                                                  std::string_view mailboxPath, const imap::FetchedMessage& msg,
                                                  const OnStored& onStored = {}) {
    return processMessageHeaders(locks, email, mailboxPath, &msg, onStored);
}

// The same for a chunk of messages of one folder, in order, stored in one
// transaction under one hold of the user's lock; one result per message.
// Should any statement fail, the chunk is stored again one message at a time,
// so each message ends as processMessageHeaders would leave it. A new message
// that one of the user's filters has something to do with is filtered after
// the commit, and its spam verdict's labels follow then; its spam score is
// stored with it as for every other one.
std::vector<Result<IngestResult>> processMessageChunk(UserLocks& locks, std::string_view email,
                                                      std::string_view mailboxPath,
                                                      std::span<const imap::FetchedMessage> chunk);

// A fetched chunk with what ingest takes from it without the store (the row,
// the flags, the spam verdict): made on the fetching thread, so that the one
// holding the write transaction only writes.
struct PreparedChunk {
    struct Derived;
    std::vector<imap::FetchedMessage> messages;
    std::vector<Derived> derived;  // one per message

    PreparedChunk();
    ~PreparedChunk();
    PreparedChunk(PreparedChunk&&) noexcept;
    PreparedChunk& operator=(PreparedChunk&&) noexcept;
};

PreparedChunk prepareMessageChunk(std::string_view email, std::string_view mailboxPath,
                                  std::vector<imap::FetchedMessage>&& chunk);

// processMessageChunk on a prepared chunk.
std::vector<Result<IngestResult>> processPreparedChunk(UserLocks& locks, std::string_view email,
                                                       std::string_view mailboxPath, const PreparedChunk& chunk);

// What another client changed while a fetch of the folder ran, reported by
// sequence number only (FetchOptions::onFlagNews): those messages' flags are
// read again with their UIDs on `c` (the folder still selected) and pulled
// forward on the stored messages currently mapped to them, as ingest does.
// Failures are logged.
void applyFlagNews(imap::Client& c, std::string_view email, std::string_view mailboxPath, std::vector<uint32_t> seqs);

// The stored JSON form of an address list: [{"name":"...","address":"mailbox@host"}, ...],
// compact, with <, > and & escaped; "[]" for an empty list.
std::string addressListJSON(std::span<const imap::Address> list);

}  // namespace quillmar::sync

// One IMAP4rev1 connection (libetpan underneath, TLS through OpenSSL). Every
// call blocks its thread for at most the command timeout of silence from the
// server; a call that timed out or lost the stream leaves the client unusable,
// and every later call fails at once. One thread at a time, except stopIdle().
//
// Mailbox names are UTF-8 in and out; the client speaks modified UTF-7 on the
// wire. A refusal by the server (tagged NO or BAD) comes back with the
// server's own text and ErrorCode Refused or Bad; a rejected password with
// ErrorCode AuthFailed (see errors.h).
#pragma once

#include "platform/imap/errors.h"
#include "platform/imap/types.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::imap {

namespace detail {
struct Session;
}

struct ConnectOptions {
    std::string host;
    int port = 143;
    // Implicit TLS from the first byte. When off, STARTTLS is used if the
    // server offers it, else the session stays in plain text.
    bool tls = false;
    // PEM file of further certificate authorities to trust beside the
    // system's (a test or private CA).
    std::string caFile;
    // The name the certificate must carry; empty: host.
    std::string serverName;
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
    // The longest the client waits on a silent server during any command.
    std::chrono::milliseconds commandTimeout = std::chrono::seconds(30);
};

// Receives fetched messages one chunk (one FETCH command) at a time; return
// false to stop after this chunk. The messages may be moved from.
using FetchSink = std::function<bool(std::vector<FetchedMessage>& chunk)>;

class Client {
public:
    // TCP, TLS or STARTTLS, the greeting and the capabilities; not logged in.
    static Result<Client> connect(const ConnectOptions& options);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();  // closes the connection without LOGOUT

    bool secure() const;  // TLS is in use, implicit or through STARTTLS
    bool connected() const;
    const std::vector<std::string>& capabilities() const;
    bool hasCapability(std::string_view name) const;  // case-insensitive
    Result<std::vector<std::string>> capability();    // asks the server again

    // LOGIN; the address and password go out as IMAP strings, never logged.
    Result<void> login(std::string_view user, std::string_view password);
    Result<void> noop();
    // LOGOUT; the connection is closed afterwards whatever the answer.
    Result<void> logout();

    // LIST reference pattern ("" and "*": every folder).
    Result<std::vector<MailboxInfo>> list(std::string_view reference = "", std::string_view pattern = "*");
    Result<MailboxStatus> status(std::string_view mailbox, const StatusItems& items = {});
    Result<SelectedMailbox> select(std::string_view mailbox);
    Result<SelectedMailbox> examine(std::string_view mailbox);
    // The selected mailbox as it stands now (EXISTS and EXPUNGE keep it current).
    std::optional<SelectedMailbox> selected() const;
    Result<void> close();  // CLOSE: deselects and expunges a read-write mailbox
    // UNSELECT (RFC 3691): deselects without removing anything; Unsupported
    // when the server does not offer it.
    Result<void> unselect();
    Result<void> create(std::string_view mailbox);
    Result<void> deleteMailbox(std::string_view mailbox);

    // FETCH by sequence number or by UID, in chunks of FetchOptions::chunkSize
    // messages per command so that a large folder never sits in memory. The
    // result is the number of messages handed to the sink.
    Result<uint32_t> fetch(const SequenceSet& seqs, const FetchItems& items, const FetchSink& sink,
                           const FetchOptions& options = {});
    Result<uint32_t> uidFetch(const SequenceSet& uids, const FetchItems& items, const FetchSink& sink,
                              const FetchOptions& options = {});

    Result<std::vector<uint32_t>> search(const SearchQuery& query);
    Result<std::vector<uint32_t>> uidSearch(const SearchQuery& query);

    // STORE [+-]FLAGS[.SILENT].
    Result<void> store(const SequenceSet& seqs, StoreMode mode, const std::vector<std::string>& flags,
                       bool silent = true);
    Result<void> uidStore(const SequenceSet& uids, StoreMode mode, const std::vector<std::string>& flags,
                          bool silent = true);

    Result<CopyResult> uidCopy(const SequenceSet& uids, std::string_view target);
    // UID MOVE; on a server without MOVE: UID COPY, UID STORE +FLAGS.SILENT
    // \Deleted, then UID EXPUNGE of those UIDs. Without UIDPLUS the copied
    // originals stay flagged \Deleted: a plain EXPUNGE would also remove
    // whatever another client marked.
    Result<CopyResult> uidMove(const SequenceSet& uids, std::string_view target);
    Result<void> expunge();
    Result<void> uidExpunge(const SequenceSet& uids);  // needs UIDPLUS

    // APPEND; bare LF line ends are sent as CRLF.
    Result<AppendResult> append(std::string_view mailbox, std::string_view message,
                                const std::vector<std::string>& flags = {},
                                std::optional<InternalDate> date = std::nullopt);

    // IDLE on the selected mailbox until the server reports something or
    // stopIdle() is called; the command is renewed every restartInterval
    // meanwhile. Without the IDLE extension it polls with NOOP instead.
    Result<IdleUpdate> idle(const IdleOptions& options = {});
    // From any thread: ends a running idle() at once, or the next one as soon
    // as it starts.
    void stopIdle();

    // IDLE in steps, for a caller that waits on many connections at once
    // instead of holding a thread per connection: beginIdle() sends IDLE and
    // reads up to the server's go-ahead; the caller waits until socket() is
    // readable (or a timer of its own fires) and asks idleNews(), which takes
    // in what arrived without blocking; endIdle() sends DONE and returns what
    // the server reported meanwhile. Needs the IDLE extension.
    Result<void> beginIdle();
    // True when something other than keep-alives arrived; fails when the
    // connection is gone.
    Result<bool> idleNews();
    Result<IdleUpdate> endIdle();
    bool idling() const;
    // The connection's socket for the caller's poll set; -1 when closed.
    int socket() const;

    // NOOP, with what the server reported meanwhile (the no-IDLE fallback).
    Result<IdleUpdate> noopUpdate();

private:
    explicit Client(std::unique_ptr<detail::Session> session);
    Result<uint32_t> fetchChunks(bool byUid, const SequenceSet& set, const FetchItems& items, const FetchSink& sink,
                                 const FetchOptions& options);
    Result<std::vector<uint32_t>> runSearch(bool byUid, const SearchQuery& query);
    Result<void> runStore(bool byUid, const SequenceSet& set, StoreMode mode, const std::vector<std::string>& flags,
                          bool silent);
    Result<SelectedMailbox> open(std::string_view mailbox, bool readOnly);
    Result<IdleUpdate> pollWithNoop(const IdleOptions& options);

    std::unique_ptr<detail::Session> s_;
};

}  // namespace quillmar::imap

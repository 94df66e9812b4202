// The values the IMAP client hands out and takes: folders, selection state,
// fetched messages, number sets. Plain structs; nothing here knows libetpan.
#pragma once

#include "platform/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::imap {

// A set of message numbers or UIDs, as ranges; 0 stands for "*" (the
// largest number in use).
struct SequenceSet {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;

    static SequenceSet single(uint32_t n) { return {{{n, n}}}; }
    static SequenceSet range(uint32_t first, uint32_t last) { return {{{first, last}}}; }
    static SequenceSet all() { return range(1, 0); }
    // Adjacent and repeated numbers are folded into ranges; order is kept otherwise.
    static SequenceSet of(std::span<const uint32_t> numbers);
    // "1:5,7,9:*". Fails on 0, an empty item or anything but digits, ':', ',' and '*'.
    static Result<SequenceSet> parse(std::string_view text);

    bool empty() const { return ranges.empty(); }
    bool hasStar() const;
    // How many numbers the set names; nullopt when it reaches "*".
    std::optional<uint64_t> count() const;
    std::string toString() const;
};

// One folder as LIST reports it.
struct MailboxInfo {
    std::string name;                     // UTF-8 (the raw name when it does not decode)
    std::string rawName;                  // as the server wrote it, modified UTF-7
    char delimiter = 0;                   // 0: the server gave NIL
    std::vector<std::string> attributes;  // "\\Noselect", "\\HasChildren", "\\Sent", ...

    // Exact, case-sensitive match.
    bool hasAttribute(std::string_view attribute) const;
    // Case-insensitive, as RFC 3501 compares attributes.
    bool hasAttributeIgnoreCase(std::string_view attribute) const;
    bool selectable() const {
        return !hasAttributeIgnoreCase("\\Noselect") && !hasAttributeIgnoreCase("\\NonExistent");
    }
    // The RFC 6154 role ("\\Sent", "\\Junk", "\\Trash", "\\Drafts", "\\Archive",
    // "\\All", "\\Flagged"), or empty.
    std::string specialUse() const;
};

struct StatusItems {
    bool messages = true;
    bool uidNext = true;
    bool uidValidity = true;
    bool unseen = false;
    bool recent = false;
    bool highestModSeq = false;  // only asked when the server offers CONDSTORE
};

// A STATUS answer; a value the server did not give stays empty.
struct MailboxStatus {
    std::optional<uint32_t> messages;
    std::optional<uint32_t> uidNext;
    std::optional<uint32_t> uidValidity;
    std::optional<uint32_t> unseen;
    std::optional<uint32_t> recent;
    std::optional<uint64_t> highestModSeq;
};

// What SELECT or EXAMINE reported.
struct SelectedMailbox {
    std::string name;
    bool readOnly = false;
    uint32_t exists = 0;
    uint32_t recent = 0;
    uint32_t uidValidity = 0;  // 0: not given
    uint32_t uidNext = 0;      // 0: not given
    uint32_t firstUnseen = 0;  // 0: not given
    std::optional<uint64_t> highestModSeq;
    std::vector<std::string> flags;
    std::vector<std::string> permanentFlags;
};

// INTERNALDATE: the instant and the zone offset the server wrote it with.
struct InternalDate {
    std::chrono::sys_seconds time{};
    int offsetMinutes = 0;

    static InternalDate utc(std::chrono::sys_seconds t) { return {t, 0}; }
    // "2024-03-05T09:08:07+02:00", "Z" for a zero offset.
    std::string rfc3339() const;
};

struct Address {
    std::string name;     // personal name, may be empty
    std::string mailbox;  // local part
    std::string host;
    // "mailbox@host", or the mailbox alone when there is no host.
    std::string email() const;
};

// ENVELOPE fields as the server sent them (encoded words are left alone).
struct Envelope {
    std::string date;
    std::string subject;
    std::vector<Address> from, sender, replyTo, to, cc, bcc;
    std::string inReplyTo;
    std::string messageId;
};

struct FetchItems {
    bool uid = true;
    bool flags = false;
    bool envelope = false;
    bool size = false;  // RFC822.SIZE
    bool internalDate = false;
    bool body = false;    // BODY.PEEK[]: the whole source, \Seen untouched
    bool header = false;  // BODY.PEEK[HEADER]
    // With body: only this slice, BODY.PEEK[]<offset.length>, so that a large
    // message can be read a bounded piece at a time.
    std::optional<std::pair<uint32_t, uint32_t>> bodySlice;

    // The header set of synchronisation: envelope, flags, UID, size, internal date.
    static FetchItems headers() { return {true, true, true, true, true, false, false, std::nullopt}; }
    static FetchItems source() { return {true, false, false, false, false, true, false, std::nullopt}; }
};

struct FetchedMessage {
    uint32_t seq = 0;
    uint32_t uid = 0;                // 0 when not fetched
    std::vector<std::string> flags;  // "\\Seen", "\\Flagged", "$Junk", "\\Recent", ...
    std::optional<Envelope> envelope;
    std::optional<uint32_t> size;
    std::optional<InternalDate> internalDate;
    std::optional<std::string> body;
    std::optional<std::string> header;

    // Case-insensitive, as flags compare.
    bool hasFlag(std::string_view flag) const;
};

struct FetchOptions {
    FetchOptions(uint32_t chunk = 0) : chunkSize(chunk) {}  // FetchOptions{64}: the chunk size alone

    // Messages per FETCH command; 0 picks 500, or 25 when bodies are fetched.
    uint32_t chunkSize = 0;
    // An answer without a UID is news of another message (another client
    // changed its flags while the fetch ran), never a fetched message: it
    // comes here with its sequence number and flags, when it does not name a
    // message of the same chunk (whose flags it then replaces).
    std::function<void(const FetchedMessage& news)> onFlagNews;
};

// Messages criteria for SEARCH; all given criteria must hold (no criteria: ALL).
struct SearchQuery {
    std::optional<SequenceSet> uids;
    std::vector<std::pair<std::string, std::string>> headers;  // HEADER name value (substring)
    std::vector<std::string> withFlags;                        // "\\Seen", "$Junk", ...
    std::vector<std::string> withoutFlags;
};

enum class StoreMode { Add, Remove, Replace };

// COPYUID of a copy or move, when the server offers UIDPLUS.
struct CopyResult {
    uint32_t uidValidity = 0;  // of the target; 0 when the server did not say
    std::vector<uint32_t> sourceUids;
    std::vector<uint32_t> targetUids;
    bool usedFallback = false;  // moved with COPY, STORE \Deleted and EXPUNGE
};

struct AppendResult {
    uint32_t uidValidity = 0;  // 0 when the server did not say (no UIDPLUS)
    uint32_t uid = 0;
};

// What arrived while idling. An empty update never comes back: idle returns on
// news or on stop.
struct IdleUpdate {
    bool stopped = false;            // stopIdle() ended it
    std::optional<uint32_t> exists;  // the last "* n EXISTS"
    std::optional<uint32_t> recent;
    std::vector<uint32_t> expunged;  // sequence numbers, in the order sent
    bool flagsChanged = false;       // an unsolicited FETCH arrived
    bool any() const { return exists || recent || !expunged.empty() || flagsChanged; }
};

struct IdleOptions {
    // The IDLE command is ended and sent again after this long, as RFC 2177 asks.
    std::chrono::milliseconds restartInterval = std::chrono::minutes(29);
    // Without the IDLE extension the client polls with NOOP this often.
    std::chrono::milliseconds pollInterval = std::chrono::seconds(60);
    // Called on the idling thread each time the server has accepted IDLE
    // (again after every renewal): from then on news ends the wait.
    std::function<void()> onIdling;
};

}  // namespace quillmar::imap

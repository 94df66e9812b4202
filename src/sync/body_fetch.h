// Bringing in what header sync leaves out: a message's bodies, attachments
// and raw header block, from the IMAP server. Every on-demand fetch opens its
// own connection, opens folders read-only and fetches with BODY.PEEK, so the
// server never marks the message as seen; it logs out whichever way it returns.
#pragma once

#include "config/config.h"
#include "platform/imap/client.h"
#include "platform/result.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quillmar::sync {

struct MessageBody {
    std::string text;
    std::string html;
};

// Fetches the message's source from the first of its folders that still has
// it, stores bodies and attachments (one transaction: nothing is marked
// fetched unless all of it was stored) and returns the bodies. A store
// failure is logged; the bodies are returned all the same.
Result<MessageBody> fetchMessageBody(const std::string& email, const std::string& password, const config::Config& cfg,
                                     int64_t messageID);

// New inbox mail on the real-time loop's connection, whose folder the caller
// has selected and which stays open: stores bodies, attachments and the raw
// header block, then has the spam score recomputed from the full headers.
// Failures are logged.
void fetchFullMessage(const std::string& email, imap::Client& conn, const std::string& folder, uint32_t uid,
                      int64_t messageID);

// The raw header block of the message, from one of its folders. Stores nothing.
Result<std::string> fetchMessageHeaders(const std::string& email, const std::string& password,
                                        const config::Config& cfg, int64_t messageID);

struct RawMessage {
    std::string source;
    std::string folder;
    uint32_t uid = 0;
};

// The raw source and where it came from. Stores nothing.
Result<RawMessage> dumpMessageRaw(const std::string& email, const std::string& password, const config::Config& cfg,
                                  int64_t messageID);

// The messages whose empty bodies were fetched once more: a message fetched
// with empty bodies is fetched once more at most while its owner lives (the
// message view's handler, one per process run).
class EmptyBodyRetries {
public:
    // True the first time it is asked about a message, false every later time.
    bool firstTime(int64_t messageID);

private:
    std::mutex mu_;
    std::unordered_set<int64_t> ids_;  // guarded by mu_
};

struct FromAndSubject {
    std::string fromAddress;
    std::string subject;  // as written, encoded words not decoded
};
FromAndSubject parsedFromAndSubject(std::string_view raw);

// The source up to its first empty line (CR LF CR LF, else LF LF); all of it without one.
std::string_view rawHeaderBlock(std::string_view source);

// The whole source of one UID in the selected folder, read in bounded slices
// into one buffer sized once. Empty when the folder has no such UID.
Result<std::string> fetchSource(imap::Client& conn, uint32_t uid);

}  // namespace quillmar::sync

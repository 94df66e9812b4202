// Storing what the MIME parser took from a fetched source: attachments and
// inline images, the attachment flag, the bodies with the fetched mark and,
// for new mail, the raw header block, in one transaction.
#pragma once

#include "sync/mime_body.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::sync {

struct BodyStoreOutcome {
    bool stored = false;  // committed, the message is marked fetched
    size_t inlineImages = 0;
    size_t files = 0;
};

// Attachments already stored for the message (of the same kind, inline or
// file) make that whole kind be skipped, so a second fetch adds nothing; the
// attachment flag is set either way and never cleared. A part refused as a
// duplicate of another of the message is logged and left out; any other
// failure is logged and rolls everything back, leaving the message unfetched.
// The attachment contents are moved out of `body`. `logPrefix` names the
// caller in the log lines ("" or "fetchFullMessage ").
BodyStoreOutcome storeFetchedBody(std::string_view email, int64_t messageID, ParsedBody& body,
                                  const std::optional<std::string_view>& rawHeaders, std::string_view logPrefix);

}  // namespace quillmar::sync

// Folder names on the wire are modified UTF-7 (RFC 3501 5.1.3); the rest of
// the system speaks UTF-8.
#pragma once

#include "platform/result.h"

#include <string>
#include <string_view>

namespace quillmar::imap {

// UTF-8 to modified UTF-7. Fails on text that is not valid UTF-8.
Result<std::string> encodeModifiedUtf7(std::string_view utf8);

// Modified UTF-7 to UTF-8. Fails on malformed input: an unterminated or
// invalid base64 run, a lone surrogate, or printable ASCII hidden in a run.
Result<std::string> decodeModifiedUtf7(std::string_view mutf7);

}  // namespace quillmar::imap

// Envelope addresses: what may follow MAIL FROM: and RCPT TO: on the wire.
#pragma once

#include "platform/result.h"

#include <string_view>

namespace quillmar::smtp {

// An addr-spec (dot-atom or quoted local part, "@", dot-atom or literal
// domain), at most 254 octets; CR, LF, NUL, other controls, "<" and ">"
// outside a quoted local part are refused, and inside one too, since they
// could end the command. UTF-8 is allowed in atoms.
Result<void> checkEnvelopeAddress(std::string_view address);

}  // namespace quillmar::smtp

// The encodings of an outgoing message: quoted-printable and base64 bodies,
// and header texts that stay on safe, bounded lines (encoded words for
// non-ASCII text, RFC 2231 parameters for non-ASCII file names).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::smtp {

// The longest line a message may carry, without its CRLF.
inline constexpr size_t kMaxLineOctets = 998;

// Every CRLF and every lone LF becomes CRLF; a lone CR is left for the
// quoted-printable encoder, which ends a line there too.
std::string normalizeCRLF(std::string_view text);

// Lines of at most 76 characters; a space or tab before a line end, or at the
// very end, is escaped so that no transport can strip it.
std::string quotedPrintableEncode(std::string_view text);

// Standard alphabet with padding, in lines of 76 characters each ended by
// CRLF; empty input gives nothing.
std::string base64Lines(std::string_view bytes);
std::string base64Encode(std::string_view bytes);
// Standard alphabet, padding required; none when the text is not base64.
std::optional<std::string> base64Decode(std::string_view text);

// A header value with every CR and LF turned into a space.
std::string oneLine(std::string_view value);

// Encoded words (UTF-8, base64), each at most 75 characters, joined by a
// folding CRLF and space.
std::string encodedWords(std::string_view utf8);

// The Subject value: as given when it is plain ASCII that fits on the line,
// otherwise encoded words.
std::string subjectValue(std::string_view subject);

// One To or Cc entry: a display name before an angle address is quoted when
// it holds specials and encoded when it holds non-ASCII; anything else is
// written as given.
std::string recipientValue(std::string_view entry);

// "; name=value" for a header parameter: a quoted string with its quotes and
// backslashes escaped, or RFC 2231 extended form for non-ASCII and control
// characters; long values are split into continuations on folded lines.
std::string headerParam(std::string_view name, std::string_view value);

// `value` when it is a type/subtype of MIME tokens of at most 127 characters
// each, with parameters whose names and values are tokens ("text/calendar;
// method=REPLY"), else "application/octet-stream".
std::string safeContentType(std::string_view value);

// The From value: the address as an angle address, its local part quoted
// when it is not a dot-atom.
std::string angleAddress(std::string_view address);

}  // namespace quillmar::smtp

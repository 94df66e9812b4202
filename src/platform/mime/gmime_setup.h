// GMime's one-time start and the parser options every reader here shares.
// Only this folder's sources include it: callers never see GMime types.
#pragma once

#include <gmime/gmime.h>

#include <string>
#include <string_view>

namespace quillmar::mime {

// Starts GMime on first use (any thread) and answers the shared options:
// liberal about broken encoded words and addresses, 8-bit text read as UTF-8
// and else as ISO-8859-1, so that nothing fails to decode.
GMimeParserOptions* parserOptions();

// A header value as one line for GMime's C strings: line breaks (folding)
// dropped and NULs, which would cut the text short, dropped too.
std::string oneLine(std::string_view raw);

bool isBlank(std::string_view text);

}  // namespace quillmar::mime

// Decoding of header texts that may carry RFC 2047 encoded words: subjects,
// display names and other unstructured fields, raw or as IMAP envelopes give them.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::mime {

// Unfolds the text and decodes its encoded words in any charset. Adjacent
// encoded words are joined without the white space between them; words that
// are malformed stay as written; 8-bit text outside encoded words is read as
// UTF-8, else ISO-8859-1. Never fails: the answer is always valid UTF-8.
// Leading and trailing white space is kept.
std::string decodeHeader(std::string_view raw);

}  // namespace quillmar::mime

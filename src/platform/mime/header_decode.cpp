/*
 * Decodes header text through GMime, with a shortcut for plain ASCII, and repairs the result to
 * valid UTF-8.
 */
#include "platform/mime/header_decode.h"

#include "platform/mime/gmime_setup.h"
#include "platform/mime/utf8.h"

namespace quillmar::mime {
namespace {

bool mayHoldEncodedWord(std::string_view text) { return text.find("=?") != std::string_view::npos; }

bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::string decodeHeader(std::string_view raw) {
    std::string text = oneLine(raw);
    // Without "=?" and 8-bit bytes there is nothing to decode, so the unfolded text is already the
    // answer.
    if (!mayHoldEncodedWord(text) && isAscii(text)) return text;

    char* decoded = g_mime_utils_header_decode_text(parserOptions(), text.c_str());
    if (decoded == nullptr) return toValidUtf8(text);
    // toValidUtf8 makes its own copy, so GMime's string can be freed next.
    std::string out = toValidUtf8(decoded);
    g_free(decoded);
    return out;
}

}  // namespace quillmar::mime

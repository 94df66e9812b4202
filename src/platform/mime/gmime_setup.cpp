/*
 * Starts GMime once per process and keeps one options object, which is never freed, for the
 * sources that read or decode through GMime. Two small text helpers prepare header values for its
 * C string functions.
 */
#include "platform/mime/gmime_setup.h"

#include <mutex>

namespace quillmar::mime {

GMimeParserOptions* parserOptions() {
    static std::once_flag once;
    static GMimeParserOptions* options = nullptr;
    std::call_once(once, [] {
        g_mime_init();
        options = g_mime_parser_options_new();
        g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
        const char* fallback[] = {"utf-8", "iso-8859-1", nullptr};
        g_mime_parser_options_set_fallback_charsets(options, fallback);
    });
    return options;
}

std::string oneLine(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        // A folded line's leading white space stays, so "a\r\n b" becomes "a b" and the words do
        // not run together.
        if (c != '\r' && c != '\n' && c != '\0') out += c;
    }
    return out;
}

// Empty text counts as blank too; line breaks do not, so unfold the text first.
bool isBlank(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace quillmar::mime

/*
 * Reads a Date header in three steps: unfold it to one line, let GMime parse it, then turn the
 * resulting GDateTime into whole Unix seconds and release it.
 */
#include "platform/mime/date.h"

#include "platform/mime/gmime_setup.h"

namespace quillmar::mime {

std::optional<std::chrono::sys_seconds> parseDate(std::string_view raw) {
    const std::string value = oneLine(raw);
    if (isBlank(value)) return std::nullopt;

    parserOptions();  // starts GMime
    GDateTime* parsed = g_mime_utils_header_decode_date(value.c_str());
    if (parsed == nullptr) return std::nullopt;
    const auto seconds = std::chrono::sys_seconds(std::chrono::seconds(g_date_time_to_unix(parsed)));
    g_date_time_unref(parsed);
    return seconds;
}

}  // namespace quillmar::mime

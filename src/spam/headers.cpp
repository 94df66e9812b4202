/*
 * Turns a raw header block into a table and looks values up in it. Names are stored in lower case,
 * so lookups must use lower case, and a returned view lasts only while its table entry is
 * unchanged.
 */
#include "spam/headers.h"

#include "platform/ascii.h"
#include "spam/text.h"

namespace quillmar::spam {

std::string_view headerValue(const HeaderMap& headers, std::string_view name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

HeaderMap parseHeadersFromRaw(std::string_view raw) {
    HeaderMap headers;
    std::string* current = nullptr;
    while (!raw.empty()) {
        const size_t end = raw.find('\n');
        std::string_view line = raw.substr(0, end);
        raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;

        const bool continuation = line.front() == ' ' || line.front() == '\t';
        // A folded line with no header before it has nothing to join and is tried as a header
        // itself.
        if (!continuation || current == nullptr) {
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name = asciiLower(trimSpace(line.substr(0, colon)));
            // Adding entries to a std::map does not move the others, so current stays valid.
            current = &(headers[std::move(name)] = std::string(trimSpace(line.substr(colon + 1))));
        } else {
            *current += ' ';
            *current += trimSpace(line);
        }
    }
    return headers;
}

}  // namespace quillmar::spam

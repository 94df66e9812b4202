#include "web/funcs_utf8.h"

#include "platform/utf8.h"

#include <cstdint>

namespace quillmar::web::utf8 {

size_t charLength(std::string_view s, size_t i) {
    // An invalid byte counts as one character of its own.
    const size_t n = quillmar::utf8::sequenceLength(s, i);
    return n == 0 ? 1 : n;
}

size_t spaceLength(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
    if (c == 0xE2 && at(1) == 0x80 &&
        ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;                                               // U+2000..200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        if (size_t n = spaceLength(s, i)) {
            i += n;
            continue;
        }
        size_t start = i;
        while (i < s.size() && spaceLength(s, i) == 0) i += charLength(s, i);
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::string_view trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t n = spaceLength(s, start);
        if (n == 0) break;
        start += n;
    }
    s.remove_prefix(start);
    // A last byte that is ASCII and no space is a character of its own (no
    // sequence ends in one), so nothing trails: the common case, unwalked.
    if (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80 && spaceLength(s, s.size() - 1) == 0) return s;
    // Walk forward to find where the trailing run of space begins.
    size_t end = 0;
    for (size_t i = 0; i < s.size();) {
        size_t n = spaceLength(s, i);
        if (n == 0) {
            i += charLength(s, i);
            end = i;
        } else {
            i += n;
        }
    }
    return s.substr(0, end);
}

std::string firstUpper(std::string_view s) {
    if (s.empty()) return {};
    std::string out(s.substr(0, charLength(s, 0)));
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
    return out;
}

}  // namespace quillmar::web::utf8

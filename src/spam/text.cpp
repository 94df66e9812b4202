/*
 * Cuts header and address text into the pieces the spam rules compare: trimmed views, key=value
 * matches, domains and leading numbers. The functions share no state and can be called in any
 * order. extractDomain lower-cases its result but tld keeps the case it is given. The view from
 * trimSpace points into the caller's text and lives no longer than it.
 */
#include "spam/text.h"
#include "platform/ascii.h"

#include "platform/mime/utf8.h"

#include <charconv>
#include <string>

namespace quillmar::spam {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool containsWord(std::string_view text, std::string_view key, std::string_view value) {
    const std::string lower = mime::lowerUtf8(text);
    const std::string_view s = lower;
    // A key with the wrong value does not end the search: in "spf=pass; spf=fail" the first hit
    // fails on the value and the second one matches.
    for (size_t at = s.find(key); at != std::string_view::npos; at = s.find(key, at + 1)) {
        size_t pos = at + key.size();
        while (pos < s.size() && s[pos] == ' ') ++pos;
        if (pos >= s.size() || s[pos] != '=') continue;
        ++pos;
        while (pos < s.size() && s[pos] == ' ') ++pos;
        if (s.substr(pos).starts_with(value)) return true;
    }
    return false;
}

std::string extractDomain(std::string_view address) {
    if (address.empty()) return {};
    // The last '<' is used, so one inside a display name is passed over; "<>" or a missing '>'
    // leaves the whole text for the '@' search below.
    if (const size_t open = address.rfind('<'); open != std::string_view::npos) {
        const size_t close = address.find('>', open);
        if (close != std::string_view::npos && close > open + 1) address = address.substr(open + 1, close - open - 1);
    }
    const size_t at = address.rfind('@');
    if (at == std::string_view::npos) return {};
    return mime::lowerUtf8(trimSpace(address.substr(at + 1)));
}

std::string tld(std::string_view domain) {
    const size_t last = domain.rfind('.');
    if (last == std::string_view::npos) return std::string(domain);
    // With a dot at index 0, last - 1 would wrap round to npos and search the whole text again;
    // the test returns ".com" whole instead.
    const size_t before = last == 0 ? std::string_view::npos : domain.rfind('.', last - 1);
    return std::string(before == std::string_view::npos ? domain : domain.substr(before + 1));
}

std::optional<double> readLeadingNumber(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    const size_t start = pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    size_t digits = 0;
    while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        size_t exp = pos + 1;
        if (exp < text.size() && (text[exp] == '+' || text[exp] == '-')) ++exp;
        // An exponent counts only with a digit behind it: "5e" and "5e+x" end at the 5, while
        // "5e2x" reads as 500.
        if (exp < text.size() && isDigit(text[exp])) {
            pos = exp;
            while (pos < text.size() && isDigit(text[pos])) ++pos;
        }
    }
    // from_chars takes no leading plus.
    std::string_view number = text.substr(start, pos - start);
    if (number.front() == '+') number.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number outside a double's range, such as "1e999", gives none here, not infinity.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace quillmar::spam

/*
 * Turns raw calendar text into logical lines and those into name, parameters and value, and
 * converts text values to and from their escaped form. unfold has to run before parseProperty,
 * which takes one whole line and would misread a folded one. parseProperty leaves the value raw,
 * so a caller that wants text passes it through unescapeText.
 */
#include "ics/text.h"

namespace quillmar::ics {

// The result is a view into the caller's characters and lives no longer than they do; a text of
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string upper(std::string_view s) {
    std::string out(s);
    // ASCII letters alone are changed, whatever the locale, so UTF-8 bytes pass through intact.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

std::vector<std::string> unfold(std::string_view text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    // The test includes the end position, so a text that ends in a line break yields a last empty
    // line, and an empty text yields one empty line.
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // A blank-led first line has nothing to continue and is kept as a line of its own, blank
        // included.
        if (!lines.empty() && !line.empty() && (line.front() == ' ' || line.front() == '\t'))
            lines.back().append(line.substr(1));
        else lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        pos = end + 1;
        if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;  // CR LF is one end
    }
    return lines;
}

ContentLine parseProperty(std::string_view line) {
    ContentLine out;
    bool quoted = false;
    size_t colon = std::string_view::npos;
    // Finds the first colon outside quotes: in DTSTART;TZID="a:b":2024 the value is 2024.
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        else if (line[i] == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    // Without a colon the whole line, semicolons included, becomes the name, and value and
    // parameters stay empty.
    if (colon == std::string_view::npos) {
        out.name = upper(trim(line));
        return out;
    }
    out.value = std::string(line.substr(colon + 1));

    std::vector<std::string> pieces(1);
    quoted = false;
    for (char c : line.substr(0, colon)) {
        // The quotes themselves are dropped here, so TZID="a;b" arrives as the single piece
        // TZID=a;b.
        if (c == '"') quoted = !quoted;
        else if (c == ';' && !quoted) pieces.emplace_back();
        else pieces.back() += c;
    }
    out.name = upper(trim(pieces.front()));
    for (size_t i = 1; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        // The first equals sign splits the piece, so X=a=b has the value a=b; a piece without one
        // is skipped.
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view value = trim(piece.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        out.params[upper(trim(piece.substr(0, eq)))] = std::string(value);
    }
    return out;
}

std::string unescapeText(std::string_view text) {
    if (text.find('\\') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both characters of an escape are consumed together, so two backslashes followed by n
        // give a backslash and the letter n, not a line break. A backslash at the very end is
        // kept.
        if (c == '\\' && i + 1 < text.size()) {
            char n = text[i + 1];
            if (n == ',' || n == ';' || n == '\\') {
                out += n;
                ++i;
                continue;
            }
            if (n == 'n' || n == 'N') {
                out += '\n';
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string escapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input keeps the backslashes added here from being escaped again.
    for (char c : text) {
        if (c == '\\' || c == ';' || c == ',') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace quillmar::ics

// Text helpers of the page templates: sizes, shortening, initials, address
// lists, query escaping and the meeting-link markup.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::web {

// "512B", "1.5KB", "2.0MB".
std::string formatSize(int64_t bytes);

// The text when it has at most n bytes; else the longest prefix of at most n
// bytes that ends on a character boundary, followed by "...".
std::string truncateText(std::string_view text, int64_t n);
// The length of the prefix truncateText keeps, or npos when the text fits.
size_t truncatedLength(std::string_view text, int64_t n);

// "?" for an empty name; the first letters of the first two words; or the
// name's first letter alone.
std::string initials(std::string_view name);

// Initials of a name, or of the fallback (often an address) when the name is
// empty: "john.smith@x" gives "JS", "mary_ann" gives "MA".
std::string initialsOr(std::string_view name, std::string_view fallback);

struct AddressEntry {
    std::string name;
    std::string address;
    bool operator==(const AddressEntry&) const = default;
};

// An address list in its JSON form ([{"name","address"}...]) as shown in the
// pages: entries with neither name nor address dropped, a name that only
// repeats the address cleared. Anything undecodable gives an empty list.
std::vector<AddressEntry> parseAddrs(std::string_view jsonText);
std::vector<AddressEntry> parseAddrs(const nlohmann::json& list);

struct AddressView {
    std::string_view name;
    std::string_view address;
};
// parseAddrs of a list in the plain form the store writes, read without the
// JSON parser: the entries as views into `jsonText`. The plain form is an
// array of objects whose members are all strings without escape sequences;
// nullopt for any other text (parseAddrs then reads it with the parser).
std::optional<std::vector<AddressView>> plainAddrs(std::string_view jsonText);

// Query-component escaping: blank as "+", unreserved bytes kept, the rest %XX.
std::string urlQueryEscape(std::string_view text);

// 1..n; empty for n below 1.
std::vector<int64_t> seq(int64_t n);

// Escapes < > & ' " for HTML text and attribute values (NUL becomes U+FFFD),
// as the template engine's html function does.
std::string htmlEscape(std::string_view text);

// How much of a text that another person wrote (an invitation's summary,
// location, organizer or recurrence) a card shows before "Show all".
inline constexpr int64_t kShownTextBytes = 300;

// The location as HTML: plain (escaped) text, or, when it holds a meeting
// link, an anchor to that link with a camera icon before the text, opened in
// a tab of its own. The text is cut to kShownTextBytes and its direction
// controls are shown; the link is read from the whole location.
std::string iconMapHTML(std::string_view location);

// "dark" or empty.
std::string darkModeClass(bool dark);

// A name as a sender or an attachment gave it, with each character that
// changes the direction of the text around it (the embeddings, overrides,
// isolates and marks) written as "[U+202E]": "invoice\u202etxt.exe" no
// longer reads as "invoiceexe.txt". Shown inside <bdi>, so that what is left
// cannot reorder the text beside it either.
std::string visibleDirectionControls(std::string_view name);

}  // namespace quillmar::web

/*
 * Turns JSON values, or single members handed over one at a time, into text, and parses outside
 * text back into values. The three whole-value writers run one recursive function whose indent
 * argument picks the layout, negative meaning one line. ObjectWriter and FlatObject skip the value
 * tree but put keys and texts through the same string escaper, so their output matches the tree's
 * as long as the keys come out sorted. Parsing scans the raw text for nesting depth first and
 * hands it to the library only when it passes.
 */
#include "platform/json.h"

#include "platform/utf8.h"

#include <fmt/format.h>

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

namespace quillmar::json {
namespace {

// Printable ASCII that goes out as it is.
constexpr std::array<bool, 256> kPlain = [] {
    // Entries from 0x80 up stay false, so bytes of multi-byte UTF-8 never count as plain and reach
    // the sequence check in writeString. 0x7F counts as plain.
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
}();

bool plain(unsigned char c) { return kPlain[c]; }

// Multiplying kOnes by a byte value repeats it in all eight bytes: kOnes * 0x20 is
// 0x2020202020202020.
constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;

// The high bit of each zero byte of v is set in the result, and only when v
// has one; exact as to whether it has one.
constexpr std::uint64_t zeroBytes(std::uint64_t v) { return (v - kOnes) & ~v & kHigh; }

// Whether all eight bytes are plain: a page's texts are megabytes, and
// eight at a time is what makes their plain runs cheap.
bool plainWord(const char* p) {
    // Copied with memcpy because p may have any alignment. The byte order of the machine does not
    // matter, as only "some byte is bad" is asked. The caller must have eight bytes left at p.
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    // Taking 0x20 from a smaller byte borrows and sets its high bit: 0x0A gives 0xEA, while 0x41
    // gives 0x21. A borrow can also mark the byte above, but only when a lower byte was already
    // bad, so the zero test stays exact.
    std::uint64_t bad = (x & kHigh) | ((x - kOnes * 0x20) & ~x & kHigh);  // >= 0x80, < 0x20
    // XOR with the repeated character turns a matching byte into zero, which zeroBytes then finds.
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) bad |= zeroBytes(x ^ (kOnes * c));
    return bad == 0;
}

// Each pass of the loop either copies a run of plain bytes or deals with one character that is not
// plain, and always moves i forward.
void writeString(std::string& out, std::string_view s) {
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        // Runs of plain bytes, most of a text, are copied in one piece.
        size_t run = i;
        while (run + 8 <= s.size() && plainWord(s.data() + run)) run += 8;
        while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
        // A word that fails the test does not end the run, since the byte loop still takes the
        // plain bytes in front of the special one. For "abcdefg<" it copies seven bytes, and the
        // next pass meets the "<".
        if (run > i) {
            out.append(s.substr(i, run - i));
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '<':
                out += "\\u003c";
                ++i;
                continue;
            case '>':
                out += "\\u003e";
                ++i;
                continue;
            case '&':
                out += "\\u0026";
                ++i;
                continue;
            default: break;
        }
        if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
            ++i;
            continue;
        }
        // Only bytes from 0x80 up get here. A length of 0 means no valid sequence starts at i;
        // just that byte is replaced, so a valid character right after it is still kept.
        size_t n = utf8::sequenceLength(s, i);
        if (n == 0) {
            out += "\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript source.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 3;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    out.push_back('"');
}

// A negative indent makes this a no-op, which is how compact output gets no breaks. Indent 2 at
// depth 3 gives a line break and six spaces.
void newline(std::string& out, int indent, int depth) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(size_t(indent * depth), ' ');
}

// The depth is that of the value's own brackets: members are placed at depth + 1 and the closing
// bracket returns to depth.
void writeValue(std::string& out, const nlohmann::json& v, int indent, int depth) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        // A discarded value, such as a failed parse() returns, is written as null too.
        case T::discarded: out += "null"; return;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
        // Signed and unsigned are read by their own types, so numbers above the int64 maximum keep
        // their value.
        case T::number_integer: fmt::format_to(std::back_inserter(out), "{}", v.get<int64_t>()); return;
        case T::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", v.get<uint64_t>()); return;
        case T::number_float: {
            double d = v.get<double>();
            // d != d holds only for NaN.
            if (d != d || d == HUGE_VAL || d == -HUGE_VAL) {
                out += "null";  // JSON has no NaN or infinity
                return;
            }
            // The shortest digits that read back as the same double.
            fmt::format_to(std::back_inserter(out), "{}", d);
            return;
        }
        case T::string: writeString(out, v.get_ref<const std::string&>()); return;
        case T::binary: {
            // Bytes are written as an array of numbers: 0x01 0xFF becomes [1,255].
            nlohmann::json arr = nlohmann::json::array();
            for (auto b : v.get_binary()) arr.push_back(b);
            writeValue(out, arr, indent, depth);
            return;
        }
        case T::array: {
            // Returning early keeps the brackets together; the general path would put a line break
            // between them when indenting.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                newline(out, indent, depth + 1);
                writeValue(out, e, indent, depth + 1);
            }
            newline(out, indent, depth);
            out.push_back(']');
            return;
        }
        case T::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann objects iterate in key order
                if (!first) out.push_back(',');
                first = false;
                newline(out, indent, depth + 1);
                writeString(out, it.key());
                out += indent < 0 ? ":" : ": ";
                writeValue(out, it.value(), indent, depth + 1);
            }
            newline(out, indent, depth);
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

std::string compact(const nlohmann::json& value) {
    std::string out;
    writeValue(out, value, -1, 0);
    return out;
}

std::string write(const nlohmann::json& value) {
    std::string out = compact(value);
    out.push_back('\n');
    return out;
}

std::string indented(const nlohmann::json& value) {
    std::string out;
    writeValue(out, value, 2, 0);
    return out;
}

void appendString(std::string& out, std::string_view text) { writeString(out, text); }

void appendInt(std::string& out, std::int64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

// last_ is a view of the caller's key, so the key's characters must stay alive until the next
// member is written, when the order check reads them.
std::string& ObjectWriter::member(std::string_view key) {
    // The comparison is strict, so a repeated key fails as well. first_ is tested before it
    // because last_ means nothing until one key is written.
    assert((first_ || last_ < key) && "object keys must come in ascending order");
    if (!first_) out_.push_back(',');
    first_ = false;
    last_ = key;
    writeString(out_, key);
    out_.push_back(':');
    return out_;
}

ObjectWriter& ObjectWriter::text(std::string_view key, std::string_view value) {
    writeString(member(key), value);
    return *this;
}

ObjectWriter& ObjectWriter::flag(std::string_view key, bool value) {
    // member() returns the output string just after the colon, so the value is appended directly
    // behind it.
    member(key) += value ? "true" : "false";
    return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view key, std::int64_t value) {
    appendInt(member(key), value);
    return *this;
}

FlatObject& FlatObject::add(std::string_view key, std::string_view text) {
    members_.emplace_back(key, text);
    return *this;
}

FlatObject& FlatObject::add(std::string_view key, bool value) {
    members_.emplace_back(key, value);
    return *this;
}

// A plain int argument is ambiguous between this overload and the bool one, so callers pass a
// std::int64_t.
FlatObject& FlatObject::add(std::string_view key, std::int64_t value) {
    members_.emplace_back(key, value);
    return *this;
}

std::string FlatObject::write() const {
    // A handful of members: an insertion order of indexes, stable, so that
    // of equal keys the last one given is the one kept; none when they came
    // in order.
    std::vector<std::size_t> order;
    // Equal neighbours count as unsorted too, which sends repeated keys to the insertion below,
    // where they are merged.
    bool sorted = true;
    for (std::size_t i = 1; i < members_.size() && sorted; ++i) sorted = members_[i - 1].first < members_[i].first;
    if (!sorted) order.reserve(members_.size());
    // Keys b, a, b at indexes 0, 1, 2 give the order {0}, then {1, 0}, then {1, 2}: the second b
    // takes over the slot of the first.
    for (std::size_t i = 0; i < members_.size() && !sorted; ++i) {
        auto at = order.begin();
        while (at != order.end() && members_[*at].first < members_[i].first) ++at;
        if (at != order.end() && members_[*at].first == members_[i].first) *at = i;
        else order.insert(at, i);
    }
    std::string out;
    // An estimate to spare reallocations: 4 for the braces and the line break, 8 a key for its
    // punctuation and a short value. Escapes or long integers may exceed it, and the string then
    // grows as usual.
    std::size_t size = 4;
    for (const auto& [key, value] : members_) {
        size += key.size() + 8;
        if (const auto* text = std::get_if<std::string_view>(&value)) size += text->size() + 2;
    }
    out.reserve(size);
    out.push_back('{');
    // Merged keys make order shorter than members_. When the members came sorted, order is empty
    // and n indexes them directly.
    const std::size_t count = sorted ? members_.size() : order.size();
    for (std::size_t n = 0; n < count; ++n) {
        const auto& [key, value] = members_[sorted ? n : order[n]];
        if (n > 0) out.push_back(',');
        writeString(out, key);
        out.push_back(':');
        if (const auto* text = std::get_if<std::string_view>(&value)) writeString(out, *text);
        else if (const auto* flag = std::get_if<bool>(&value)) out += *flag ? "true" : "false";
        else fmt::format_to(std::back_inserter(out), "{}", std::get<std::int64_t>(value));
    }
    out += "}\n";
    return out;
}

namespace {

// Counts open brackets without matching their kinds, leaving syntax to the parser. With maxDepth
// 2, "[[[" fails at the third bracket, while "[[],[]]" passes.
bool nestsWithin(std::string_view text, std::size_t maxDepth) {
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        // Brackets inside strings do not nest. A backslash shields one following character, so an
        // escaped quote does not end the string and an escaped backslash does not hide the closing
        // quote.
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned count.
            --depth;
        }
    }
    return true;
}

}  // namespace

nlohmann::json parse(std::string_view text, std::size_t maxDepth) {
    if (!nestsWithin(text, maxDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
    // The null argument means no callback, and false turns exceptions off: a syntax error comes
    // back as a discarded value, which callers must test for before use.
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace quillmar::json

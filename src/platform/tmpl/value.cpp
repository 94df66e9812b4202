/*
 * Builds the values templates run on, reads them back and writes them out as plain text or JSON.
 * Text of up to kInline bytes is packed into the value's own two words; longer text and non-empty
 * lists and maps sit in shared blocks from the pool. A map keeps its entries sorted by key and
 * free of duplicates, which lookup by lower bound depends on. print and writeJson walk nested
 * values recursively and append to the caller's string, and only writeJson can fail.
 */
#include "platform/tmpl/value.h"

#include "platform/tmpl/append.h"

#include <date/date.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace quillmar::tmpl {
namespace {

// What items() and entries() refer to for an empty container or a value of another kind, so that
// callers can loop without a check.
const List emptyList;
const Map emptyMap;

// Shortest round-trip digits, written with an exponent only for very large
// or small magnitudes (exponent below -4 or from 21 on), as scripts do.
void printDouble(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d > 0 ? "+Inf" : "-Inf";
        return;
    }
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, size_t(sci.ptr - buf));
    auto e = s.find('e');
    // to_chars has already chosen the shortest digits, so only the exponent decides the form:
    // 0.0001 has -4 and stays fixed, 0.00001 has -5 and becomes 1e-05, 1e20 is written out in full
    // and 1e21 becomes 1e+21.
    int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    if (exp < -4 || exp >= 21) {
        // Mantissa as is, exponent with sign and at least two digits.
        out.append(s.substr(0, e));
        out += exp < 0 ? "e-" : "e+";
        int a = exp < 0 ? -exp : exp;
        if (a < 10) out.push_back('0');
        out += std::to_string(a);
        return;
    }
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, size_t(fixed.ptr - buf));
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
    // Reads past the end give 0, which is no continuation byte, so a sequence cut off by the end
    // of the text fails the tests below without separate length checks.
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    auto tail = [](unsigned b) { return (b & 0xC0) == 0x80; };
    const unsigned c = at(0);
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) return tail(at(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above
        // 0x9F a surrogate: ED A0 80 (U+D800) gives 0.
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return at(1) >= lo && at(1) <= hi && tail(at(2)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // The same for four bytes: 0xF0 needs at least 0x90 to avoid an overlong form, and 0xF4 at
        // most 0x8F to stay within U+10FFFF.
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return at(1) >= lo && at(1) <= hi && tail(at(2)) && tail(at(3)) ? 4 : 0;
    }
    return 0;
}

// The bytes a JSON string holds as they are: printable ASCII but the quote,
// the backslash and the characters that could end a script or an attribute.
constexpr std::array<bool, 256> makeJsonPlain() {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[size_t(c)] = true;
    for (char c : {'"', '\\', '<', '>', '&', '\''}) t[size_t(c)] = false;
    return t;
}
constexpr std::array<bool, 256> kJsonPlain = makeJsonPlain();

// The length of the prefix of s that a JSON string holds as it stands; most
// keys and values are all of it.
size_t plainPrefix(std::string_view s) {
    auto plain = [&](size_t i) { return kJsonPlain[static_cast<unsigned char>(s[i])]; };
    // Four bytes go into one test, joined with & so that there is a single branch. The second loop
    // then finds the exact stopping place inside a failed group, or covers the last bytes when
    // fewer than four remain.
    size_t i = 0;
    while (i + 4 <= s.size() && (plain(i) & plain(i + 1) & plain(i + 2) & plain(i + 3))) i += 4;
    while (i < s.size() && plain(i)) ++i;
    return i;
}

// before, s and after appended.
void put(std::string& out, std::string_view before, std::string_view s, std::string_view after) {
    appendBytes(out, before.data(), before.size());
    appendBytes(out, s.data(), s.size());
    appendBytes(out, after.data(), after.size());
}

void jsonString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    // Text with nothing to escape, the empty string included, needs no scan beyond this one.
    if (plainPrefix(s) == s.size()) return put(out, "\"", s, "\"");
    out.push_back('"');
    size_t written = 0;  // s[written, i) is copied as it stands
    // Flushes the pending run up to i, adds the replacement and restarts the run behind the len
    // bytes it stands for. Bytes that are never replaced thus go out in whole runs, the last one
    // after the loop.
    auto replace = [&](size_t i, size_t len, std::string_view rep) {
        out.append(s.data() + written, i - written);
        out.append(rep);
        written = i + len;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        // Jumps to the next byte that needs a decision; the loop's own ++i later steps over that
        // byte.
        i += plainPrefix(s.substr(i));
        if (i == s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': replace(i, 1, "\\\""); continue;
            case '\\': replace(i, 1, "\\\\"); continue;
            case '\n': replace(i, 1, "\\n"); continue;
            case '\r': replace(i, 1, "\\r"); continue;
            case '\t': replace(i, 1, "\\t"); continue;
            default: break;
        }
        if (c >= 0x80) {
            // JSON is UTF-8: a byte that does not start a well-formed sequence
            // becomes U+FFFD, as a browser would read it.
            const size_t len = utf8Length(s, i);
            if (len == 0) {
                replace(i, 1, "\\ufffd");
            } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
                // U+2028 and U+2029 are valid in JSON, but older script engines take them for line
                // ends inside a string literal.
                replace(i, 3, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            }
            // Skips the continuation bytes, which would otherwise be judged as starts of their own
            // and replaced. A sequence that was not replaced stays in the pending run.
            if (len > 1) i += len - 1;
            continue;
        }
        // Controls and the characters that could close a script or an attribute.
        const char rep[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        replace(i, 1, std::string_view(rep, 6));
    }
    out.append(s.data() + written, s.size() - written);
    out.push_back('"');
}

}  // namespace

void Value::setText(Kind k, std::string_view s) {
    const size_t n = s.size();
    // Empty text keeps its kind but needs no storage.
    if (n == 0) return setHead(k, Rep::None, 0);
    if (n <= kInline) {
        // The bytes read as words (overlapping, so never past the text) and
        // placed after the kind, representation and length.
        const char* p = s.data();
        auto word = [](const char* q, auto w) {
            std::memcpy(&w, q, sizeof w);
            return w;
        };
        unsigned __int128 text;
        if (n >= 8) {
            // The second word ends at the last byte and is shifted to its own position, so bytes
            // covered twice meet their equals and the OR changes nothing. With n = 10 it starts at
            // byte 2 and moves up 16 bits; bytes 2 to 7 are in both words. This relies on
            // little-endian loads.
            text = word(p, uint64_t{}) | static_cast<unsigned __int128>(word(p + n - 8, uint64_t{})) << (8 * (n - 8));
        } else if (n >= 4) {
            text = word(p, uint32_t{}) | uint64_t(word(p + n - 4, uint32_t{})) << (8 * (n - 4));
        } else {
            auto byte = [&](size_t i) { return uint64_t(static_cast<unsigned char>(p[i])) << (8 * i); };
            // Three picks cover each length from 1 to 3: for n = 1 all are byte 0, for n = 2 they
            // are 0, 1, 1, and for n = 3 they are 0, 1, 2.
            text = byte(0) | byte(n / 2) | byte(n - 1);
        }
        // Kind, representation and length take one byte each and the text starts at byte 3, which
        // leaves room for 13 bytes in the two words. kInline must not exceed that.
        const unsigned __int128 head = uint64_t(k) | uint64_t(Rep::Inline) << 8 | uint64_t(n) << 16 | text << 24;
        w_[0] = uint64_t(head);
        w_[1] = uint64_t(head >> 64);
        return;
    }
    // One allocation for the count and the bytes.
    auto block = std::allocate_shared_for_overwrite<char[]>(PoolAllocator<char>(), n);
    std::memcpy(block.get(), s.data(), n);
    // The block has no terminating zero, so the length in the head is the only record of where the
    // text ends.
    setHead(k, Rep::Chars, static_cast<int64_t>(n));
    p_ = std::move(block);
}

Value::Value(std::string&& s) {
    if (s.size() <= kInline) {
        setText(Kind::String, s);
        return;
    }
    // The string is moved, so its characters are not copied again. The head's length stays 0 here
    // and is not the size of the text, unlike for Rep::Chars.
    setHead(Kind::String, Rep::String, 0);
    p_ = std::allocate_shared<const std::string>(PoolAllocator<char>(), std::move(s));
}

Value::Value(List items) {
    setHead(Kind::List, Rep::None, 0);
    // An empty list allocates nothing: the null p_ is what items() turns into emptyList. Maps do
    // the same with emptyMap.
    if (!items.empty()) p_ = std::allocate_shared<const List>(PoolAllocator<char>(), std::move(items));
}
Value::Value(Map entries) {
    setHead(Kind::Map, Rep::None, 0);
    if (!entries.empty()) p_ = std::allocate_shared<const Map>(PoolAllocator<char>(), std::move(entries));
}

Value Value::trusted(Kind kind, std::string text) {
    Value v(std::move(text));
    // Swaps only the lowest byte, the kind, so the representation and length chosen for the String
    // stay valid. A kind ordered before Html is ignored and the text remains a plain String.
    if (kind >= Kind::Html) v.w_[0] = (v.w_[0] & ~uint64_t{0xff}) | uint64_t(kind);
    return v;
}

// Copies the document recursively, one call per nesting level; the result shares nothing with j.
Value Value::fromJson(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::object: {
            Map m;
            m.reserve(j.size());
            for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), fromJson(it.value()));
            return Value(std::move(m));
        }
        case nlohmann::json::value_t::array: {
            List l;
            l.reserve(j.size());
            for (const auto& e : j) l.push_back(fromJson(e));
            return Value(std::move(l));
        }
        case nlohmann::json::value_t::string: return Value(j.get_ref<const std::string&>());
        case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
        case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            uint64_t u = j.get<uint64_t>();
            // Int is signed, so from 2^63 on the number becomes a Double and may lose its low
            // digits.
            if (u > uint64_t(INT64_MAX)) return Value(static_cast<double>(u));
            return Value(static_cast<int64_t>(u));
        }
        case nlohmann::json::value_t::number_float: return Value(j.get<double>());
        // Null, binary and discarded values end here.
        default: return Value();
    }
}

int64_t Value::asInt() const {
    if (kind() == Kind::Int) return slot();
    // The fraction is dropped toward zero: 2.9 gives 2 and -2.9 gives -2. Text is not parsed, so
    // "12" falls through to 0.
    if (kind() == Kind::Double) return static_cast<int64_t>(real());
    return 0;
}

double Value::asDouble() const {
    if (kind() == Kind::Int) return static_cast<double>(slot());
    if (kind() == Kind::Double) return real();
    return 0;
}

const List& Value::items() const {
    // The kind must be tested before the cast, because p_ holds blocks of several types and does
    // not know which. The reference into a block is good only while some value still holds that
    // block.
    return kind() == Kind::List && p_ ? *static_cast<const List*>(p_.get()) : emptyList;
}

const Map& Value::entries() const { return kind() == Kind::Map && p_ ? *static_cast<const Map*>(p_.get()) : emptyMap; }

namespace {

// The first eight bytes of a key as one number that orders as the bytes do
// (zeros past a shorter key), read as words that never reach past it.
uint64_t keyHead(std::string_view key) {
    const char* p = key.data();
    const size_t n = key.size();
    auto word = [](const char* q, auto w) {
        std::memcpy(&w, q, sizeof w);
        return w;
    };
    uint64_t h;
    if (n >= 8) h = word(p, uint64_t{});
    else if (n >= 4) h = word(p, uint32_t{}) | uint64_t(word(p + n - 4, uint32_t{})) << (8 * (n - 4));
    else if (n > 0)
        h = uint64_t(static_cast<unsigned char>(p[0])) |
            uint64_t(static_cast<unsigned char>(p[n / 2])) << (8 * (n / 2)) |
            uint64_t(static_cast<unsigned char>(p[n - 1])) << (8 * (n - 1));
    else h = 0;
    // The load put the first byte lowest; swapping makes it the most significant, so comparing
    // numbers compares bytes from the left. "ab" becomes 0x6162000000000000 and sorts before "b",
    // 0x6200000000000000. Equal heads do not prove equal keys: longer keys may differ later, and a
    // zero byte looks like the padding.
    return __builtin_bswap64(h);
}

// An empty string set to a key. Field names fit the string's own buffer,
// where they are copied by word loads rather than a call.
void setKey(std::string& to, std::string_view key) {
    if (key.size() > 15) return (void)to.assign(key);
    // The buffer is not zeroed first, so the callback has to fill all the bytes and return the
    // final length.
    to.resize_and_overwrite(key.size(), [&](char* p, size_t) {
        copyShort(p, key.data(), key.size());
        return key.size();
    });
}

}  // namespace

// Builds the sorted entries from a list in any order; of equal keys the first in the list wins, on
// both paths below. Texts are copied, so the views need to live only for the duration of the call.
Map::Map(std::initializer_list<MapEntry> entries) {
    items_.reserve(entries.size());
    // The longer texts of the record, in one block their values share.
    size_t textBytes = 0;
    for (const auto& e : entries) textBytes += e.text.size();
    std::shared_ptr<const char[]> block;
    char* cursor = nullptr;
    if (textBytes) {
        auto b = std::allocate_shared_for_overwrite<char[]>(PoolAllocator<char>(), textBytes);
        cursor = b.get();
        block = std::move(b);
    }
    // To be called at most once per entry, as it advances cursor and may give the block away.
    // textBytes now counts what is left: with texts of 20 and 30 bytes it goes from 50 to 30,
    // where the block is shared, then to 0, where it is moved. If a duplicate is skipped it never
    // reaches 0, and the local reference is simply dropped on return.
    auto valueOf = [&](const MapEntry& e) {
        if (e.text.empty()) return std::move(e.value);
        std::memcpy(cursor, e.text.data(), e.text.size());
        textBytes -= e.text.size();
        // The last text takes the block's own reference (one count less to
        // take and to give back).
        Value v = textBytes ? Value::inBlock(block, cursor, e.text.size())
                            : Value::inBlock(std::move(block), cursor, e.text.size());
        cursor += e.text.size();
        return v;
    };
    // The limit is also the size of the two arrays below; change them together.
    if (entries.size() <= 32) {
        // Records are short lists: order them by index (insertion sort is
        // stable, so the first of equal keys comes first) and move each entry
        // once, into its place.
        const MapEntry* e = entries.begin();
        // Keys compare by their first eight bytes as one number, and byte by
        // byte only when those are the same.
        std::array<uint64_t, 32> head;
        for (size_t i = 0; i < entries.size(); ++i) head[i] = keyHead(e[i].key);
        auto less = [&](size_t a, size_t b) {
            return head[a] != head[b] ? head[a] < head[b] : compareKeys(e[a].key, e[b].key) < 0;
        };
        std::array<uint8_t, 32> order;
        for (size_t i = 0; i < entries.size(); ++i) {
            size_t j = i;
            // Only a strictly smaller key moves forward, so equal ones keep their list order: keys
            // b, a, b give the order 1, 0, 2.
            for (; j > 0 && less(i, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = uint8_t(i);
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            const MapEntry& x = e[order[i]];
            // Comparing heads first avoids most string comparisons. The entry before may itself
            // have been skipped, but then its key equals that of the last item, so its head still
            // stands for it.
            if (i > 0 && head[order[i]] == head[order[i - 1]] && items_.back().first == x.key) continue;
            items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(), std::forward_as_tuple(valueOf(x)));
            setKey(items_.back().first, x.key);
        }
        return;
    }
    for (const auto& x : entries) items_.emplace_back(std::string(x.key), valueOf(x));
    // Here duplicates are stored first and removed afterwards. The sort has to be stable, because
    // unique keeps the first of each run and that must be the first in the list.
    std::stable_sort(items_.begin(), items_.end(),
                     [&](const value_type& a, const value_type& b) { return compareKeys(a.first, b.first) < 0; });
    auto last = std::unique(items_.begin(), items_.end(),
                            [](const value_type& a, const value_type& b) { return a.first == b.first; });
    items_.erase(last, items_.end());
}

// Finds the entry for key or inserts one with a default value; returns its index and whether it is
// new. With keys a and c, asking for b gives {1, true} and moves c to index 2, so indexes and
// references taken earlier may no longer hold.
std::pair<std::size_t, bool> Map::slot(std::string_view key) {
    // Keys that arrive in ascending order are appended without a search.
    if (items_.empty() || compareKeys(items_.back().first, key) < 0) {
        items_.emplace_back(std::string(key), Value());
        return {items_.size() - 1, true};
    }
    auto it = lowerBound(key);
    // Taken before the insertion, which invalidates the iterator.
    std::size_t i = std::size_t(it - items_.cbegin());
    if (it != items_.cend() && compareKeys(it->first, key) == 0) return {i, false};
    items_.emplace(it, std::string(key), Value());
    return {i, true};
}

std::size_t Map::erase(std::string_view key) {
    auto it = find(key);
    if (it == items_.cend()) return 0;
    items_.erase(it);
    return 1;
}

bool Value::truthy() const {
    switch (kind()) {
        case Kind::Null: return false;
        case Kind::Bool: return (slot() != 0);
        case Kind::Int: return slot() != 0;
        // Negative zero counts as false, NaN as true.
        case Kind::Double: return real() != 0;
        case Kind::Time: return true;
        case Kind::List: return !items().empty();
        case Kind::Map: return !entries().empty();
        // Text of any kind, trusted ones included, is judged by length alone: "0" and "false" are
        // true.
        default: return !str().empty();
    }
}

// Appends the plain form, without quotes or escaping, even for text inside lists and maps. A null
// adds nothing but keeps its separator, so a list of 1, null and 2 prints as "[1  2]" with two
// spaces.
void Value::print(std::string& out) const {
    switch (kind()) {
        case Kind::Null: return;
        case Kind::Bool:
            if (slot() != 0) appendBytes(out, "true", 4);
            else appendBytes(out, "false", 5);
            return;
        case Kind::Int: {
            // Ids and counts on every row: the digits from the end, two at a time.
            static constexpr char pairs[] =
                "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                "8081828384858687888990919293949596979899";
            char buf[24];
            char* end = buf + sizeof buf;
            char* p = end;
            const int64_t v = slot();
            // Negated as unsigned, since the lowest int64_t has no positive counterpart. Its 19
            // digits and sign fit the 24 bytes.
            uint64_t u = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
            while (u >= 100) {
                // Each pair starts at twice its number in the table. 105 first writes "05" and
                // leaves 1 for the last step; the leading zero of the pair is needed there.
                const size_t two = size_t(u % 100) * 2;
                u /= 100;
                *--p = pairs[two + 1];
                *--p = pairs[two];
            }
            if (u >= 10) {
                *--p = pairs[u * 2 + 1];
                *--p = pairs[u * 2];
            } else {
                *--p = char('0' + u);
            }
            if (v < 0) *--p = '-';
            appendBytes(out, p, size_t(end - p));
            return;
        }
        case Kind::Double: printDouble(out, real()); return;
        case Kind::Time: out += date::format("%Y-%m-%d %H:%M:%S +0000 UTC", time()); return;
        case Kind::List: {
            out.push_back('[');
            bool first = true;
            for (const auto& v : items()) {
                if (!first) out.push_back(' ');
                first = false;
                v.print(out);
            }
            out.push_back(']');
            return;
        }
        case Kind::Map: {
            out += "map[";
            bool first = true;
            for (const auto& [k, v] : entries()) {
                if (!first) out.push_back(' ');
                first = false;
                out += k;
                out.push_back(':');
                v.print(out);
            }
            out.push_back(']');
            return;
        }
        default: out += str(); return;
    }
}

// Returns false when a Double anywhere inside is NaN or infinite, which JSON cannot express. What
// was written before that stays in out, such as "[1," for a list of 1 and NaN, so the caller has
// to discard it.
bool Value::writeJson(std::string& out) const {
    switch (kind()) {
        case Kind::Null: out += "null"; return true;
        case Kind::Bool: out += (slot() != 0) ? "true" : "false"; return true;
        case Kind::Int: print(out); return true;
        case Kind::Double:
            if (!std::isfinite(real())) return false;
            // The exponent forms, such as 1e+21 and 5e-07, are valid JSON numbers as well.
            printDouble(out, real());
            return true;
        case Kind::Time: jsonString(out, date::format("%Y-%m-%dT%H:%M:%SZ", time())); return true;
        case Kind::List: {
            out.push_back('[');
            bool first = true;
            for (const auto& v : items()) {
                if (!first) out.push_back(',');
                first = false;
                if (!v.writeJson(out)) return false;
            }
            out.push_back(']');
            return true;
        }
        case Kind::Map: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, v] : entries()) {
                if (plainPrefix(k) == k.size()) {
                    // Comma, quotes and colon go out together with a plain key: the second key b
                    // is written as ,"b": in one call. The other branch gives the same layout for
                    // keys that need escapes.
                    put(out, first ? std::string_view("\"") : std::string_view(",\""), k, std::string_view("\":"));
                } else {
                    if (!first) out.push_back(',');
                    jsonString(out, k);
                    out.push_back(':');
                }
                first = false;
                if (!v.writeJson(out)) return false;
            }
            out.push_back('}');
            return true;
        }
        default: jsonString(out, str()); return true;
    }
}

}  // namespace quillmar::tmpl

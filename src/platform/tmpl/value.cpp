#include "platform/tmpl/value.h"

#include <date/date.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace quillmar::tmpl {
namespace {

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
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    auto tail = [](unsigned b) { return (b & 0xC0) == 0x80; };
    const unsigned c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return tail(at(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return at(1) >= lo && at(1) <= hi && tail(at(2)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return at(1) >= lo && at(1) <= hi && tail(at(2)) && tail(at(3)) ? 4 : 0;
    }
    return 0;
}

void jsonString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t written = 0;  // s[written, i) is copied as it stands
    auto replace = [&](size_t i, size_t len, std::string_view rep) {
        out.append(s.data() + written, i - written);
        out.append(rep);
        written = i + len;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != '\'') continue;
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
                replace(i, 3, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            }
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

void Value::setText(std::string_view s) {
    if (s.empty()) return;
    if (s.size() <= kInline) {
        rep_ = Rep::Inline;
        head_[0] = static_cast<char>(s.size());
        std::memcpy(head_ + 1, s.data(), s.size());
        return;
    }
    // One allocation for the count and the bytes.
    auto block = std::make_shared_for_overwrite<char[]>(s.size());
    std::memcpy(block.get(), s.data(), s.size());
    rep_ = Rep::Chars;
    setSlot(static_cast<int64_t>(s.size()));
    p_ = std::move(block);
}

Value::Value(std::string&& s) : kind_(Kind::String) {
    if (s.size() <= kInline) {
        setText(s);
        return;
    }
    rep_ = Rep::String;
    p_ = std::make_shared<const std::string>(std::move(s));
}

Value::Value(List items) : kind_(Kind::List) {
    if (!items.empty()) p_ = std::make_shared<const List>(std::move(items));
}
Value::Value(Map entries) : kind_(Kind::Map) {
    if (!entries.empty()) p_ = std::make_shared<const Map>(std::move(entries));
}

Value Value::trusted(Kind kind, std::string text) {
    Value v(std::move(text));
    if (kind >= Kind::Html) v.kind_ = kind;
    return v;
}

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
            if (u > uint64_t(INT64_MAX)) return Value(static_cast<double>(u));
            return Value(static_cast<int64_t>(u));
        }
        case nlohmann::json::value_t::number_float: return Value(j.get<double>());
        default: return Value();
    }
}

int64_t Value::asInt() const {
    if (kind_ == Kind::Int) return slot();
    if (kind_ == Kind::Double) return static_cast<int64_t>(real());
    return 0;
}

double Value::asDouble() const {
    if (kind_ == Kind::Int) return static_cast<double>(slot());
    if (kind_ == Kind::Double) return real();
    return 0;
}

const List& Value::items() const { return kind_ == Kind::List && p_ ? *static_cast<const List*>(p_.get()) : emptyList; }

const Map& Value::entries() const { return kind_ == Kind::Map && p_ ? *static_cast<const Map*>(p_.get()) : emptyMap; }

Map::Map(std::initializer_list<MapEntry> entries) {
    items_.reserve(entries.size());
    // The longer texts of the record, in one block their values share.
    size_t textBytes = 0;
    for (const auto& e : entries) textBytes += e.text.size();
    std::shared_ptr<const char[]> block;
    char* cursor = nullptr;
    if (textBytes) {
        auto b = std::make_shared_for_overwrite<char[]>(textBytes);
        cursor = b.get();
        block = std::move(b);
    }
    auto valueOf = [&](const MapEntry& e) {
        if (e.text.empty()) return std::move(e.value);
        std::memcpy(cursor, e.text.data(), e.text.size());
        Value v = Value::inBlock(block, cursor, e.text.size());
        cursor += e.text.size();
        return v;
    };
    if (entries.size() <= 32) {
        // Records are short lists: order them by index (insertion sort is
        // stable, so the first of equal keys comes first) and move each entry
        // once, into its place.
        const MapEntry* e = entries.begin();
        // Keys compare by their first eight bytes as one number, and byte by
        // byte only when those are the same.
        std::array<uint64_t, 32> head;
        for (size_t i = 0; i < entries.size(); ++i) {
            uint64_t h = 0;
            std::memcpy(&h, e[i].key.data(), std::min<size_t>(e[i].key.size(), 8));
            head[i] = __builtin_bswap64(h);
        }
        auto less = [&](size_t a, size_t b) {
            return head[a] != head[b] ? head[a] < head[b] : compareKeys(e[a].key, e[b].key) < 0;
        };
        std::array<uint8_t, 32> order;
        for (size_t i = 0; i < entries.size(); ++i) {
            size_t j = i;
            for (; j > 0 && less(i, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = uint8_t(i);
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            const MapEntry& x = e[order[i]];
            if (!items_.empty() && items_.back().first == x.key) continue;
            items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(x.key),
                                std::forward_as_tuple(valueOf(x)));
        }
        return;
    }
    for (const auto& x : entries) items_.emplace_back(std::string(x.key), valueOf(x));
    std::stable_sort(items_.begin(), items_.end(),
                     [&](const value_type& a, const value_type& b) { return compareKeys(a.first, b.first) < 0; });
    auto last = std::unique(items_.begin(), items_.end(),
                            [](const value_type& a, const value_type& b) { return a.first == b.first; });
    items_.erase(last, items_.end());
}

std::pair<std::size_t, bool> Map::slot(std::string_view key) {
    if (items_.empty() || compareKeys(items_.back().first, key) < 0) {
        items_.emplace_back(std::string(key), Value());
        return {items_.size() - 1, true};
    }
    auto it = lowerBound(key);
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
    switch (kind_) {
        case Kind::Null: return false;
        case Kind::Bool: return (slot() != 0);
        case Kind::Int: return slot() != 0;
        case Kind::Double: return real() != 0;
        case Kind::Time: return true;
        case Kind::List: return !items().empty();
        case Kind::Map: return !entries().empty();
        default: return !str().empty();
    }
}

void Value::print(std::string& out) const {
    switch (kind_) {
        case Kind::Null: return;
        case Kind::Bool: out += (slot() != 0) ? "true" : "false"; return;
        case Kind::Int: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, slot());
            out.append(buf, size_t(r.ptr - buf));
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

bool Value::writeJson(std::string& out) const {
    switch (kind_) {
        case Kind::Null: out += "null"; return true;
        case Kind::Bool: out += (slot() != 0) ? "true" : "false"; return true;
        case Kind::Int: print(out); return true;
        case Kind::Double:
            if (!std::isfinite(real())) return false;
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
                if (!first) out.push_back(',');
                first = false;
                jsonString(out, k);
                out.push_back(':');
                if (!v.writeJson(out)) return false;
            }
            out.push_back('}');
            return true;
        }
        default: jsonString(out, str()); return true;
    }
}

}  // namespace quillmar::tmpl

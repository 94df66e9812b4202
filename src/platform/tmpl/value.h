// The dynamic value templates are executed with. Short strings live inside
// the value; longer strings, lists and maps share their storage, so copying a
// Value costs a reference count at most. Empty ones hold no storage.
#pragma once

#include "platform/tmpl/pool.h"

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillmar::tmpl {

// The trusted kinds carry content that is already safe for one context and
// passes that context unescaped: Html as markup in element text, HtmlAttr as
// attribute text inside a tag, Url in URL attributes, Js as a script
// expression, Css in style sheets and style attributes.
enum class Kind : uint8_t { Null, Bool, Int, Double, String, Time, List, Map, Html, HtmlAttr, Url, Js, Css };

class Value;
class Map;
struct MapEntry;
using List = std::vector<Value>;

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) { setHead(Kind::Bool, Rep::None, b ? 1 : 0); }
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i) {
        setHead(Kind::Int, Rep::None, static_cast<int64_t>(i));
    }
    Value(double d) { setHead(Kind::Double, Rep::None, std::bit_cast<int64_t>(d)); }
    // Short text is held in the value itself, longer text in one shared block
    // (a moved-in string keeps its own buffer).
    Value(std::string_view s) { setText(Kind::String, s); }
    Value(const std::string& s) : Value(std::string_view(s)) {}
    Value(std::string&& s);
    Value(const char* s) : Value(std::string_view(s)) {}
    Value(std::chrono::sys_seconds t) { setHead(Kind::Time, Rep::None, t.time_since_epoch().count()); }
    Value(List items);
    Value(Map entries);

    Value(const Value& o) : w_{o.w_[0], o.w_[1]}, p_(o.p_) {}
    Value& operator=(const Value& o) {
        w_[0] = o.w_[0];
        w_[1] = o.w_[1];
        p_ = o.p_;
        return *this;
    }
    // A moved-from value is null.
    Value(Value&& o) noexcept : w_{o.w_[0], o.w_[1]}, p_(std::move(o.p_)) { o.w_[0] = 0; }
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            w_[0] = o.w_[0];
            w_[1] = o.w_[1];
            p_ = std::move(o.p_);
            o.w_[0] = 0;
        }
        return *this;
    }

    static Value list(std::initializer_list<Value> items) { return Value(List(items)); }
    static Value map(std::initializer_list<MapEntry> entries);
    static Value trusted(Kind kind, std::string text);
    static Value html(std::string text) { return trusted(Kind::Html, std::move(text)); }
    static Value htmlAttr(std::string text) { return trusted(Kind::HtmlAttr, std::move(text)); }
    static Value url(std::string text) { return trusted(Kind::Url, std::move(text)); }
    static Value js(std::string text) { return trusted(Kind::Js, std::move(text)); }
    static Value css(std::string text) { return trusted(Kind::Css, std::move(text)); }
    // Objects become maps, arrays lists, integers Int, other numbers Double.
    static Value fromJson(const nlohmann::json& j);

    Kind kind() const { return static_cast<Kind>(w_[0] & 0xff); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isNumber() const { return kind() == Kind::Int || kind() == Kind::Double; }
    // A plain string or one of the trusted kinds.
    bool isText() const { return kind() == Kind::String || kind() >= Kind::Html; }

    bool asBool() const { return kind() == Kind::Bool && slot() != 0; }
    int64_t asInt() const;    // Int, or a Double truncated; else 0
    double asDouble() const;  // Int or Double; else 0
    // The text of isText() values, else empty; valid while the value lives.
    std::string_view str() const {
        if (!isText()) return {};
        switch (rep()) {
            case Rep::Inline: return std::string_view(reinterpret_cast<const char*>(w_) + 3, (w_[0] >> 16) & 0xff);
            case Rep::Chars: return std::string_view(static_cast<const char*>(p_.get()), static_cast<size_t>(slot()));
            case Rep::String: return *static_cast<const std::string*>(p_.get());
            case Rep::None: break;
        }
        return {};
    }
    std::chrono::sys_seconds time() const {
        return std::chrono::sys_seconds(std::chrono::seconds(kind() == Kind::Time ? slot() : 0));
    }
    const List& items() const;   // empty unless a list
    const Map& entries() const;  // empty unless a map

    // Map lookup; nullptr when absent or not a map.
    const Value* find(std::string_view key) const;
    // The same, trying index `hint` first (see Map::get).
    const Value* find(std::string_view key, uint32_t& hint) const;
    // Empty text, list and map, zero, false and null are false.
    bool truthy() const;
    // The printed form: numbers, true/false, text as is, null as "",
    // lists as [a b], maps as map[k:v], times as "2006-01-02 15:04:05 +0000 UTC".
    void print(std::string& out) const;
    std::string toString() const {
        std::string s;
        print(s);
        return s;
    }
    // JSON text with "<", ">", "&", "'" and U+2028/U+2029 escaped, safe inside
    // a script element. False when a number is not finite.
    bool writeJson(std::string& out) const;

    // Text of up to this many bytes is held in the value itself.
    static constexpr size_t kInline = 13;

private:
    friend class Map;
    // Where text is: none (empty), in the header (length byte, then the
    // bytes), in a shared char block whose length is in the slot, or in a
    // shared string.
    enum class Rep : uint8_t { None, Inline, Chars, String };

    // Text at p, n bytes inside a block that `block` keeps alive.
    static Value inBlock(const std::shared_ptr<const char[]>& block, const char* p, size_t n) {
        Value v;
        v.setHead(Kind::String, Rep::Chars, static_cast<int64_t>(n));
        v.p_ = std::shared_ptr<const void>(block, p);
        return v;
    }
    static Value inBlock(std::shared_ptr<const char[]>&& block, const char* p, size_t n) {
        Value v;
        v.setHead(Kind::String, Rep::Chars, static_cast<int64_t>(n));
        v.p_ = std::shared_ptr<const void>(std::move(block), p);
        return v;
    }

    // The header is two words, written and copied whole: the kind in the low
    // byte of the first and the representation of text in the next, a
    // number in the second, short text from byte 2 on (its length, then its
    // bytes). A value read or copied right after it was made then reads back
    // words as they were written, which the processor passes on at once; a
    // read across several narrower writes waits for them to reach the cache.
    Rep rep() const { return static_cast<Rep>((w_[0] >> 8) & 0xff); }
    void setHead(Kind k, Rep r, int64_t slot) {
        w_[0] = uint64_t(k) | uint64_t(r) << 8;
        w_[1] = uint64_t(slot);
    }
    int64_t slot() const { return static_cast<int64_t>(w_[1]); }
    double real() const { return std::bit_cast<double>(w_[1]); }
    void setText(Kind k, std::string_view s);

    uint64_t w_[2] = {0, 0};
    std::shared_ptr<const void> p_;
};

// One field of a braced record, {"Email", email}. The map moves the value
// out of the list, where a std::pair could only be copied. Key and longer
// text are only viewed here: what they view lives until the end of the full
// expression that builds the map, and the map copies all of a record's
// longer texts into one block.
struct MapEntry {
    template <class K, class V>
    MapEntry(K&& k, V&& v) : key(k) {
        if constexpr (std::is_convertible_v<V&&, std::string_view> && !std::is_same_v<std::decay_t<V>, Value> &&
                      !std::is_same_v<std::decay_t<V>, std::nullptr_t>) {
            std::string_view s(v);
            if (s.size() > Value::kInline) text = s;
            else value = Value(s);
        } else {
            value = Value(std::forward<V>(v));
        }
    }
    std::string_view key;
    std::string_view text;  // set for longer text, which value does not hold yet
    mutable Value value;
};

// A record's fields in key order, held in one sorted array: records are built
// once and then read field by field, so look-ups by std::string_view make no
// temporary key and a record costs one allocation rather than one per field.
// Iteration yields (key, value) pairs in byte order of the keys. Inserting out
// of order moves the later entries; the list constructor sorts once. As with
// an ordered map, the first of equal keys in a list wins, and emplace keeps
// an existing entry.
class Map {
public:
    using key_type = std::string;
    using mapped_type = Value;
    using value_type = std::pair<std::string, Value>;

private:
    using Entries = std::vector<value_type, PoolAllocator<value_type>>;

public:
    using const_iterator = Entries::const_iterator;
    using iterator = const_iterator;
    using size_type = std::size_t;

    Map() = default;
    Map(std::initializer_list<MapEntry> entries);

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    const_iterator find(std::string_view key) const {
        if (items_.size() <= kScan) {
            // Few fields: keys of another length are passed over unread.
            for (auto it = items_.begin(); it != items_.end(); ++it)
                if (it->first.size() == key.size() && sameBytes(it->first.data(), key.data(), key.size())) return it;
            return items_.end();
        }
        auto it = lowerBound(key);
        return it != items_.end() && it->first.size() == key.size() &&
                       sameBytes(it->first.data(), key.data(), key.size())
                   ? it
                   : items_.end();
    }
    // The value of key, nullptr when absent.
    const Value* get(std::string_view key) const {
        auto it = find(key);
        return it == items_.end() ? nullptr : &it->second;
    }
    // The same, looking first at index `hint`, which is set to where the key
    // was found.
    const Value* get(std::string_view key, uint32_t& hint) const {
        if (hint < items_.size()) {
            const auto& [k, v] = items_[hint];
            if (k.size() == key.size() && sameBytes(k.data(), key.data(), key.size())) return &v;
        }
        auto it = find(key);
        if (it == items_.end()) return nullptr;
        hint = static_cast<uint32_t>(it - items_.begin());
        return &it->second;
    }
    std::size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
    bool contains(std::string_view key) const { return find(key) != end(); }

    Value& operator[](std::string_view key) { return items_[slot(key).first].second; }
    template <class V>
    std::pair<const_iterator, bool> emplace(std::string_view key, V&& v) {
        if (items_.empty() || compareKeys(items_.back().first, key) < 0) {
            // In order, as records are mostly built.
            items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                std::forward_as_tuple(std::forward<V>(v)));
            return {items_.end() - 1, true};
        }
        Value value(std::forward<V>(v));  // before the array may move under v
        auto [i, added] = slot(key);
        if (added) items_[i].second = std::move(value);
        return {begin() + static_cast<std::ptrdiff_t>(i), added};
    }
    template <class V>
    std::pair<const_iterator, bool> insert_or_assign(std::string_view key, V&& v) {
        Value value(std::forward<V>(v));
        auto [i, added] = slot(key);
        items_[i].second = std::move(value);
        return {begin() + static_cast<std::ptrdiff_t>(i), added};
    }
    std::size_t erase(std::string_view key);
    void reserve(std::size_t n) { items_.reserve(n); }
    void clear() { items_.clear(); }

    // Byte order, as std::string compares.
    static int compareKeys(std::string_view a, std::string_view b) {
        std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
        return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    }

private:
    static constexpr std::size_t kScan = 24;

    // Equality of n bytes; field names are short, so those up to 16 bytes
    // are read as two overlapping words from each end.
    static bool sameBytes(const char* a, const char* b, std::size_t n) {
        auto word = [](const char* p, auto w) {
            std::memcpy(&w, p, sizeof w);
            return w;
        };
        if (n >= 8 && n <= 16)
            return word(a, uint64_t{}) == word(b, uint64_t{}) &&
                   word(a + n - 8, uint64_t{}) == word(b + n - 8, uint64_t{});
        if (n >= 4 && n < 8)
            return word(a, uint32_t{}) == word(b, uint32_t{}) &&
                   word(a + n - 4, uint32_t{}) == word(b + n - 4, uint32_t{});
        if (n < 4) {
            for (std::size_t i = 0; i < n; ++i)
                if (a[i] != b[i]) return false;
            return true;
        }
        return std::memcmp(a, b, n) == 0;
    }

    const_iterator lowerBound(std::string_view key) const {
        std::size_t lo = 0, hi = items_.size();
        while (lo < hi) {
            std::size_t mid = (lo + hi) / 2;
            if (compareKeys(items_[mid].first, key) < 0) lo = mid + 1;
            else hi = mid;
        }
        return items_.begin() + static_cast<std::ptrdiff_t>(lo);
    }
    // The index of key's entry, added as null when absent; appending in
    // order is the cheap case.
    std::pair<std::size_t, bool> slot(std::string_view key);

    Entries items_;
};

inline Value Value::map(std::initializer_list<MapEntry> entries) { return Value(Map(entries)); }

inline const Value* Value::find(std::string_view key) const {
    if (kind() != Kind::Map || !p_) return nullptr;
    return static_cast<const Map*>(p_.get())->get(key);
}

inline const Value* Value::find(std::string_view key, uint32_t& hint) const {
    if (kind() != Kind::Map || !p_) return nullptr;
    return static_cast<const Map*>(p_.get())->get(key, hint);
}

}  // namespace quillmar::tmpl

// The dynamic value templates are executed with. Strings, lists and maps
// share their storage, so copying a Value costs a reference count at most.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::tmpl {

// The trusted kinds carry content that is already safe for one context and
// passes that context unescaped: Html as markup in element text, HtmlAttr as
// attribute text inside a tag, Url in URL attributes, Js as a script
// expression, Css in style sheets and style attributes.
enum class Kind : uint8_t { Null, Bool, Int, Double, String, Time, List, Map, Html, HtmlAttr, Url, Js, Css };

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : kind_(Kind::Bool) { u_.b = b; }
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Value(I i) : kind_(Kind::Int) {
        u_.i = static_cast<int64_t>(i);
    }
    Value(double d) : kind_(Kind::Double) { u_.d = d; }
    Value(std::string s);
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(std::chrono::sys_seconds t) : kind_(Kind::Time) { u_.i = t.time_since_epoch().count(); }
    Value(List items);
    Value(Map entries);

    static Value list(std::initializer_list<Value> items) { return Value(List(items)); }
    static Value map(std::initializer_list<std::pair<const std::string, Value>> entries) { return Value(Map(entries)); }
    static Value trusted(Kind kind, std::string text);
    static Value html(std::string text) { return trusted(Kind::Html, std::move(text)); }
    static Value htmlAttr(std::string text) { return trusted(Kind::HtmlAttr, std::move(text)); }
    static Value url(std::string text) { return trusted(Kind::Url, std::move(text)); }
    static Value js(std::string text) { return trusted(Kind::Js, std::move(text)); }
    static Value css(std::string text) { return trusted(Kind::Css, std::move(text)); }
    // Objects become maps, arrays lists, integers Int, other numbers Double.
    static Value fromJson(const nlohmann::json& j);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isNumber() const { return kind_ == Kind::Int || kind_ == Kind::Double; }
    // A plain string or one of the trusted kinds.
    bool isText() const { return kind_ == Kind::String || kind_ >= Kind::Html; }

    bool asBool() const { return kind_ == Kind::Bool && u_.b; }
    int64_t asInt() const;       // Int, or a Double truncated; else 0
    double asDouble() const;     // Int or Double; else 0
    const std::string& str() const;  // the text of isText() values; else empty
    std::chrono::sys_seconds time() const { return std::chrono::sys_seconds(std::chrono::seconds(kind_ == Kind::Time ? u_.i : 0)); }
    const List& items() const;   // empty unless a list
    const Map& entries() const;  // empty unless a map

    // Map lookup; nullptr when absent or not a map.
    const Value* find(std::string_view key) const;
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

private:
    Kind kind_ = Kind::Null;
    union {
        bool b;
        int64_t i;
        double d;
    } u_{.i = 0};
    std::shared_ptr<const void> p_;
};

}  // namespace quillmar::tmpl

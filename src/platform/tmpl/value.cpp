#include "platform/tmpl/value.h"

#include <date/date.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quillmar::tmpl {
namespace {

const std::string emptyString;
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

void jsonString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '<': case '>': case '&': case '\'':
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
                continue;
            default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(char(c));
        }
    }
    out.push_back('"');
}

}  // namespace

Value::Value(std::string s) : kind_(Kind::String), p_(std::make_shared<const std::string>(std::move(s))) {}
Value::Value(List items) : kind_(Kind::List), p_(std::make_shared<const List>(std::move(items))) {}
Value::Value(Map entries) : kind_(Kind::Map), p_(std::make_shared<const Map>(std::move(entries))) {}

Value Value::trusted(Kind kind, std::string text) {
    Value v(std::move(text));
    if (kind >= Kind::Html) v.kind_ = kind;
    return v;
}

Value Value::fromJson(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::object: {
            Map m;
            for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), fromJson(it.value()));
            return Value(std::move(m));
        }
        case nlohmann::json::value_t::array: {
            List l;
            l.reserve(j.size());
            for (const auto& e : j) l.push_back(fromJson(e));
            return Value(std::move(l));
        }
        case nlohmann::json::value_t::string: return Value(j.get<std::string>());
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
    if (kind_ == Kind::Int) return u_.i;
    if (kind_ == Kind::Double) return static_cast<int64_t>(u_.d);
    return 0;
}

double Value::asDouble() const {
    if (kind_ == Kind::Int) return static_cast<double>(u_.i);
    if (kind_ == Kind::Double) return u_.d;
    return 0;
}

const std::string& Value::str() const {
    return isText() ? *static_cast<const std::string*>(p_.get()) : emptyString;
}

const List& Value::items() const {
    return kind_ == Kind::List ? *static_cast<const List*>(p_.get()) : emptyList;
}

const Map& Value::entries() const {
    return kind_ == Kind::Map ? *static_cast<const Map*>(p_.get()) : emptyMap;
}

const Value* Value::find(std::string_view key) const {
    if (kind_ != Kind::Map) return nullptr;
    const auto& m = entries();
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

bool Value::truthy() const {
    switch (kind_) {
        case Kind::Null: return false;
        case Kind::Bool: return u_.b;
        case Kind::Int: return u_.i != 0;
        case Kind::Double: return u_.d != 0;
        case Kind::Time: return true;
        case Kind::List: return !items().empty();
        case Kind::Map: return !entries().empty();
        default: return !str().empty();
    }
}

void Value::print(std::string& out) const {
    switch (kind_) {
        case Kind::Null: return;
        case Kind::Bool: out += u_.b ? "true" : "false"; return;
        case Kind::Int: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, u_.i);
            out.append(buf, size_t(r.ptr - buf));
            return;
        }
        case Kind::Double: printDouble(out, u_.d); return;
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
        case Kind::Bool: out += u_.b ? "true" : "false"; return true;
        case Kind::Int: print(out); return true;
        case Kind::Double:
            if (!std::isfinite(u_.d)) return false;
            printDouble(out, u_.d);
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

// Typed values of the relational access layer: what statements take as
// arguments and what rows hold in their cells.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillmar::sql {

using Time = std::chrono::sys_seconds;

// Byte strings are kept apart from text: engines store and compare them differently.
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};

struct Null {
    bool operator==(const Null&) const = default;
};

// One argument or cell. The constructors are explicit about every kind, so a
// string literal never turns into a boolean.
class Value {
public:
    using Storage = std::variant<Null, int64_t, double, bool, std::string, Blob, Time>;

    Value() = default;
    Value(Null) {}
    Value(std::nullopt_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t(i)) {}
    Value(unsigned u) : v_(int64_t(u)) {}
    Value(long i) : v_(int64_t(i)) {}
    Value(long long i) : v_(int64_t(i)) {}
    Value(unsigned long u) : v_(int64_t(u)) {}
    Value(unsigned long long u) : v_(int64_t(u)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Blob b) : v_(std::move(b)) {}
    Value(Time t) : v_(t) {}
    template <class T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    bool isNull() const { return std::holds_alternative<Null>(v_); }
    template <class T>
    bool holds() const {
        return std::holds_alternative<T>(v_);
    }
    template <class T>
    const T& get() const {
        return std::get<T>(v_);
    }
    template <class T>
    const T* getIf() const {
        return std::get_if<T>(&v_);
    }
    const Storage& storage() const { return v_; }
    Storage& storage() { return v_; }

    bool operator==(const Value&) const = default;

private:
    Storage v_;
};

// A short description for messages ("NULL", "12", "abc").
std::string describe(const Value& v);

}  // namespace quillmar::sql

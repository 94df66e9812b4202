/*
 * Converts one database cell into the C++ type of the destination, trying the cell's own type
 * first, then the conversions that keep its meaning, and failing with an error that names the
 * target. NULL is refused by each overload here except the one that copies a Value whole. The int
 * overload goes through the int64_t one, and describe supplies both error text and the string form
 * of cells that are neither text nor bytes.
 */
#include "platform/sql/scan.h"

#include "platform/timeutil.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace quillmar::sql {
namespace {

std::unexpected<Error> nullInto(const char* type) {
    return fail(fmt::format("converting NULL to {} is unsupported", type));
}

std::unexpected<Error> cannot(const Value& v, const char* type) {
    return fail(fmt::format("converting {} to {} is unsupported", describe(v), type));
}

// Texts such as "-12" or "3.5" scan into numbers, as engines hand some
// computed columns back as text.
bool parseInt(std::string_view s, int64_t& out) {
    // The whole text must be consumed: "12" passes, while "12abc", " 12" and "+12" fail. On
    // "12abc" out already holds 12, so its value counts only when this returns true.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool parseDouble(std::string_view s, double& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Its output is also data, since the string overload of scanInto stores it; changing a format here
// changes what callers read.
std::string describe(const Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>) return "NULL";
            else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(x);
            else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", x);
            else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::string>) return x;
            else if constexpr (std::is_same_v<T, Blob>) return fmt::format("[{} bytes]", x.bytes.size());
            else return timeutil::formatUtc(x);
        },
        v.storage());
}

Result<void> scanInto(const Value& v, int64_t& out) {
    if (v.isNull()) return nullInto("int64");
    if (auto p = v.getIf<int64_t>()) return out = *p, Result<void>{};
    if (auto p = v.getIf<bool>()) return out = *p ? 1 : 0, Result<void>{};
    if (auto p = v.getIf<double>()) {
        // Only whole numbers pass: 3.0 gives 3, 3.5 is refused. The bound lies just under 2^63
        // (about 9.223e18), so the cast cannot overflow; infinity fails the bound and NaN fails
        // the comparison with itself.
        if (std::trunc(*p) == *p && std::abs(*p) < 9.2e18) return out = int64_t(*p), Result<void>{};
        return cannot(v, "int64");
    }
    if (auto p = v.getIf<std::string>(); p && parseInt(*p, out)) return {};
    return cannot(v, "int64");
}

Result<void> scanInto(const Value& v, int& out) {
    int64_t wide = 0;
    if (auto r = scanInto(v, wide); !r) return r;
    // Checked before narrowing, so 3000000000 is an error and out keeps its old value.
    if (wide < INT32_MIN || wide > INT32_MAX) return fail(fmt::format("value {} out of range for int", wide));
    out = int(wide);
    return {};
}

Result<void> scanInto(const Value& v, bool& out) {
    if (v.isNull()) return nullInto("bool");
    if (auto p = v.getIf<bool>()) return out = *p, Result<void>{};
    if (auto p = v.getIf<int64_t>()) return out = *p != 0, Result<void>{};
    if (auto p = v.getIf<double>()) return out = *p != 0, Result<void>{};
    if (auto p = v.getIf<std::string>()) {
        // Text is matched exactly: "True" or "2" is an error, although the integer 2 scans as
        // true.
        if (*p == "1" || *p == "true" || *p == "TRUE") return out = true, Result<void>{};
        if (*p == "0" || *p == "false" || *p == "FALSE") return out = false, Result<void>{};
    }
    return cannot(v, "bool");
}

Result<void> scanInto(const Value& v, double& out) {
    if (v.isNull()) return nullInto("float64");
    if (auto p = v.getIf<double>()) return out = *p, Result<void>{};
    // Integers beyond 2^53 may be rounded here.
    if (auto p = v.getIf<int64_t>()) return out = double(*p), Result<void>{};
    if (auto p = v.getIf<bool>()) return out = *p ? 1 : 0, Result<void>{};
    if (auto p = v.getIf<std::string>(); p && parseDouble(*p, out)) return {};
    return cannot(v, "float64");
}

Result<void> scanInto(const Value& v, std::string& out) {
    if (v.isNull()) return nullInto("string");
    if (auto p = v.getIf<std::string>()) return out = *p, Result<void>{};
    // Bytes are copied unchanged; describe would give only their count, such as "[3 bytes]".
    if (auto p = v.getIf<Blob>()) return out = p->bytes, Result<void>{};
    out = describe(v);
    return {};
}

Result<void> scanInto(const Value& v, Time& out) {
    if (v.isNull()) return nullInto("time");
    if (auto p = v.getIf<Time>()) return out = *p, Result<void>{};
    if (auto p = v.getIf<std::string>()) {
        // Text that does not parse falls through to the error below, as numbers do.
        if (auto t = timeutil::parseRfc3339(*p)) return out = *t, Result<void>{};
    }
    return cannot(v, "time");
}

Result<void> scanInto(const Value& v, Blob& out) {
    if (v.isNull()) return nullInto("bytes");
    if (auto p = v.getIf<Blob>()) return out = *p, Result<void>{};
    if (auto p = v.getIf<std::string>()) return out.bytes = *p, Result<void>{};
    return cannot(v, "bytes");
}

Result<void> scanInto(const Value& v, Value& out) {
    // NULL is copied like any other cell, so the caller must test for it.
    out = v;
    return {};
}

}  // namespace quillmar::sql

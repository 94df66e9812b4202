// Reading cells into C++ types. NULL scans only into std::optional, as a
// missing COALESCE is a fault worth hearing about.
#pragma once

#include "platform/result.h"
#include "platform/sql/value.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quillmar::sql {

Result<void> scanInto(const Value& v, int64_t& out);
Result<void> scanInto(const Value& v, int& out);
Result<void> scanInto(const Value& v, bool& out);
Result<void> scanInto(const Value& v, double& out);
Result<void> scanInto(const Value& v, std::string& out);
Result<void> scanInto(const Value& v, Time& out);
Result<void> scanInto(const Value& v, Blob& out);
Result<void> scanInto(const Value& v, Value& out);

template <class T>
Result<void> scanInto(const Value& v, std::optional<T>& out) {
    if (v.isNull()) {
        out.reset();
        return {};
    }
    T inner{};
    if (auto r = scanInto(v, inner); !r) return r;
    out = std::move(inner);
    return {};
}

// Scans cells[0..] into the outputs in order; the row must have at least as many cells.
template <class... T>
Result<void> scanRow(const std::vector<Value>& cells, T&... out) {
    if (cells.size() < sizeof...(T))
        return fail("sql: expected " + std::to_string(sizeof...(T)) + " destination arguments in scan, row has " +
                    std::to_string(cells.size()) + " columns");
    Result<void> result;
    size_t i = 0;
    auto one = [&](auto& dest) {
        if (!result) return;
        if (auto r = scanInto(cells[i], dest); !r)
            result = failWith("sql: scan column " + std::to_string(i) + ": ", r.error());
        ++i;
    };
    (one(out), ...);
    return result;
}

template <class... T>
Result<std::tuple<T...>> scanTuple(const std::vector<Value>& cells) {
    std::tuple<T...> t;
    QM_TRY(std::apply([&](auto&... e) { return scanRow(cells, e...); }, t));
    return t;
}

}  // namespace quillmar::sql

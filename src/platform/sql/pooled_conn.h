// What the pool keeps per connection: the connection and its prepared
// statements. Shared by the pool and the read scope only.
#pragma once

#include "platform/sql/pool.h"

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

namespace quillmar::sql {
namespace detail {

// Statement texts of a program are few, but an IN list of varying length gives
// one text per length; past this many the cache starts over.
constexpr size_t kMaxCachedStatements = 256;

struct CachedStatement {
    std::unique_ptr<Statement> stmt;
    bool busy = false;  // a cursor of it is open
};

// Looked up by the caller's text as it is, without a copy of it. Texts are
// long and differ in their ends (the table, the WHERE, the length of an IN
// list), so the length and the two ends make the hash; equal hashes are told
// apart by comparing the texts.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
        constexpr std::size_t kHead = 24, kTail = 64;
        std::hash<std::string_view> h;
        if (s.size() <= kHead + kTail) return h(s);
        return h(s.substr(0, kHead)) ^ (h(s.substr(s.size() - kTail)) * 31) ^ (s.size() * 0x9e3779b97f4a7c15ull);
    }
};

struct PooledConn {
    std::unique_ptr<Connection> conn;
    std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> cache;
    std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point idleSince;  // when it was last given back
    bool inTx = false;

    // The cached statement for the text, or a fresh one in `temp` when the
    // cached one has a cursor open (a query nested in the rows of the same text).
    Result<Statement*> statement(std::string_view sql, std::unique_ptr<Statement>& temp, bool*& busyFlag) {
        busyFlag = nullptr;
        auto it = cache.find(sql);
        if (it != cache.end() && !it->second.busy) {
            busyFlag = &it->second.busy;
            return it->second.stmt.get();
        }
        QM_TRY_ASSIGN(auto prepared, conn->prepare(sql));
        if (it != cache.end()) {
            temp = std::move(prepared);
            return temp.get();
        }
        if (cache.size() >= kMaxCachedStatements) {
            for (auto i = cache.begin(); i != cache.end();) i = i->second.busy ? std::next(i) : cache.erase(i);
        }
        auto [pos, _] = cache.emplace(std::string(sql), CachedStatement{std::move(prepared), false});
        busyFlag = &pos->second.busy;
        return pos->second.stmt.get();
    }
};

}  // namespace detail

}  // namespace quillmar::sql

// The connection pool and its query surface. Statements are prepared once per
// connection and kept; a pool and a transaction offer the same operations.
#pragma once

#include "platform/sql/driver.h"
#include "platform/sql/scan.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace quillmar::sql {

struct PoolSettings {
    int maxOpen = 0;  // 0: no limit
    int maxIdle = 2;
    std::chrono::seconds maxLifetime{0};  // 0: connections live for ever
    // How long a caller waits for a free connection when all maxOpen are in
    // use before it fails with ErrorKind::Timeout.
    std::chrono::milliseconds acquireTimeout{std::chrono::seconds{30}};
};

using Connector = std::function<Result<std::unique_ptr<Connection>>()>;

class Pool;

// The SQL a database speaks: stores pick their statements by it.
enum class Dialect { SQLite, MariaDB };

// What a database's schema is known to offer beyond the tables every store
// reads; learnt once the schema is applied.
struct Features {
    bool labelStates = false;  // label_state_keys is kept by its triggers and may be read
};

namespace detail {
struct PooledConn;
struct RowsHolder;
// A pool connection that rows hold until they end, given back when the
// lease goes; empty in a transaction, whose connection stays with it.
class Lease {
public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> pool, PooledConn* conn) : pool_(std::move(pool)), conn_(conn) {}
    Lease(Lease&& other) noexcept : pool_(std::move(other.pool_)), conn_(std::exchange(other.conn_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();

private:
    std::shared_ptr<Pool> pool_;
    PooledConn* conn_ = nullptr;
};
}  // namespace detail

// A streaming result. It holds its connection until destroyed, so keep it short-lived.
class Rows {
public:
    Rows() = default;
    Rows(Rows&&) noexcept = default;
    // The cursor goes before the connection it reads, as in the destructor.
    Rows& operator=(Rows&& other) noexcept {
        cursor_.reset();
        hold_ = std::move(other.hold_);
        cursor_ = std::move(other.cursor_);
        return *this;
    }
    ~Rows();

    Result<bool> next();
    const std::vector<Value>& row() const { return cursor_->row(); }
    const Value& operator[](size_t i) const { return cursor_->row()[i]; }
    const std::vector<std::string>& columns() const { return cursor_->columns(); }
    template <class... T>
    Result<void> scan(T&... out) const {
        return scanRow(cursor_->row(), out...);
    }

private:
    friend class Queryable;
    std::shared_ptr<void> hold_;  // released after the cursor: declared first
    std::unique_ptr<Cursor> cursor_;
};

// The operations that a pool and a transaction share.
class Queryable {
public:
    virtual ~Queryable() = default;

    Result<ExecResult> exec(std::string_view sql, std::initializer_list<Value> args = {}) {
        return execArgs(sql, Args(args.begin(), args.size()));
    }
    Result<ExecResult> exec(std::string_view sql, const std::vector<Value>& args) { return execArgs(sql, args); }
    Result<Rows> query(std::string_view sql, std::initializer_list<Value> args = {}) {
        return queryArgs(sql, Args(args.begin(), args.size()));
    }
    Result<Rows> query(std::string_view sql, const std::vector<Value>& args) { return queryArgs(sql, args); }

    // Every row, scanned into tuples.
    template <class... T, class A = std::initializer_list<Value>>
    Result<std::vector<std::tuple<T...>>> select(std::string_view sql, const A& args = {}) {
        QM_TRY_ASSIGN(auto rows, queryArgs(sql, Args(std::data(args), std::size(args))));
        std::vector<std::tuple<T...>> out;
        for (;;) {
            QM_TRY_ASSIGN(auto more, rows.next());
            if (!more) break;
            QM_TRY_ASSIGN(auto t, scanTuple<T...>(rows.row()));
            out.push_back(std::move(t));
        }
        return out;
    }

    // The first row, or none.
    template <class... T, class A = std::initializer_list<Value>>
    Result<std::optional<std::tuple<T...>>> selectOne(std::string_view sql, const A& args = {}) {
        QM_TRY_ASSIGN(auto rows, queryArgs(sql, Args(std::data(args), std::size(args))));
        QM_TRY_ASSIGN(auto more, rows.next());
        if (!more) return std::optional<std::tuple<T...>>{};
        QM_TRY_ASSIGN(auto t, scanTuple<T...>(rows.row()));
        return std::optional<std::tuple<T...>>(std::move(t));
    }

    // The first column of the first row, or none when there is no row.
    template <class T, class A = std::initializer_list<Value>>
    Result<std::optional<T>> scalar(std::string_view sql, const A& args = {}) {
        QM_TRY_ASSIGN(auto one, selectOne<T>(sql, args));
        if (!one) return std::optional<T>{};
        return std::optional<T>(std::move(std::get<0>(*one)));
    }

    // Every row mapped by `scan`, a callable (const Rows&) -> Result<T>.
    template <class T, class A = std::initializer_list<Value>, class F>
    Result<std::vector<T>> collect(std::string_view sql, const A& args, F&& scan) {
        QM_TRY_ASSIGN(auto rows, queryArgs(sql, Args(std::data(args), std::size(args))));
        std::vector<T> out;
        for (;;) {
            QM_TRY_ASSIGN(auto more, rows.next());
            if (!more) break;
            QM_TRY_ASSIGN(T one, scan(rows));
            out.push_back(std::move(one));
        }
        return out;
    }

    // The first row mapped by `scan`, or none when there is no row.
    template <class T, class A = std::initializer_list<Value>, class F>
    Result<std::optional<T>> first(std::string_view sql, const A& args, F&& scan) {
        QM_TRY_ASSIGN(auto rows, queryArgs(sql, Args(std::data(args), std::size(args))));
        QM_TRY_ASSIGN(auto more, rows.next());
        if (!more) return std::optional<T>{};
        QM_TRY_ASSIGN(T one, scan(rows));
        return std::optional<T>(std::move(one));
    }

    virtual Result<ExecResult> execArgs(std::string_view sql, Args args) = 0;
    virtual Result<Rows> queryArgs(std::string_view sql, Args args) = 0;

    virtual Dialect dialect() const = 0;
    virtual Features features() const = 0;
    bool isSQLite() const { return dialect() == Dialect::SQLite; }

protected:
    static Result<ExecResult> execOn(detail::PooledConn& conn, std::string_view sql, Args args);
    // The rows give `lease` back to its pool when they end.
    static Result<Rows> queryOn(detail::PooledConn& conn, std::string_view sql, Args args, detail::Lease lease);
    // The rows hold `owner` until they end and call `ended(owner)` first.
    static Result<Rows> queryOn(detail::PooledConn& conn, std::string_view sql, Args args, std::shared_ptr<void> owner,
                                void (*ended)(void*));

private:
    static Result<Rows> openRows(detail::PooledConn& conn, std::string_view sql, Args args,
                                 std::shared_ptr<detail::RowsHolder> hold);
};

class Tx;
class ReadScope;

class Pool : public Queryable, public std::enable_shared_from_this<Pool> {
public:
    static std::shared_ptr<Pool> create(Connector connector, PoolSettings settings, Dialect dialect);
    ~Pool() override;

    Result<ExecResult> execArgs(std::string_view sql, Args args) override;
    Result<Rows> queryArgs(std::string_view sql, Args args) override;

    Dialect dialect() const override { return dialect_; }
    Features features() const override { return Features{labelStates_.load(std::memory_order_acquire)}; }
    // Set by whoever applied the schema, once it knows what the schema offers.
    void setFeatures(Features f) { labelStates_.store(f.labelStates, std::memory_order_release); }

    Result<Tx> begin();
    Result<void> ping();
    // Closes idle connections now and busy ones as they come back; later calls fail.
    void close();

    // Closes the connections given back before `cutoff` and idle since,
    // except the `keep` given back last of all idle ones: what a quiet
    // server holds (an engine's page cache, prepared statements) goes with
    // them. Returns how many it closed.
    int closeIdle(std::chrono::steady_clock::time_point cutoff, int keep);

    struct Stats {
        int open = 0;
        int idle = 0;
    };
    Stats stats() const;

private:
    Pool(Connector connector, PoolSettings settings, Dialect dialect);
    friend class Tx;
    friend class ReadScope;
    friend class detail::Lease;
    using ConnPtr = std::unique_ptr<detail::PooledConn>;

    Result<ConnPtr> acquire();
    void release(ConnPtr conn);
    // Closes a connection that must not be used again.
    void discard(ConnPtr conn);
    bool expired(const detail::PooledConn& conn) const;
    // An idle connection fit for use, the calling thread's stripe first;
    // `dropped` counts the unfit ones it closed on the way.
    ConnPtr takeIdle(int& dropped);
    void forget(int dropped);  // with mu_ held

    Connector connector_;
    PoolSettings settings_;
    Dialect dialect_;
    std::atomic<bool> labelStates_{false};
    // Idle connections in stripes: a thread gives a connection back to its
    // own and takes from it first, so that the threads' queries do not all
    // meet on one lock. Taken last in, first out.
    struct IdleStripe;
    static constexpr std::size_t kStripes = 16;
    std::unique_ptr<IdleStripe[]> stripes_;
    std::atomic<int> idleCount_{0};
    // Guards open_ and the waits; taken only when no idle connection is at hand.
    mutable std::mutex mu_;
    std::condition_variable freed_;
    int open_ = 0;
    std::atomic<int> waiting_{0};      // callers waiting in acquire for a connection (changed under mu_)
    std::atomic<bool> closed_{false};  // set under mu_
};

class Tx : public Queryable {
public:
    Tx(Tx&& other) noexcept;
    Tx& operator=(Tx&&) = delete;
    ~Tx() override;  // rolls back when neither commit nor rollback ran

    Result<ExecResult> execArgs(std::string_view sql, Args args) override;
    Result<Rows> queryArgs(std::string_view sql, Args args) override;

    Dialect dialect() const override { return pool_->dialect(); }
    Features features() const override { return pool_->features(); }

    Result<void> commit();
    Result<void> rollback();

private:
    friend class Pool;
    Tx(std::shared_ptr<Pool> pool, Pool::ConnPtr conn);
    std::shared_ptr<Pool> pool_;
    Pool::ConnPtr conn_;
};

// The reads of one request on one connection and, where the engine gains by
// it, in one read transaction: taken at the first read and kept until end(),
// so that a run of reads pays for one transaction instead of one each. A
// write or a transaction through the scope ends the read first and the reads
// after it begin a new one, so they see what was written. Not for a write
// made elsewhere (straight on the pool): reads through the scope may not see
// it until the scope ends. One thread at a time; rows it gave keep its
// connection until they end, and never outlive what they read.
class ReadScope : public Queryable, public std::enable_shared_from_this<ReadScope> {
public:
    static std::shared_ptr<ReadScope> open(std::shared_ptr<Pool> pool);
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    ~ReadScope() override;

    Result<ExecResult> execArgs(std::string_view sql, Args args) override;
    Result<Rows> queryArgs(std::string_view sql, Args args) override;
    Dialect dialect() const override { return pool_->dialect(); }
    Features features() const override { return pool_->features(); }

    // A transaction of its own, on the pool, after the read has ended.
    Result<Tx> begin();
    // Ends the read and gives the connection back (once no rows are open).
    void end();
    Pool& pool() const { return *pool_; }

private:
    explicit ReadScope(std::shared_ptr<Pool> pool);
    Result<void> endRead();
    void giveBack();
    static void rowsEnded(void* self);

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<detail::PooledConn> conn_;
    bool reading_ = false;  // beginRead ran on conn_ since the last write
    bool inTx_ = false;     // ... and opened a transaction there
    int openRows_ = 0;      // rows of conn_ not ended yet
    // A write went to the pool while rows held the read open: reads go to
    // the pool too until those rows end, then the read ends.
    bool stale_ = false;
};

// A transaction begun on a pool or through a read scope; the error for anything else.
Result<Tx> beginOn(Queryable& q);

// Runs fn inside one transaction: commits when fn succeeds, rolls back otherwise.
template <class F>
auto withTx(Pool& pool, F&& fn) -> decltype(fn(std::declval<Tx&>())) {
    QM_TRY_ASSIGN(auto tx, pool.begin());
    auto result = fn(tx);
    if (!result) return result;  // the destructor rolls back
    QM_TRY(tx.commit());
    return result;
}

// The same on whatever a store was handed: a transaction already open is
// joined (its owner commits or rolls back), a pool or a read scope begins
// one of its own.
template <class F>
auto withTx(Queryable& q, F&& fn) -> decltype(fn(std::declval<Tx&>())) {
    if (auto* tx = dynamic_cast<Tx*>(&q)) return fn(*tx);
    QM_TRY_ASSIGN(auto tx, beginOn(q));
    auto result = fn(tx);
    if (!result) return result;
    QM_TRY(tx.commit());
    return result;
}

// As withTx, and when the engine undid the transaction for meeting another
// one (a deadlock, a lock wait given up, a replicated write that lost at
// commit) it runs again from the start, a bounded number of times. `fn` must
// leave nothing behind but its writes, since it may run more than once. A
// transaction already open is joined and not retried: its owner decides.
inline constexpr int kTxConflictAttempts = 4;

template <class F>
auto withRetriedTx(Queryable& q, F&& fn) -> decltype(fn(std::declval<Tx&>())) {
    if (dynamic_cast<Tx*>(&q)) return withTx(q, fn);
    for (int attempt = 1;; ++attempt) {
        auto result = withTx(q, fn);
        if (result || !result.error().is(ErrorKind::Conflict) || attempt == kTxConflictAttempts) return result;
        // The winner needs a moment to commit; at once, the same rows collide again.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
    }
}

}  // namespace quillmar::sql

/*
 * Shares a limited number of database connections between threads and runs statements on them.
 * acquire() takes an idle connection from a set of separately locked stripes or opens a new one,
 * and release() puts it back or closes it. mu_ guards open_, which counts idle, lent and opening
 * connections alike, while idleCount_ and waiting_ let the common paths do without that lock. mu_
 * may be held when a stripe's lock is taken, but not the other way round, or two threads could
 * deadlock. Rows and Tx keep their connection until they end.
 */
#include "platform/sql/pool.h"

#include "platform/sql/pooled_conn.h"
#include "platform/sql/watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace quillmar::sql {

using detail::PooledConn;

namespace {

// Checked without the lock on every statement: nothing is watched almost always.
std::atomic<bool> watching{false};
// Held while the watcher runs, so a watcher must not run a statement through the pool or call
// watchStatements() itself: it would wait for its own thread.
std::mutex watcherMu;
StatementWatcher watcher;

void showWatcher(std::string_view sql) {
    if (!watching.load(std::memory_order_acquire)) return;
    std::lock_guard lock(watcherMu);
    // Asked again under the lock, because the watcher may have been removed after the flag was
    // read.
    if (watcher) watcher(sql);
}

}  // namespace

// An empty watcher turns watching off. The flag is set last, after the function is in place.
void watchStatements(StatementWatcher w) {
    std::lock_guard lock(watcherMu);
    watcher = std::move(w);
    watching.store(bool(watcher), std::memory_order_release);
}

// An empty lease, such as the one Tx passes for its queries, gives nothing back.
detail::Lease::~Lease() {
    if (conn_) pool_->release(Pool::ConnPtr(conn_));
}

Rows::~Rows() {
    // The cursor goes first: it still uses the statement that the holder may finalise.
    cursor_.reset();
    hold_.reset();
}

Result<bool> Rows::next() {
    if (!cursor_) return false;
    return cursor_->next();
}

Result<ExecResult> Queryable::execOn(PooledConn& conn, std::string_view sql, Args args) {
    showWatcher(sql);
    // Keeps a temporary statement alive until exec() has returned. The busy mark is left alone
    // here, since no cursor stays open afterwards.
    std::unique_ptr<Statement> temp;
    bool* busy = nullptr;
    QM_TRY_ASSIGN(auto stmt, conn.statement(sql, temp, busy));
    return (stmt)->exec(args);
}

namespace detail {

// The statement (temporary or cached) must outlive the cursor; the busy mark
// is cleared and a temporary statement finalised before the connection goes
// back to the pool, where another thread may take it, or to its read scope.
struct RowsHolder {
    RowsHolder() = default;
    explicit RowsHolder(Lease l) : lease(std::move(l)) {}
    RowsHolder(const RowsHolder&) = delete;
    RowsHolder& operator=(const RowsHolder&) = delete;

    std::unique_ptr<Statement> temp;
    bool* busy = nullptr;
    Lease lease;
    std::shared_ptr<void> owner;
    void (*ended)(void*) = nullptr;
    ~RowsHolder() {
        if (busy) *busy = false;
        // Done by hand because members are destroyed in reverse order: the lease would go before
        // temp and give the connection back with the statement still open.
        temp.reset();
        if (ended) ended(owner.get());
    }  // then the owner and the lease go
};

}  // namespace detail

Result<Rows> Queryable::openRows(PooledConn& conn, std::string_view sql, Args args,
                                 std::shared_ptr<detail::RowsHolder> hold) {
    showWatcher(sql);
    QM_TRY_ASSIGN(auto stmt, conn.statement(sql, hold->temp, hold->busy));
    QM_TRY_ASSIGN(auto cursor, stmt->query(args));
    // Marked only once a cursor is open; when the query fails, the statement stays free for the
    // next use.
    if (hold->busy) *hold->busy = true;
    Rows rows;
    rows.cursor_ = std::move(cursor);
    rows.hold_ = std::move(hold);
    return rows;
}

Result<Rows> Queryable::queryOn(PooledConn& conn, std::string_view sql, Args args, detail::Lease lease) {
    auto hold = std::make_shared<detail::RowsHolder>(std::move(lease));
    return openRows(conn, sql, args, std::move(hold));
}

// For rows on a connection that someone else holds: owner is kept alive as long as the rows, and
// ended is called with it once their statement is finished.
Result<Rows> Queryable::queryOn(PooledConn& conn, std::string_view sql, Args args, std::shared_ptr<void> owner,
                                void (*ended)(void*)) {
    auto hold = std::make_shared<detail::RowsHolder>();
    hold->owner = std::move(owner);
    hold->ended = ended;
    return openRows(conn, sql, args, std::move(hold));
}

// A pool has to live in a shared_ptr, since queryArgs() and begin() call shared_from_this().
std::shared_ptr<Pool> Pool::create(Connector connector, PoolSettings settings, Dialect dialect) {
    return std::shared_ptr<Pool>(new Pool(std::move(connector), settings, dialect));
}

// Aligned to 64 bytes so that threads locking different stripes do not contend for one cache line.
struct alignas(64) Pool::IdleStripe {
    std::mutex mu;
    std::vector<ConnPtr> conns;
};

Pool::Pool(Connector connector, PoolSettings settings, Dialect dialect)
    : connector_(std::move(connector)), settings_(settings), dialect_(dialect),
      stripes_(std::make_unique<IdleStripe[]>(kStripes)) {}

// Each Tx and each lease made by queryArgs() shares ownership of the pool, so none of them is
// still out at this point.
Pool::~Pool() { close(); }

bool Pool::expired(const PooledConn& conn) const {
    // A lifetime of zero or less means no limit. Age counts from creation, so steady use does not
    // keep a connection alive.
    return settings_.maxLifetime.count() > 0 &&
           std::chrono::steady_clock::now() - conn.created >= settings_.maxLifetime;
}

namespace {

std::atomic<std::size_t> nextStripe{0};

// The stripe a thread gives back to and takes from first.
std::size_t threadStripe() {
    // The number keeps growing and callers reduce it modulo kStripes: with 4 stripes, thread
    // number 6 starts at stripe 2 and goes on to 3, 0 and 1. Relaxed order is enough, as the
    // numbers only have to differ.
    thread_local const std::size_t stripe = nextStripe.fetch_add(1, std::memory_order_relaxed);
    return stripe;
}

}  // namespace

// Takes the connection given back last in a stripe and throws away broken or expired ones on the
// way. These still count in open_, so the caller must pass dropped to forget(). Null is possible
// even with a count above zero, because release() counts a connection before it stores it.
Pool::ConnPtr Pool::takeIdle(int& dropped) {
    if (idleCount_.load() == 0) return nullptr;
    const std::size_t first = threadStripe();
    for (std::size_t i = 0; i < kStripes; ++i) {
        IdleStripe& stripe = stripes_[(first + i) % kStripes];
        for (;;) {
            ConnPtr c;
            {
                std::lock_guard lock(stripe.mu);
                if (stripe.conns.empty()) break;
                c = std::move(stripe.conns.back());
                stripe.conns.pop_back();
                idleCount_.fetch_sub(1);
            }
            if (!c->conn->broken() && !expired(*c)) return c;
            ++dropped;  // closed here, outside the stripe's lock
        }
    }
    return nullptr;
}

// The caller must hold mu_. All waiters are woken, since several places may have come free at
// once.
void Pool::forget(int dropped) {
    if (dropped == 0) return;
    open_ -= dropped;
    freed_.notify_all();
}

Result<Pool::ConnPtr> Pool::acquire() {
    int dropped = 0;
    if (!closed_.load()) {
        if (auto c = takeIdle(dropped)) {
            if (dropped > 0) {
                std::lock_guard lock(mu_);
                forget(dropped);
            }
            return c;
        }
    }
    std::unique_lock lock(mu_);
    // Connections dropped by the quick look above leave the count before it is compared with the
    // limit; otherwise this call could wait for places that are already free.
    forget(dropped);
    dropped = 0;
    // Fixed once, so being woken in vain does not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + settings_.acquireTimeout;
    for (;;) {
        if (closed_) return fail("sql: database is closed");
        // Counted before the stripes are looked at again: a connection given
        // back after that look sees the count and wakes this wait.
        ++waiting_;
        auto c = takeIdle(dropped);
        forget(dropped);
        dropped = 0;
        if (c) {
            --waiting_;
            return c;
        }
        if (settings_.maxOpen <= 0 || open_ < settings_.maxOpen) {
            --waiting_;
            break;
        }
        auto woke = freed_.wait_until(lock, deadline);
        --waiting_;
        // A timeout fails only if there is still nothing to take; otherwise the loop goes round
        // once more.
        if (woke == std::cv_status::timeout && open_ >= settings_.maxOpen && idleCount_.load() == 0 && !closed_)
            return fail(fmt::format("sql: no database connection free within {} ms ({} in use)",
                                    settings_.acquireTimeout.count(), open_),
                        ErrorKind::Timeout);
    }
    // The place is claimed before the lock is dropped for the slow connect. With a limit of 10 and
    // 9 open, a second caller now sees 10 and waits.
    ++open_;
    lock.unlock();
    auto conn = connector_();
    if (!conn) {
        lock.lock();
        // The claimed place is returned, and one waiter may try in turn.
        --open_;
        freed_.notify_one();
        return std::unexpected(conn.error());
    }
    auto pc = std::make_unique<PooledConn>();
    pc->conn = std::move(*conn);
    return pc;
}

void Pool::release(ConnPtr conn) {
    bool keep = !closed_.load() && !conn->conn->broken() && !expired(*conn);
    // Claims an idle place before storing, so threads giving back together cannot pass maxIdle.
    // With maxIdle 2, an old count of 1 is kept, while an old count of 2 is undone and the
    // connection closed.
    if (keep && idleCount_.fetch_add(1) >= settings_.maxIdle) {
        idleCount_.fetch_sub(1);
        keep = false;
    }
    if (keep) {
        conn->idleSince = std::chrono::steady_clock::now();
        IdleStripe& stripe = stripes_[threadStripe() % kStripes];
        {
            std::lock_guard lock(stripe.mu);
            stripe.conns.push_back(std::move(conn));
        }
        // A close that ran meanwhile may have emptied the stripes before
        // this one came in: then it goes now.
        if (closed_.load()) {
            // Declared ahead of the lock on mu_, so that lock is released first and the
            // connections are closed outside it.
            std::vector<ConnPtr> late;
            {
                std::lock_guard lock(stripe.mu);
                late.swap(stripe.conns);
                idleCount_.fetch_sub(int(late.size()));
            }
            std::lock_guard lock(mu_);
            open_ -= int(late.size());
            freed_.notify_all();
            return;
        }
        // Nearly always nobody waits: the signal would only touch the shared line.
        if (waiting_.load() > 0) {
            // A waiter holds mu_ from counting itself until it sleeps. Taking mu_ here keeps the
            // signal from falling in between, where it would be lost.
            std::lock_guard lock(mu_);
            freed_.notify_one();
        }
        return;
    }
    {
        std::lock_guard lock(mu_);
        --open_;
        freed_.notify_one();
    }
    conn.reset();  // closed outside the lock
}

// Closes the connection whatever its state, where release() might keep it.
void Pool::discard(ConnPtr conn) {
    {
        std::lock_guard lock(mu_);
        --open_;
        freed_.notify_one();
    }
    conn.reset();
}

Result<ExecResult> Pool::execArgs(std::string_view sql, Args args) {
    QM_TRY_ASSIGN(auto conn, acquire());
    auto result = execOn(*conn, sql, args);
    // Given back after a failure too; release() closes it if the error broke it.
    release(std::move(conn));
    return result;
}

Result<Rows> Pool::queryArgs(std::string_view sql, Args args) {
    QM_TRY_ASSIGN(auto conn, acquire());
    // Taken first, because conn.release() below empties the pointer while the object stays where
    // it is.
    PooledConn& ref = *conn;
    // Whether the query fails or its rows end, the lease gives the connection back.
    return queryOn(ref, sql, args, detail::Lease(shared_from_this(), conn.release()));
}

Result<Tx> Pool::begin() {
    QM_TRY_ASSIGN(auto conn, acquire());
    if (auto r = (conn)->conn->begin(); !r) {
        release(std::move(conn));
        return std::unexpected(r.error());
    }
    (conn)->inTx = true;
    return Tx(shared_from_this(), std::move(conn));
}

Result<void> Pool::ping() {
    QM_TRY_ASSIGN(auto conn, acquire());
    auto r = (conn)->conn->ping();
    release(std::move(conn));
    return r;
}

void Pool::close() {
    {
        std::lock_guard lock(mu_);
        // Set before the stripes are emptied, so a connection stored after the sweep is caught by
        // release() itself. Connections in use are not touched; they are closed when they come
        // back.
        closed_ = true;
    }
    std::vector<ConnPtr> drop;
    for (std::size_t i = 0; i < kStripes; ++i) {
        std::lock_guard lock(stripes_[i].mu);
        for (auto& c : stripes_[i].conns) drop.push_back(std::move(c));
        idleCount_.fetch_sub(int(stripes_[i].conns.size()));
        stripes_[i].conns.clear();
    }
    {
        std::lock_guard lock(mu_);
        open_ -= int(drop.size());
    }
    freed_.notify_all();
}

// Closes idle connections given back before cutoff, sparing the newest ones, and returns how many
// went.
int Pool::closeIdle(std::chrono::steady_clock::time_point cutoff, int keep) {
    using TimePoint = std::chrono::steady_clock::time_point;
    // The `keep` given back last stay: nothing as old as the oldest of them goes.
    TimePoint before = cutoff;
    if (keep > 0) {
        std::vector<TimePoint> times;
        for (std::size_t i = 0; i < kStripes; ++i) {
            std::lock_guard lock(stripes_[i].mu);
            for (const auto& c : stripes_[i].conns) times.push_back(c->idleSince);
        }
        if (times.size() <= std::size_t(keep)) return 0;
        // Sorted newest first up to that position. With keep 2 and times 10, 20, 30, 40 it finds
        // 30; a cutoff of 35 is then lowered to 30, so 10 and 20 go, while a cutoff of 15 stands
        // and only 10 goes.
        std::nth_element(times.begin(), times.begin() + (keep - 1), times.end(), std::greater<>());
        before = std::min(before, times[std::size_t(keep - 1)]);
    }
    std::vector<ConnPtr> drop;
    for (std::size_t i = 0; i < kStripes; ++i) {
        std::lock_guard lock(stripes_[i].mu);
        auto& conns = stripes_[i].conns;
        for (auto it = conns.begin(); it != conns.end();) {
            if ((*it)->idleSince < before) {
                drop.push_back(std::move(*it));
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (drop.empty()) return 0;
    const int closed = int(drop.size());
    idleCount_.fetch_sub(closed);
    {
        std::lock_guard lock(mu_);
        open_ -= closed;
        freed_.notify_all();
    }
    drop.clear();  // closed outside the locks
    return closed;
}

Pool::Stats Pool::stats() const {
    std::lock_guard lock(mu_);
    return Stats{open_, idleCount_.load()};
}

Tx::Tx(std::shared_ptr<Pool> pool, Pool::ConnPtr conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}

// The moved-from Tx is left without a connection, so its destructor does not roll back.
Tx::Tx(Tx&& other) noexcept : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {}

Tx::~Tx() {
    if (conn_) (void)rollback();
}

Result<ExecResult> Tx::execArgs(std::string_view sql, Args args) {
    if (!conn_) return fail("sql: transaction has already been committed or rolled back");
    return execOn(*conn_, sql, args);
}

Result<Rows> Tx::queryArgs(std::string_view sql, Args args) {
    if (!conn_) return fail("sql: transaction has already been committed or rolled back");
    // The lease is empty because the Tx keeps the connection. The rows must be gone before commit
    // or rollback, after which another thread may take it.
    return queryOn(*conn_, sql, args, {});
}

Result<void> Tx::commit() {
    if (!conn_) return fail("sql: transaction has already been committed or rolled back");
    auto r = conn_->conn->commit();
    if (!r) (void)conn_->conn->rollback();  // never hand back a connection inside a transaction
    conn_->inTx = false;
    // Moving conn_ out leaves it null, which is how later calls know that the transaction is over.
    pool_->release(std::move(conn_));
    return r;
}

Result<void> Tx::rollback() {
    if (!conn_) return fail("sql: transaction has already been committed or rolled back");
    auto r = conn_->conn->rollback();
    conn_->inTx = false;
    pool_->release(std::move(conn_));
    return r;
}

}  // namespace quillmar::sql

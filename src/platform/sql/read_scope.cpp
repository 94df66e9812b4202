#include "platform/log.h"
#include "platform/sql/pool.h"
#include "platform/sql/pooled_conn.h"

namespace quillmar::sql {

ReadScope::ReadScope(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

std::shared_ptr<ReadScope> ReadScope::open(std::shared_ptr<Pool> pool) {
    // One allocation for the scope and its count: a request opens one.
    struct Made : ReadScope {
        explicit Made(std::shared_ptr<Pool> p) : ReadScope(std::move(p)) {}
    };
    return std::make_shared<Made>(std::move(pool));
}

// Rows hold the scope, so it goes only once none is open.
ReadScope::~ReadScope() { giveBack(); }

void ReadScope::end() {
    if (openRows_ > 0) {
        stale_ = true;  // the last rows to end give it back
        return;
    }
    giveBack();
}

Result<void> ReadScope::endRead() {
    if (!reading_) return {};
    reading_ = false;
    if (!inTx_) return {};
    inTx_ = false;
    conn_->inTx = false;
    auto r = conn_->conn->commit();
    // A connection still inside a transaction is neither kept nor handed back.
    if (!r && !conn_->conn->rollback()) pool_->discard(std::move(conn_));
    return r;
}

void ReadScope::giveBack() {
    stale_ = false;
    if (!conn_) return;
    if (auto r = endRead(); !r) log::line("[db] end of a read: {}", r.error().message);
    if (conn_) pool_->release(std::move(conn_));
}

void ReadScope::rowsEnded(void* self) {
    auto* scope = static_cast<ReadScope*>(self);
    if (--scope->openRows_ == 0 && scope->stale_) scope->giveBack();
}

Result<Rows> ReadScope::queryArgs(std::string_view sql, Args args) {
    // Rows still hold the read that began before a write: this read must
    // see the write, so it runs outside the scope.
    if (stale_) return pool_->queryArgs(sql, args);
    if (!conn_) {
        QM_TRY_ASSIGN(conn_, pool_->acquire());
    }
    if (!reading_) {
        QM_TRY_ASSIGN(bool opened, conn_->conn->beginRead());
        reading_ = true;
        inTx_ = opened;
        conn_->inTx = opened;
    }
    ++openRows_;  // the rows' end (or the query's failure) counts it down
    return queryOn(*conn_, sql, args, shared_from_this(), &ReadScope::rowsEnded);
}

Result<ExecResult> ReadScope::execArgs(std::string_view sql, Args args) {
    // A write inside the read would fail at once once another connection
    // had written since the read began; it runs after the read instead.
    if (openRows_ > 0) {
        stale_ = true;
        return pool_->execArgs(sql, args);
    }
    if (!conn_) return pool_->execArgs(sql, args);
    QM_TRY(endRead());
    return execOn(*conn_, sql, args);
}

Result<Tx> ReadScope::begin() {
    if (openRows_ > 0) stale_ = true;
    else giveBack();
    return pool_->begin();
}

Result<Tx> beginOn(Queryable& q) {
    if (auto* pool = dynamic_cast<Pool*>(&q)) return pool->begin();
    if (auto* scope = dynamic_cast<ReadScope*>(&q)) return scope->begin();
    return fail("sql: no transaction on this connection");
}

}  // namespace quillmar::sql

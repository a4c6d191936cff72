// libpq under the aggregator: owners of connections and results, statement parameters, and a
// small bounded pool of connections to one database.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_handle.h"

namespace vornet::server {

struct PgConnTraits {
    using Handle = PGconn*;
    static void close(PGconn* c) { PQfinish(c); }
};
struct PgResultTraits {
    using Handle = PGresult*;
    static void close(PGresult* r) { PQclear(r); }
};
using PgConn = UniqueHandle<PgConnTraits>;
using PgResult = UniqueHandle<PgResultTraits>;

// The parameters of one statement ($1, $2, ... in the order added): text, or bytes sent in
// binary format for bytea.
class PgParams {
public:
    PgParams& add(std::string_view text);
    PgParams& add(std::int64_t value);
    PgParams& add(const std::optional<std::int64_t>& value);
    PgParams& bytes(std::string_view value);  // viewed, not copied: must outlive the call
    // The number of the next parameter, for building "($1,$2,...)" lists.
    int next() const { return static_cast<int>(values_.size()) + 1; }

private:
    friend class PgSession;
    struct Value {
        std::string text;
        std::string_view bytes;
        bool binary = false;
        bool null = false;
    };
    std::vector<Value> values_;
};

// One connection borrowed from the pool. Failures are values: false with `error` set. A
// connection that broke is not given back to the pool; one left inside a transaction is rolled
// back first.
class PgSession {
public:
    explicit PgSession(PGconn* conn) : conn_(conn) {}

    // Runs `sql`; `out` holds the rows. `binary` asks for every column in binary format.
    bool run(const std::string& sql, const PgParams& params, PgResult& out, std::string& error, bool binary = false);
    bool run(const std::string& sql, const PgParams& params, std::string& error);
    bool run(const std::string& sql, std::string& error);  // no parameters; several statements allowed
    // Runs `sql` and reports how many rows it changed.
    bool changed(const std::string& sql, const PgParams& params, std::int64_t& rows, std::string& error);
    // Rolls back whatever transaction is open (nothing when none is).
    void rollback();
    bool broken() const { return PQstatus(conn_) != CONNECTION_OK; }
    bool idle() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }

private:
    PGconn* conn_;
};

// Cell accessors for text-format results.
std::string pgText(const PgResult& r, int row, int column);
std::int64_t pgInteger(const PgResult& r, int row, int column);
std::optional<std::int64_t> pgOptionalInteger(const PgResult& r, int row, int column);

// At most `size` connections to the database `url` names, opened on first need; a caller
// waits for a free one when all are lent. Connections that broke are closed and opened again
// on the next use. Safe to use from several threads.
class PgPool {
public:
    PgPool(std::string url, int size);
    PgPool(const PgPool&) = delete;
    PgPool& operator=(const PgPool&) = delete;

    class Lease {
    public:
        Lease(PgPool* pool, PgConn conn);
        Lease(Lease&& other) noexcept = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        PgSession& operator*() { return session_; }
        PgSession* operator->() { return &session_; }

    private:
        PgPool* pool_;
        PgConn conn_;
        PgSession session_;
    };

    // A connection; nothing, with `error` set, when none can be opened or none comes free in
    // time.
    std::optional<Lease> acquire(std::string& error);
    // Opens one connection and closes it: the check that the URL reaches a database.
    static PgConn connect(const std::string& url, std::string& error);

private:
    void giveBack(PgConn conn);

    const std::string url_;
    const int size_;
    std::mutex mutex_;  // idle_ and open_
    std::condition_variable freed_;
    std::vector<PgConn> idle_;
    int open_ = 0;  // lent plus idle plus being opened
};

}  // namespace vornet::server

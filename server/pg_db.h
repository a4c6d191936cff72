// libpq under the aggregator: owners of connections and results, statement parameters, and a
// small bounded pool of connections to one database.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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
// binary format for bytea and for arrays.
class PgParams {
public:
    PgParams& add(std::string_view text);
    PgParams& add(std::int64_t value);
    PgParams& add(const std::optional<std::int64_t>& value);
    PgParams& bytes(std::string_view value);  // viewed, not copied: must outlive the call
    // One-dimensional arrays without NULLs, in binary format (nothing to quote or escape):
    // bigint[], integer[], text[] and bytea[] in the statement. A text element ends at its first
    // NUL byte, as a text parameter does.
    PgParams& bigints(const std::vector<std::int64_t>& values);
    PgParams& integers(const std::vector<std::int32_t>& values);
    PgParams& texts(const std::vector<std::string_view>& values);
    PgParams& byteas(const std::vector<std::string_view>& values);
    // The number of the next parameter, for building "($1,$2,...)" lists.
    int next() const { return static_cast<int>(values_.size()) + 1; }

private:
    friend class PgSession;
    struct Value {
        std::string text;        // a text value, or a binary value made here (an array)
        std::string_view bytes;  // a binary value viewed (bytea) when `text` is empty
        bool binary = false;
        bool null = false;
    };
    std::vector<Value> values_;
};

// A statement a connection prepares (parses and plans once) the first time it runs it, and
// afterwards runs by name. Each name stands for one text for the whole program.
struct PgStatement {
    std::string name;
    std::string sql;
};

// A connection with the names of the statements prepared on it.
struct PgLink {
    PgConn conn;
    std::unordered_set<std::string> prepared;
};

// One connection borrowed from the pool. Failures are values: false with `error` set. A
// connection that broke is not given back to the pool; one left inside a transaction is rolled
// back first.
class PgSession {
public:
    explicit PgSession(PgLink* link) : conn_(link->conn.get()), prepared_(&link->prepared) {}

    // Runs `sql`; `out` holds the rows. `binary` asks for every column in binary format.
    bool run(const std::string& sql, const PgParams& params, PgResult& out, std::string& error, bool binary = false);
    // Runs a prepared statement, preparing it on this connection first when it is new here.
    bool run(const PgStatement& statement, const PgParams& params, PgResult& out, std::string& error);
    bool run(const std::string& sql, const PgParams& params, std::string& error);
    bool run(const std::string& sql, std::string& error);  // no parameters; several statements allowed
    // Runs `sql` and reports how many rows it changed.
    bool changed(const std::string& sql, const PgParams& params, std::int64_t& rows, std::string& error);
    // Rolls back whatever transaction is open (nothing when none is).
    void rollback();
    bool broken() const { return PQstatus(conn_) != CONNECTION_OK; }
    bool idle() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }
    // The SQLSTATE of the last statement that failed ("22P02"), empty when the failure had
    // none (the connection broke).
    const std::string& failedState() const { return state_; }

private:
    // Parameter values as libpq takes them.
    struct Wire {
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
    };
    static Wire wire(const PgParams& params);
    // True when `out` is a success; else false with `error` and the SQLSTATE kept.
    bool finish(const PgResult& out, std::string& error);

    PGconn* conn_;
    std::unordered_set<std::string>* prepared_;
    std::string state_;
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
        Lease(PgPool* pool, std::unique_ptr<PgLink> link);
        Lease(Lease&& other) noexcept = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        PgSession& operator*() { return session_; }
        PgSession* operator->() { return &session_; }

    private:
        PgPool* pool_;
        std::unique_ptr<PgLink> link_;  // on the heap: the session points into it
        PgSession session_;
    };

    // A connection; nothing, with `error` set, when none can be opened or none comes free in
    // time.
    std::optional<Lease> acquire(std::string& error);
    // Opens one connection and closes it: the check that the URL reaches a database.
    static PgConn connect(const std::string& url, std::string& error);

private:
    void giveBack(std::unique_ptr<PgLink> link);

    const std::string url_;
    const int size_;
    std::mutex mutex_;  // idle_ and open_
    std::condition_variable freed_;
    std::vector<std::unique_ptr<PgLink>> idle_;
    int open_ = 0;  // lent plus idle plus being opened
};

}  // namespace vornet::server

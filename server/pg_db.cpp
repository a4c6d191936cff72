#include "server/pg_db.h"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace vornet::server {
namespace {

// How long a caller waits for a lent connection to come back before answering "busy": long
// enough for any sound transaction, short enough that a client hears 503 and backs off.
constexpr auto kAcquireWait = std::chrono::seconds(30);

// libpq messages end with a newline and may have several lines: the first says what failed.
std::string firstLine(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::size_t newline = text.find('\n');
    if (newline != std::string::npos) text.resize(newline);
    return text.empty() ? std::string("unknown database error") : text;
}

// Notices (such as "relation already exists, skipping") are not errors: keep them off the
// server's standard error.
void ignoreNotice(void*, const char*) {}

// An idle connection has nothing to read unless its server closed it or said it is closing it
// (a shutdown or restart, pg_terminate_backend): such a connection would fail the request it
// is lent to although the database may be back.
bool closedByServer(PGconn* conn) {
    pollfd p{PQsocket(conn), POLLIN, 0};
    return p.fd < 0 || ::poll(&p, 1, 0) != 0;
}

}  // namespace

PgParams& PgParams::add(std::string_view text) {
    values_.push_back(Value{std::string(text), {}, false, false});
    return *this;
}

PgParams& PgParams::add(std::int64_t value) {
    return add(std::string_view(std::to_string(value)));
}

PgParams& PgParams::add(const std::optional<std::int64_t>& value) {
    if (value) return add(*value);
    values_.push_back(Value{{}, {}, false, true});
    return *this;
}

PgParams& PgParams::bytes(std::string_view value) {
    values_.push_back(Value{{}, value, true, false});
    return *this;
}

namespace {

// Element types of the arrays PgParams sends (pg_type.oid).
constexpr std::uint32_t kByteaOid = 17;
constexpr std::uint32_t kInt8Oid = 20;
constexpr std::uint32_t kInt4Oid = 23;
constexpr std::uint32_t kTextOid = 25;

void put32(std::string& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

// The binary form of a one-dimensional array without NULLs, as array_send writes it: the
// number of dimensions, a flag for NULLs, the element type, then each dimension's length and
// lower bound; the elements follow, each as its length and its bytes. No elements: no
// dimensions.
std::string arrayHeader(std::uint32_t elementType, std::size_t count) {
    std::string out;
    put32(out, count ? 1 : 0);
    put32(out, 0);
    put32(out, elementType);
    if (count) {
        put32(out, static_cast<std::uint32_t>(count));
        put32(out, 1);
    }
    return out;
}

}  // namespace

PgParams& PgParams::bigints(const std::vector<std::int64_t>& values) {
    std::string out = arrayHeader(kInt8Oid, values.size());
    for (std::int64_t v : values) {
        const auto u = static_cast<std::uint64_t>(v);
        put32(out, 8);
        put32(out, static_cast<std::uint32_t>(u >> 32));
        put32(out, static_cast<std::uint32_t>(u));
    }
    values_.push_back(Value{std::move(out), {}, true, false});
    return *this;
}

PgParams& PgParams::integers(const std::vector<std::int32_t>& values) {
    std::string out = arrayHeader(kInt4Oid, values.size());
    for (std::int32_t v : values) {
        put32(out, 4);
        put32(out, static_cast<std::uint32_t>(v));
    }
    values_.push_back(Value{std::move(out), {}, true, false});
    return *this;
}

PgParams& PgParams::texts(const std::vector<std::string_view>& values) {
    std::string out = arrayHeader(kTextOid, values.size());
    for (std::string_view v : values) {
        v = v.substr(0, v.find('\0'));
        put32(out, static_cast<std::uint32_t>(v.size()));
        out.append(v);
    }
    values_.push_back(Value{std::move(out), {}, true, false});
    return *this;
}

PgParams& PgParams::byteas(const std::vector<std::string_view>& values) {
    std::string out = arrayHeader(kByteaOid, values.size());
    for (std::string_view v : values) {
        put32(out, static_cast<std::uint32_t>(v.size()));
        out.append(v);
    }
    values_.push_back(Value{std::move(out), {}, true, false});
    return *this;
}

PgSession::Wire PgSession::wire(const PgParams& params) {
    const std::size_t n = params.values_.size();
    Wire w{std::vector<const char*>(n), std::vector<int>(n), std::vector<int>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        const PgParams::Value& v = params.values_[i];
        if (v.null) {
            w.values[i] = nullptr;
        } else if (v.binary) {
            const std::string_view bytes = v.text.empty() ? v.bytes : std::string_view(v.text);
            w.values[i] = bytes.data() ? bytes.data() : "";
            w.lengths[i] = static_cast<int>(bytes.size());
            w.formats[i] = 1;
        } else {
            w.values[i] = v.text.c_str();
        }
    }
    return w;
}

bool PgSession::finish(const PgResult& out, std::string& error) {
    ExecStatusType status = out ? PQresultStatus(out.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
    const char* state = out ? PQresultErrorField(out.get(), PG_DIAG_SQLSTATE) : nullptr;
    state_ = state ? state : "";
    error = firstLine(out ? PQresultErrorMessage(out.get()) : PQerrorMessage(conn_));
    if (error == "unknown database error") error = firstLine(PQerrorMessage(conn_));
    return false;
}

bool PgSession::run(const std::string& sql, const PgParams& params, PgResult& out, std::string& error, bool binary) {
    Wire w = wire(params);
    out.reset(PQexecParams(conn_, sql.c_str(), static_cast<int>(w.values.size()), nullptr, w.values.data(),
                           w.lengths.data(), w.formats.data(), binary ? 1 : 0));
    return finish(out, error);
}

bool PgSession::run(const PgStatement& statement, const PgParams& params, PgResult& out, std::string& error) {
    if (!prepared_->count(statement.name)) {
        // Types come from the casts in the text; an error here leaves no transaction behind.
        PgResult made(PQprepare(conn_, statement.name.c_str(), statement.sql.c_str(), 0, nullptr));
        if (!finish(made, error) && state_ != "42P05") return false;  // 42P05: prepared already
        prepared_->insert(statement.name);
    }
    Wire w = wire(params);
    out.reset(PQexecPrepared(conn_, statement.name.c_str(), static_cast<int>(w.values.size()), w.values.data(),
                             w.lengths.data(), w.formats.data(), 0));
    return finish(out, error);
}

bool PgSession::run(const std::string& sql, const PgParams& params, std::string& error) {
    PgResult ignored;
    return run(sql, params, ignored, error);
}

bool PgSession::run(const std::string& sql, std::string& error) {
    // PQexec, unlike PQexecParams, takes several statements separated by semicolons.
    PgResult r(PQexec(conn_, sql.c_str()));
    return finish(r, error);
}

bool PgSession::changed(const std::string& sql, const PgParams& params, std::int64_t& rows, std::string& error) {
    PgResult r;
    if (!run(sql, params, r, error)) return false;
    rows = std::strtoll(PQcmdTuples(r.get()), nullptr, 10);
    return true;
}

void PgSession::rollback() {
    if (broken() || idle()) return;
    PgResult r(PQexec(conn_, "ROLLBACK"));
}

std::string pgText(const PgResult& r, int row, int column) {
    return std::string(PQgetvalue(r.get(), row, column), static_cast<std::size_t>(PQgetlength(r.get(), row, column)));
}

std::int64_t pgInteger(const PgResult& r, int row, int column) {
    return std::strtoll(PQgetvalue(r.get(), row, column), nullptr, 10);
}

std::optional<std::int64_t> pgOptionalInteger(const PgResult& r, int row, int column) {
    if (PQgetisnull(r.get(), row, column)) return std::nullopt;
    return pgInteger(r, row, column);
}

PgPool::PgPool(std::string url, int size) : url_(std::move(url)), size_(size < 1 ? 1 : size) {}

PgConn PgPool::connect(const std::string& url, std::string& error) {
    // Defaults first: what the URL itself says wins over them.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "parlow-aggregator", url.c_str(), nullptr};
    PgConn conn(PQconnectdbParams(keys, values, 1));
    if (!conn) {
        error = "cannot connect to the database: out of memory";
        return {};
    }
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        error = "cannot connect to the database: " + firstLine(PQerrorMessage(conn.get()));
        return {};
    }
    PQsetNoticeProcessor(conn.get(), ignoreNotice, nullptr);
    // Text results in UTF-8 whatever the server's encoding; observations travel as bytea.
    PgResult r(PQexec(conn.get(), "SET client_encoding = 'UTF8'"));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        error = "cannot set up the database connection: " + firstLine(PQerrorMessage(conn.get()));
        return {};
    }
    return conn;
}

std::optional<PgPool::Lease> PgPool::acquire(std::string& error) {
    std::vector<std::unique_ptr<PgLink>> closed;  // closed after the lock is released
    {
        std::unique_lock lock(mutex_);
        if (!freed_.wait_for(lock, kAcquireWait, [&] { return !idle_.empty() || open_ < size_; })) {
            error = "every database connection is busy";
            return std::nullopt;
        }
        while (!idle_.empty()) {
            std::unique_ptr<PgLink> link = std::move(idle_.back());
            idle_.pop_back();
            if (!closedByServer(link->conn.get())) return Lease(this, std::move(link));
            closed.push_back(std::move(link));
            --open_;
        }
        ++open_;  // a slot for the connection opened below, outside the lock
    }
    closed.clear();
    PgConn conn = connect(url_, error);
    if (!conn) {
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        freed_.notify_one();
        return std::nullopt;
    }
    auto link = std::make_unique<PgLink>();
    link->conn = std::move(conn);
    return Lease(this, std::move(link));
}

void PgPool::giveBack(std::unique_ptr<PgLink> link) {
    {
        std::lock_guard lock(mutex_);
        if (link) {
            idle_.push_back(std::move(link));
        } else {
            --open_;
        }
    }
    freed_.notify_one();
}

PgPool::Lease::Lease(PgPool* pool, std::unique_ptr<PgLink> link)
    : pool_(pool), link_(std::move(link)), session_(link_.get()) {}

PgPool::Lease::~Lease() {
    if (!link_) return;  // moved from
    session_.rollback();
    // A connection that broke, or that could not leave its transaction, is closed (with the
    // statements prepared on it); the next caller opens a fresh one.
    if (session_.broken() || !session_.idle()) link_.reset();
    pool_->giveBack(std::move(link_));
}

}  // namespace vornet::server

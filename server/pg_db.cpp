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

bool PgSession::run(const std::string& sql, const PgParams& params, PgResult& out, std::string& error, bool binary) {
    const std::size_t n = params.values_.size();
    std::vector<const char*> values(n);
    std::vector<int> lengths(n);
    std::vector<int> formats(n);
    for (std::size_t i = 0; i < n; ++i) {
        const PgParams::Value& v = params.values_[i];
        if (v.null) {
            values[i] = nullptr;
        } else if (v.binary) {
            values[i] = v.bytes.data() ? v.bytes.data() : "";
            lengths[i] = static_cast<int>(v.bytes.size());
            formats[i] = 1;
        } else {
            values[i] = v.text.c_str();
        }
    }
    out.reset(PQexecParams(conn_, sql.c_str(), static_cast<int>(n), nullptr, values.data(), lengths.data(),
                           formats.data(), binary ? 1 : 0));
    ExecStatusType status = out ? PQresultStatus(out.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
    error = firstLine(out ? PQresultErrorMessage(out.get()) : PQerrorMessage(conn_));
    if (error == "unknown database error") error = firstLine(PQerrorMessage(conn_));
    return false;
}

bool PgSession::run(const std::string& sql, const PgParams& params, std::string& error) {
    PgResult ignored;
    return run(sql, params, ignored, error);
}

bool PgSession::run(const std::string& sql, std::string& error) {
    // PQexec, unlike PQexecParams, takes several statements separated by semicolons.
    PgResult r(PQexec(conn_, sql.c_str()));
    ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
    error = firstLine(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_));
    return false;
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
    std::vector<PgConn> closed;  // closed after the lock is released
    {
        std::unique_lock lock(mutex_);
        if (!freed_.wait_for(lock, kAcquireWait, [&] { return !idle_.empty() || open_ < size_; })) {
            error = "every database connection is busy";
            return std::nullopt;
        }
        while (!idle_.empty()) {
            PgConn conn = std::move(idle_.back());
            idle_.pop_back();
            if (!closedByServer(conn.get())) return Lease(this, std::move(conn));
            closed.push_back(std::move(conn));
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
    return Lease(this, std::move(conn));
}

void PgPool::giveBack(PgConn conn) {
    {
        std::lock_guard lock(mutex_);
        if (conn) {
            idle_.push_back(std::move(conn));
        } else {
            --open_;
        }
    }
    freed_.notify_one();
}

PgPool::Lease::Lease(PgPool* pool, PgConn conn) : pool_(pool), conn_(std::move(conn)), session_(conn_.get()) {}

PgPool::Lease::~Lease() {
    if (!conn_) return;  // moved from
    session_.rollback();
    // A connection that broke, or that could not leave its transaction, is closed; the next
    // caller opens a fresh one.
    if (session_.broken() || !session_.idle()) conn_.reset();
    pool_->giveBack(std::move(conn_));
}

}  // namespace vornet::server

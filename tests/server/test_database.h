// A scratch database of either engine for one test: a SQLite file in a temporary folder, or a
// database of its own on the test PostgreSQL server, dropped at the end.
//
// The PostgreSQL server comes from the environment: PARLOW_TEST_PG_URL (a libpq connection
// string or URI), or libpq's own PGHOST/PGPORT/PGUSER/PGPASSWORD/PGDATABASE as pg_virtualenv
// exports them. When neither is set the PostgreSQL cases are skipped, unless
// PARLOW_REQUIRE_PG=1, when they fail: the full test run must not pass without them.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "server/pg_db.h"
#include "server/storage.h"
#include "tests/support/temp_folder.h"

namespace vornet::server::testing {

enum class Engine { Sqlite, Postgres };

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::Sqlite ? "sqlite" : "postgres";
}

inline bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

inline bool postgresConfigured() {
    return envSet("PARLOW_TEST_PG_URL") || envSet("PGHOST") || envSet("PGPORT") || envSet("PGDATABASE");
}

// The connection string of the server's maintenance database.
inline std::string adminConninfo() {
    const char* url = std::getenv("PARLOW_TEST_PG_URL");
    return url ? url : "";
}

inline std::string percentEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Runs one statement on a connection; an empty string on success, else the error.
inline std::string pgExec(PGconn* conn, const std::string& sql) {
    PgResult r(PQexec(conn, sql.c_str()));
    ExecStatusType s = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return {};
    std::string error = PQerrorMessage(conn);
    return error.empty() ? "failed" : error;
}

// The first cell of a one-value query, or nothing.
inline std::optional<std::string> pgValue(PGconn* conn, const std::string& sql) {
    PgResult r(PQexec(conn, sql.c_str()));
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1 || PQgetisnull(r.get(), 0, 0))
        return std::nullopt;
    return std::string(PQgetvalue(r.get(), 0, 0));
}

class TestDatabase {
public:
    explicit TestDatabase(Engine engine) : engine_(engine) {
        if (engine == Engine::Sqlite) {
            url_ = "sqlite:" + dir_.file("agg.db");
            return;
        }
        if (!postgresConfigured()) {
            unavailable_ = "no PostgreSQL for tests (set PARLOW_TEST_PG_URL or run under pg_virtualenv)";
            return;
        }
        admin_ = PgConn(PQconnectdb(adminConninfo().c_str()));
        if (!admin_ || PQstatus(admin_.get()) != CONNECTION_OK) {
            unavailable_ = "the test PostgreSQL cannot be reached: " +
                           std::string(admin_ ? PQerrorMessage(admin_.get()) : "out of memory");
            admin_.reset();
            return;
        }
        PQsetNoticeProcessor(
            admin_.get(), [](void*, const char*) {}, nullptr);
        static std::atomic<int> counter{0};
        name_ = "parlow_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        if (std::string e = pgExec(admin_.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
            !e.empty() || !(e = pgExec(admin_.get(), "CREATE DATABASE " + name_)).empty()) {
            unavailable_ = "cannot create a test database: " + e;
            name_.clear();
            return;
        }
        // The admin connection's effective settings, so the URL reaches the same server.
        url_ = "postgresql:///" + name_;
        char sep = '?';
        PQconninfoOption* options = PQconninfo(admin_.get());
        for (PQconninfoOption* o = options; o && o->keyword; ++o) {
            std::string key = o->keyword;
            if (o->val == nullptr || *o->val == '\0') continue;
            if (key == "host" || key == "hostaddr" || key == "port" || key == "user" || key == "password" ||
                key == "sslmode") {
                url_ += sep + key + "=" + percentEncoded(o->val);
                sep = '&';
            }
        }
        PQconninfoFree(options);
    }
    ~TestDatabase() { drop(); }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // Why the database is not there; empty when it is. A test first skips when skipped(), then
    // asserts this is empty: the database should have been there.
    const std::string& unavailable() const { return unavailable_; }
    bool skipped() const { return !unavailable_.empty() && !postgresConfigured() && !envSet("PARLOW_REQUIRE_PG"); }

    Engine engine() const { return engine_; }
    const std::string& url() const { return url_; }

    std::unique_ptr<Storage> open(Durability durability = Durability::Normal, int connections = 4) const {
        StorageOptions options;
        options.durability = durability;
        options.connections = connections;
        std::string error;
        std::unique_ptr<Storage> storage = openStorage(url_, options, error);
        if (!storage) ADD_FAILURE() << url_ << ": " << error;
        return storage;
    }

    // A direct connection to the test database (PostgreSQL only), for what the storage
    // interface does not show.
    PgConn connect() const {
        std::string error;
        PgConn conn = PgPool::connect(url_, error);
        if (!conn) ADD_FAILURE() << error;
        return conn;
    }

    // Opens the maintenance connection again, after the server was restarted under it.
    bool reconnect() {
        if (!admin_) return false;
        PQreset(admin_.get());
        return PQstatus(admin_.get()) == CONNECTION_OK;
    }

    // Drops the database now (PostgreSQL), closing every connection to it.
    void drop() {
        if (name_.empty() || !admin_) return;
        std::string e = pgExec(admin_.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        if (!e.empty()) ADD_FAILURE() << e;
        name_.clear();
    }

    // Ends the server processes behind every connection to the database, waiting until they
    // are gone.
    void terminateConnections() {
        std::string e =
            pgExec(admin_.get(),
                   "SELECT pg_terminate_backend(pid, 20000) FROM pg_stat_activity WHERE datname = '" + name_ + "'");
        if (!e.empty()) ADD_FAILURE() << e;
    }

private:
    Engine engine_;
    vornet::testing::TempFolder dir_{"parlow-agg-db"};
    std::string url_;
    std::string unavailable_;
    PgConn admin_;
    std::string name_;
};

}  // namespace vornet::server::testing

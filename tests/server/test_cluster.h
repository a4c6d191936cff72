// Stopping and starting the PostgreSQL server that holds a test database, for tests of what
// the aggregator does while its database is away. Only a server the test run made for itself
// may be stopped: the run says so with PARLOW_TEST_PG_DISPOSABLE=1 (scripts/test sets it
// beside pg_virtualenv); a server named by PARLOW_TEST_PG_URL is never touched otherwise.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

#include "tests/server/test_database.h"

namespace vornet::server::testing {

class TestCluster {
public:
    // Finds the cluster (version and name, as pg_lsclusters lists it) whose data directory is
    // the test database's server's.
    explicit TestCluster(const TestDatabase& db) {
        if (!envSet("PARLOW_TEST_PG_DISPOSABLE")) {
            unavailable_ = "the test PostgreSQL is not disposable (PARLOW_TEST_PG_DISPOSABLE unset)";
            return;
        }
        PgConn conn = db.connect();
        std::optional<std::string> dataDir = conn ? pgValue(conn.get(), "SHOW data_directory") : std::nullopt;
        if (!dataDir) {
            unavailable_ = "cannot read the server's data directory";
            return;
        }
        std::string listing;
        if (!shell("pg_lsclusters -h", listing)) {
            unavailable_ = "pg_lsclusters failed: " + listing;
            return;
        }
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string version, name, port, status, owner, dir;
            if (fields >> version >> name >> port >> status >> owner >> dir && dir == *dataDir) {
                version_ = version;
                name_ = name;
            }
        }
        if (name_.empty()) unavailable_ = "no cluster in pg_lsclusters has the data directory " + *dataDir;
    }

    // Why the cluster cannot be controlled; empty when it can.
    const std::string& unavailable() const { return unavailable_; }

    // A fast shutdown: open transactions are rolled back, every connection is closed, and the
    // call returns once the server is gone.
    bool stop(std::string& output) {
        return shell("pg_ctlcluster " + version_ + " " + name_ + " stop -m fast", output);
    }
    // Returns once the server accepts connections.
    bool start(std::string& output) { return shell("pg_ctlcluster " + version_ + " " + name_ + " start", output); }

private:
    static bool shell(const std::string& command, std::string& output) {
        output.clear();
        FILE* pipe = ::popen((command + " 2>&1 </dev/null").c_str(), "r");
        if (!pipe) return false;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        return ::pclose(pipe) == 0;
    }

    std::string version_, name_;
    std::string unavailable_;
};

}  // namespace vornet::server::testing

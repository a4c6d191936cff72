// A thin owner of one SQLite connection with its prepared statements, kept for the life of the
// connection and reset after each use.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vornet::server {

// A cached prepared statement borrowed for one use: its bindings and state are reset when it
// goes out of scope.
class Statement {
public:
    explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
    Statement(Statement&& other) noexcept : statement_(other.statement_) { other.statement_ = nullptr; }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::optional<std::int64_t>& value);
    Statement& bindBlob(int index, std::string_view bytes);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(statement_); }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::optional<std::int64_t> optionalInteger(int column) const;
    std::string text(int column) const;
    std::string_view blob(int column) const;

private:
    sqlite3_stmt* statement_;
};

class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool open(const std::string& path, std::string& error);
    // The cached statement for `sql` (prepared on first use); nothing with `error` set.
    std::optional<Statement> prepare(const char* sql, std::string& error);
    // Runs statements that return no rows.
    bool exec(const char* sql, std::string& error);
    std::int64_t changes() const { return sqlite3_changes64(db_); }
    bool inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
    std::string message() const { return sqlite3_errmsg(db_); }
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace vornet::server

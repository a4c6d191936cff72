/*
 * Wraps one SQLite connection and a cache of its prepared statements. Connection::prepare compiles
 * each SQL text once and keeps the handle until the connection is destroyed. It lends the handle
 * out as a Statement: the caller binds parameters, steps and reads columns, and the Statement's
 * destructor resets the handle and clears its bindings so the next borrower of the same SQL starts
 * fresh. Two Statements for the same SQL wrap the same handle, so one borrow must end before the
 * next begins.
 */
#include "server/sqlite_db.h"

namespace vornet::server {

// A moved-from Statement holds null and does nothing here. Otherwise the reset ends any unfinished
// step, and clearing the bindings keeps one use's values from reaching the next use of the cached
// handle.
Statement::~Statement() {
    if (statement_ != nullptr) {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string_view only has to live through
    // this call; bindBlob below does the same.
    sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
    if (value) {
        sqlite3_bind_int64(statement_, index, *value);
    } else {
        sqlite3_bind_null(statement_, index);
    }
    return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
    sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
}

std::optional<std::int64_t> Statement::optionalInteger(int column) const {
    if (isNull(column)) return std::nullopt;
    return integer(column);
}

std::string Statement::text(int column) const {
    const unsigned char* data = sqlite3_column_text(statement_, column);
    // sqlite3_column_text is called before sqlite3_column_bytes so the length is that of the text
    // form. A NULL column comes back as an empty string, so NULL and '' cannot be told apart here.
    if (data == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(data),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::string_view Statement::blob(int column) const {
    const void* data = sqlite3_column_blob(statement_, column);
    // The view points into SQLite's memory and stays valid only until the next step or reset of
    // this statement. A NULL or zero-length blob gives an empty view.
    if (data == nullptr) return {};
    return std::string_view(static_cast<const char*>(data),
                            static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

Connection::~Connection() {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

bool Connection::open(const std::string& path, std::string& error) {
    // Without SQLITE_OPEN_CREATE the file must already exist. NOMUTEX drops SQLite's own locking,
    // so each Connection must be used by one thread at a time.
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        error = "cannot open " + path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    // Another process (a command beside the running server) may hold the write lock briefly.
    sqlite3_busy_timeout(db_, 10000);
    return true;
}

std::optional<Statement> Connection::prepare(const char* sql, std::string& error) {
    // std::less<> lets the lookup take the string_view without building a std::string; the key is
    // copied into the map only on first preparation. SQLITE_PREPARE_PERSISTENT tells SQLite the
    // handle will be kept a long time.
    auto it = statements_.find(std::string_view(sql));
    if (it == statements_.end()) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            error = message();
            sqlite3_finalize(statement);
            return std::nullopt;
        }
        it = statements_.emplace(sql, statement).first;
    }
    return Statement(it->second);
}

bool Connection::exec(const char* sql, std::string& error) {
    char* text = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &text) != SQLITE_OK) {
        // SQLite's message for the failing statement is preferred; the connection's last error is
        // the fallback.
        error = text != nullptr ? text : message();
        sqlite3_free(text);
        return false;
    }
    return true;
}

}  // namespace vornet::server

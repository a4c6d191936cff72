// The SQLite schema: its tables, its version (PRAGMA user_version) and the upgrades from each
// older version.
#pragma once

#include <string>

#include "server/sqlite_db.h"

namespace vornet::server {

// The schema version this program writes; an older file is upgraded when opened.
inline constexpr int kSchemaVersion = 1;

// Brings the database on `db` to kSchemaVersion in one transaction. False, with `error` set,
// when it cannot, or when the file comes from a newer program (it is then left untouched).
bool upgradeSchema(Connection& db, const std::string& path, std::string& error);

}  // namespace vornet::server

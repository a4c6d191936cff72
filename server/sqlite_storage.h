// Storage in one SQLite file (WAL mode). Every write goes through one writer thread, which
// groups the writes waiting at the same time into one transaction (each in its own savepoint)
// and answers them after the commit; reads use two more connections (one for token lookups
// and the health check, one for reports).
#pragma once

#include <memory>
#include <string>

#include "server/sqlite_schema.h"
#include "server/storage.h"

namespace vornet::server {

// Opens (creating it owner-only when missing) and upgrades the database at `path`.
std::unique_ptr<Storage> openSqliteStorage(const std::string& path, const StorageOptions& options, std::string& error);

}  // namespace vornet::server

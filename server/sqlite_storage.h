// Storage in one SQLite file (WAL mode). Every write goes through one writer thread, which
// groups the writes waiting at the same time into one transaction (each in its own savepoint)
// and answers them after the commit; reads use a second connection.
#pragma once

#include <memory>
#include <string>

#include "server/storage.h"

namespace vornet::server {

// The schema version this program writes; an older file is upgraded when opened.
inline constexpr int kSchemaVersion = 1;

// Opens (creating it owner-only when missing) and upgrades the database at `path`.
std::unique_ptr<Storage> openSqliteStorage(const std::string& path, const StorageOptions& options, std::string& error);

}  // namespace vornet::server

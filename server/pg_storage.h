// Storage in a PostgreSQL database that several server processes may share. Each operation
// borrows a connection from a small pool and runs in its own transaction; what must happen
// once (an invite's last use, a sequence stored) is decided by the database's row locks and
// unique keys, never by a read before a write.
#pragma once

#include <memory>
#include <string>

#include "server/storage.h"

namespace vornet::server {

// Connects to the database `url` names (a libpq URI, postgresql:// or postgres://) and upgrades
// its schema.
std::unique_ptr<Storage> openPgStorage(const std::string& url, const StorageOptions& options, std::string& error);

}  // namespace vornet::server

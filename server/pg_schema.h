// The PostgreSQL schema: its tables, its version (the one row of parlow_schema), the upgrades
// from each older version, and the monthly partitions of the observations.
#pragma once

#include <cstdint>
#include <string>

#include "server/pg_db.h"

namespace vornet::server {

// The schema version this program writes; an older database is upgraded when opened.
inline constexpr int kPgSchemaVersion = 1;

// Brings the database to kPgSchemaVersion in one transaction, under an advisory lock so that
// processes starting together upgrade it once. False, with `error` set, when it cannot, or when
// the database comes from a newer program (it is then left untouched).
bool upgradePgSchema(PgSession& db, std::string& error);

// The first millisecond of the UTC month holding `ms`, and of the month after it.
std::int64_t monthStartMs(std::int64_t ms);
std::int64_t nextMonthStartMs(std::int64_t monthStart);
// "observations_YYYY_MM" for the month starting at `monthStart`.
std::string partitionName(std::int64_t monthStart);

// Creates the partition of observations for the month starting at `monthStart` unless it
// exists, in its own transaction under an advisory lock (two processes may ask at once).
bool ensurePartition(PgSession& db, std::int64_t monthStart, std::string& error);

}  // namespace vornet::server

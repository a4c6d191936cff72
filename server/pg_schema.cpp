#include "server/pg_schema.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace vornet::server {
namespace {

// Advisory lock keys ("parlow" and a number): one for schema upgrades, one for partitions.
constexpr std::int64_t kSchemaLock = 0x7061726c6f770001;
constexpr std::int64_t kPartitionLock = 0x7061726c6f770002;

// Version 1. Times are Unix milliseconds. Ids compare bytewise (COLLATE "C"), as in SQLite.
// observation_keys is the ledger of every (collector, boot, sequence) ever stored: its primary
// key decides duplicates across all processes and all months, and it stays when old
// partitions of observations are dropped. observations holds the data, partitioned by month
// of observed time; raw is the observation's bytes as sent (export returns them unchanged),
// payload its payload member as jsonb for queries (NULL when PostgreSQL cannot represent it,
// for instance a \u0000 in a string).
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE invites(
  code text COLLATE "C" PRIMARY KEY,
  label text NOT NULL,
  uses integer NOT NULL,
  used integer NOT NULL DEFAULT 0,
  created_ms bigint NOT NULL,
  expires_ms bigint,
  revoked_ms bigint);
CREATE TABLE collectors(
  id text COLLATE "C" PRIMARY KEY,
  token_hash text NOT NULL UNIQUE,
  run_id text NOT NULL,
  invite_code text NOT NULL,
  enrolled_ms bigint NOT NULL,
  name text NOT NULL DEFAULT '',
  version text NOT NULL DEFAULT '',
  last_seen_ms bigint,
  revoked_ms bigint,
  events bigint NOT NULL DEFAULT 0,
  games bigint NOT NULL DEFAULT 0,
  batches bigint NOT NULL DEFAULT 0,
  body_bytes bigint NOT NULL DEFAULT 0,
  raw_bytes bigint NOT NULL DEFAULT 0);
CREATE TABLE boots(
  collector_id text COLLATE "C" NOT NULL,
  boot_id text COLLATE "C" NOT NULL,
  first_seen_ms bigint NOT NULL,
  last_seen_ms bigint NOT NULL,
  highest_sequence bigint NOT NULL,
  PRIMARY KEY(collector_id, boot_id));
CREATE TABLE observation_keys(
  collector_id text COLLATE "C" NOT NULL,
  boot_id text COLLATE "C" NOT NULL,
  sequence bigint NOT NULL,
  received_ms bigint NOT NULL,
  PRIMARY KEY(collector_id, boot_id, sequence));
CREATE TABLE observations(
  collector_id text COLLATE "C" NOT NULL,
  boot_id text COLLATE "C" NOT NULL,
  sequence bigint NOT NULL,
  observation_id text NOT NULL,
  observed_ms bigint NOT NULL,
  received_ms bigint NOT NULL,
  api text COLLATE "C" NOT NULL,
  endpoint text COLLATE "C" NOT NULL,
  kind text COLLATE "C" NOT NULL,
  status integer NOT NULL,
  payload jsonb,
  raw bytea NOT NULL,
  PRIMARY KEY(collector_id, boot_id, sequence, observed_ms)) PARTITION BY RANGE (observed_ms);
CREATE INDEX observations_observed ON observations(observed_ms);
CREATE TABLE dropped(
  collector_id text COLLATE "C" NOT NULL,
  boot_id text COLLATE "C" NOT NULL,
  from_sequence bigint NOT NULL,
  to_sequence bigint NOT NULL,
  reason text NOT NULL,
  received_ms bigint NOT NULL,
  PRIMARY KEY(collector_id, boot_id, from_sequence, to_sequence));
CREATE TABLE rejected(
  collector_id text COLLATE "C" NOT NULL,
  boot_id text COLLATE "C" NOT NULL,
  sequence bigint NOT NULL,
  reason text NOT NULL,
  received_ms bigint NOT NULL,
  PRIMARY KEY(collector_id, boot_id, sequence));
CREATE TABLE games(
  collector_id text COLLATE "C" NOT NULL,
  game_id text COLLATE "C" NOT NULL,
  first_seen_ms bigint NOT NULL,
  PRIMARY KEY(collector_id, game_id));
CREATE FUNCTION parlow_payload(raw bytea) RETURNS jsonb LANGUAGE plpgsql IMMUTABLE AS $fn$
BEGIN
  RETURN convert_from(raw, 'UTF8')::jsonb -> 'payload';
EXCEPTION WHEN data_exception OR syntax_error_or_access_rule_violation THEN
  RETURN NULL;
END $fn$;
)sql";

// Upgrades, indexed by the version they start from.
const std::vector<const char*> kUpgrades = {kSchemaV1};

}  // namespace

bool upgradePgSchema(PgSession& db, std::string& error) {
    auto fail = [&](const std::string& what) {
        error = what + ": " + error;
        db.rollback();
        return false;
    };
    if (!db.run("BEGIN", error)) return fail("cannot upgrade the database schema");
    PgParams lock;
    lock.add(kSchemaLock);
    if (!db.run("SELECT pg_advisory_xact_lock($1::bigint)", lock, error))
        return fail("cannot lock the database schema");
    if (!db.run("CREATE TABLE IF NOT EXISTS parlow_schema(version integer NOT NULL)", error))
        return fail("cannot upgrade the database schema");
    PgResult current;
    if (!db.run("SELECT version FROM parlow_schema", {}, current, error)) return fail("cannot read the schema version");
    const int rows = PQntuples(current.get());
    const int version = rows == 0 ? 0 : static_cast<int>(pgInteger(current, 0, 0));
    if (version > kPgSchemaVersion) {
        db.rollback();
        error = "the database has schema version " + std::to_string(version) + ", newer than this program's " +
                std::to_string(kPgSchemaVersion);
        return false;
    }
    for (int v = version; v < kPgSchemaVersion; ++v)
        if (!db.run(kUpgrades[static_cast<std::size_t>(v)], error))
            return fail("cannot upgrade the database schema to version " + std::to_string(v + 1));
    PgParams set;
    set.add(std::int64_t{kPgSchemaVersion});
    const char* write = rows == 0 ? "INSERT INTO parlow_schema(version) VALUES($1::integer)"
                                  : "UPDATE parlow_schema SET version = $1::integer";
    if (!db.run(write, set, error) || !db.run("COMMIT", error)) return fail("cannot upgrade the database schema");
    return true;
}

std::int64_t monthStartMs(std::int64_t ms) {
    using namespace std::chrono;
    const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
    const year_month_day ymd(day);
    return duration_cast<milliseconds>(sys_days(ymd.year() / ymd.month() / 1).time_since_epoch()).count();
}

std::int64_t nextMonthStartMs(std::int64_t monthStart) {
    using namespace std::chrono;
    const year_month_day ymd(floor<days>(sys_time<milliseconds>(milliseconds(monthStart))));
    const year_month next = ymd.year() / ymd.month() + months(1);
    return duration_cast<milliseconds>(sys_days(next / 1).time_since_epoch()).count();
}

std::string partitionName(std::int64_t monthStart) {
    using namespace std::chrono;
    const year_month_day ymd(floor<days>(sys_time<milliseconds>(milliseconds(monthStart))));
    char name[48];
    std::snprintf(name, sizeof name, "observations_%04d_%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()));
    return name;
}

bool ensurePartition(PgSession& db, std::int64_t monthStart, std::string& error) {
    // CREATE TABLE IF NOT EXISTS alone is not safe against a concurrent twin (both may pass
    // the check, and one then fails on the catalog's unique index): the lock serialises them.
    // The partition bounds are numbers this program made, never text from a client.
    const std::string sql = "CREATE TABLE IF NOT EXISTS \"" + partitionName(monthStart) +
                            "\" PARTITION OF observations FOR VALUES FROM (" + std::to_string(monthStart) + ") TO (" +
                            std::to_string(nextMonthStartMs(monthStart)) + ")";
    PgParams lock;
    lock.add(kPartitionLock);
    if (!db.run("BEGIN", error) || !db.run("SELECT pg_advisory_xact_lock($1::bigint)", lock, error) ||
        !db.run(sql, error) || !db.run("COMMIT", error)) {
        error = "cannot create partition " + partitionName(monthStart) + ": " + error;
        db.rollback();
        return false;
    }
    return true;
}

}  // namespace vornet::server

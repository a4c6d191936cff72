/*
 * Creates and upgrades the database layout, whose version is kept in SQLite's user_version (0 in a
 * new file). kUpgrades[v] holds the SQL that takes a file from version v to v+1, so it needs
 * exactly kSchemaVersion entries; kSchemaV1 creates every table at once. upgradeSchema reads the
 * version, refuses a newer file, applies each missing step in order and writes the new version.
 * All of this runs in one IMMEDIATE transaction, and every failure rolls it back.
 */
#include "server/sqlite_schema.h"

#include <vector>

namespace vornet::server {
namespace {

// Version 1. Times are Unix milliseconds. Observation bodies are the bytes the collector sent.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE invites(
  code TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  uses INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL,
  expires_ms INTEGER,
  revoked_ms INTEGER);
CREATE TABLE collectors(
  id TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL UNIQUE,
  run_id TEXT NOT NULL,
  invite_code TEXT NOT NULL,
  enrolled_ms INTEGER NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  last_seen_ms INTEGER,
  revoked_ms INTEGER,
  events INTEGER NOT NULL DEFAULT 0,
  games INTEGER NOT NULL DEFAULT 0,
  batches INTEGER NOT NULL DEFAULT 0,
  body_bytes INTEGER NOT NULL DEFAULT 0,
  raw_bytes INTEGER NOT NULL DEFAULT 0);
CREATE TABLE boots(
  collector_id TEXT NOT NULL,
  boot_id TEXT NOT NULL,
  first_seen_ms INTEGER NOT NULL,
  last_seen_ms INTEGER NOT NULL,
  highest_sequence INTEGER NOT NULL,
  PRIMARY KEY(collector_id, boot_id));
CREATE TABLE observations(
  collector_id TEXT NOT NULL,
  boot_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  observation_id TEXT NOT NULL,
  observed_ms INTEGER NOT NULL,
  received_ms INTEGER NOT NULL,
  api TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  kind TEXT NOT NULL,
  status INTEGER NOT NULL,
  body BLOB NOT NULL,
  PRIMARY KEY(collector_id, boot_id, sequence));
CREATE INDEX observations_observed ON observations(observed_ms);
CREATE TABLE dropped(
  collector_id TEXT NOT NULL,
  boot_id TEXT NOT NULL,
  from_sequence INTEGER NOT NULL,
  to_sequence INTEGER NOT NULL,
  reason TEXT NOT NULL,
  received_ms INTEGER NOT NULL,
  PRIMARY KEY(collector_id, boot_id, from_sequence, to_sequence));
CREATE TABLE rejected(
  collector_id TEXT NOT NULL,
  boot_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  reason TEXT NOT NULL,
  received_ms INTEGER NOT NULL,
  PRIMARY KEY(collector_id, boot_id, sequence));
CREATE TABLE games(
  collector_id TEXT NOT NULL,
  game_id TEXT NOT NULL,
  first_seen_ms INTEGER NOT NULL,
  PRIMARY KEY(collector_id, game_id));
)sql";

// Upgrades, indexed by the version they start from.
const std::vector<const char*> kUpgrades = {kSchemaV1};

}  // namespace

bool upgradeSchema(Connection& db, const std::string& path, std::string& error) {
    // IMMEDIATE takes the write lock before the version is read, so two processes opening the same
    // file cannot both see an old version and both apply the same upgrade.
    if (!db.exec("BEGIN IMMEDIATE", error)) return false;
    int version = 0;
    {
        auto s = db.prepare("PRAGMA user_version", error);
        if (!s || s->step() != SQLITE_ROW) {
            std::string ignored;
            db.exec("ROLLBACK", ignored);
            return false;
        }
        // A file SQLite has just created reads 0, which selects kUpgrades[0], the full version 1
        // schema.
        version = static_cast<int>(s->integer(0));
    }
    if (version > kSchemaVersion) {
        std::string ignored;
        db.exec("ROLLBACK", ignored);
        error = path + " has schema version " + std::to_string(version) + ", newer than this program's " +
                std::to_string(kSchemaVersion);
        return false;
    }
    // Each pass applies one step. Example: a file at version 0 with kSchemaVersion 1 runs only
    // kUpgrades[0], while a file already at 1 runs none and only rewrites the version. exec is
    // used because each entry holds many statements.
    for (int v = version; v < kSchemaVersion; ++v) {
        if (!db.exec(kUpgrades[static_cast<std::size_t>(v)], error)) {
            std::string ignored;
            db.exec("ROLLBACK", ignored);
            error = "cannot upgrade " + path + ": " + error;
            return false;
        }
    }
    // The new version is written in the same transaction as the tables, so a crash leaves either
    // the old version with no new tables or both. The number is formatted into the SQL text rather
    // than bound.
    std::string setVersion = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (!db.exec(setVersion.c_str(), error) || !db.exec("COMMIT", error)) {
        std::string ignored;
        db.exec("ROLLBACK", ignored);
        return false;
    }
    return true;
}

}  // namespace vornet::server

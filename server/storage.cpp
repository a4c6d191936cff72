#include "server/storage.h"

#include <algorithm>

#include "server/pg_storage.h"
#include "server/sqlite_storage.h"

namespace vornet::server {
namespace {

constexpr std::string_view kSqlite = "sqlite:";

using Range = std::pair<std::uint64_t, std::uint64_t>;

// Number of sequences the closed ranges cover together.
std::uint64_t unionCount(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t total = 0;
    std::uint64_t coveredTo = 0;  // sequences start at 1
    for (const auto& [from, to] : ranges) {
        std::uint64_t start = std::max(from, coveredTo + 1);
        if (to >= start) {
            total += to - start + 1;
            coveredTo = to;
        }
    }
    return total;
}

bool isPostgresUrl(const std::string& url) {
    return url.rfind("postgres://", 0) == 0 || url.rfind("postgresql://", 0) == 0;
}

}  // namespace

void addBootCounts(const BootLedger& boot, CollectorSummary& summary) {
    ++summary.boots;
    summary.dropped += unionCount(boot.dropped);
    summary.rejected += unionCount(boot.rejected);
    std::vector<Range> known = boot.stored;
    known.insert(known.end(), boot.dropped.begin(), boot.dropped.end());
    known.insert(known.end(), boot.rejected.begin(), boot.rejected.end());
    std::uint64_t covered = unionCount(std::move(known));
    summary.missing += boot.highest > covered ? boot.highest - covered : 0;
}

bool isStorageUrl(const std::string& url, std::string& why) {
    if (url.rfind(kSqlite, 0) == 0) {
        if (url.size() == kSqlite.size()) {
            why = "--db sqlite: needs a file path (sqlite:PATH)";
            return false;
        }
        return true;
    }
    if (isPostgresUrl(url)) return true;
    why = "--db must be sqlite:PATH or postgresql://[USER@]HOST[:PORT]/DATABASE";
    return false;
}

std::unique_ptr<Storage> openStorage(const std::string& url, const StorageOptions& options, std::string& error) {
    if (!isStorageUrl(url, error)) return nullptr;
    if (isPostgresUrl(url)) return openPgStorage(url, options, error);
    return openSqliteStorage(url.substr(kSqlite.size()), options, error);
}

}  // namespace vornet::server

#include "server/storage.h"

#include "server/sqlite_storage.h"

namespace vornet::server {
namespace {

constexpr std::string_view kSqlite = "sqlite:";

}  // namespace

bool isStorageUrl(const std::string& url, std::string& why) {
    if (url.rfind(kSqlite, 0) == 0) {
        if (url.size() == kSqlite.size()) {
            why = "--db sqlite: needs a file path (sqlite:PATH)";
            return false;
        }
        return true;
    }
    if (url.rfind("postgres://", 0) == 0 || url.rfind("postgresql://", 0) == 0) {
        why = "--db " + url.substr(0, url.find(':')) + ": PostgreSQL storage is not built into this program";
        return false;
    }
    why = "--db must be sqlite:PATH";
    return false;
}

std::unique_ptr<Storage> openStorage(const std::string& url, const StorageOptions& options, std::string& error) {
    if (!isStorageUrl(url, error)) return nullptr;
    return openSqliteStorage(url.substr(kSqlite.size()), options, error);
}

}  // namespace vornet::server

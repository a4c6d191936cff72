// Whole-file reading, atomic file replacement and the per-user folders. Paths are UTF-8 text;
// the platform layer converts them at the boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vornet {

// The per-user application folder (collector.json, app.json, stats.json, ...). Never cached.
std::string appDataFolder();
// The folder of the sealed token files. Never cached.
std::string tokenFolder();
// `folder` joined with `name` by the platform's separator (none added when `folder` already
// ends in a separator).
std::string joinPath(std::string_view folder, std::string_view name);
// True when a file or folder exists; throws std::filesystem::filesystem_error ("exists") for
// any other failure to query the path.
bool fileExists(const std::string& path);
// The content, or nothing when the file cannot be opened or is no regular file (a FIFO or a
// device is never opened, so a planted one cannot hang the program). Links are followed.
// Reading stops once more than 64 MiB were read.
std::optional<std::string> readWholeFile(const std::string& path);
// The content of one of the program's own state files (app.json, stats.json): nothing unless
// it is a regular file of this user, not reached through a link, of at most `maxBytes`.
std::optional<std::string> readStateFile(const std::string& path, std::size_t maxBytes = 1048576);
// Replaces the file atomically with `bytes` (through "<path>.tmp"), creating missing parent
// folders. Succeeds when the file now holds exactly `bytes`; fails with "cannot write <path>".
Result<void> writeFileAtomically(const std::string& path, std::string_view bytes);

// Creates `folder` and its missing ancestors; those it creates are open to the owner only.
// True when the folder exists afterwards.
bool createPrivateFolders(const std::string& folder);
// True when `folder` is a folder of this user that nobody else may write into (so nobody else
// can put a link or another file under a name in it). Always true on Windows, where the
// per-user folders are closed to other users by their inherited permissions.
bool isPrivateFolder(const std::string& folder);

// A file this program created, appended to through the handle that created it (never opened
// again by name, so nothing swapped in under the name meanwhile can receive its data).
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    virtual ~AppendFile() = default;
    // Writes all of `bytes` at the end; false when a write failed.
    virtual bool append(std::string_view bytes) = 0;
    // Forces what was written to the disk; false when the platform refused.
    virtual bool sync() = 0;
};

// Creates `path` as a new empty file open to the owner only, kept open for appending; nullptr
// when anything (a link included, which is never followed) already has that name, or creation
// fails.
std::unique_ptr<AppendFile> createPrivateFile(const std::string& path);

// The names in `folder` (no "." or ".."), unsorted; empty when it cannot be read.
std::vector<std::string> listFolder(const std::string& folder);
// Removes `path` and, for a folder, everything under it (links are removed, never followed).
// True when nothing is left under the name.
bool removeTree(const std::string& path);
// Best effort removal of one file.
void removeOneFile(const std::string& path);
// The last modification time of a file, Unix milliseconds; nothing when it cannot be read.
std::optional<std::int64_t> modifiedUnixMs(const std::string& path);

inline constexpr std::size_t kReadWholeFileLimit = 67108864;

}  // namespace vornet

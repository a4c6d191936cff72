#include "core/files.h"

#include "core/files_platform.h"

#include <chrono>
#include <filesystem>
#include <system_error>

namespace vornet {

namespace files_detail {

std::string readChunks(ChunkReader& reader, std::size_t limit) {
    std::string content;
    char chunk[kReadChunkSize];
    // The ceiling is checked after each append, so the result may pass it by up to one chunk;
    // a file that keeps growing can never make this loop run without end.
    while (content.size() <= limit) {
        std::ptrdiff_t got = reader.read(chunk, sizeof chunk);
        if (got <= 0) break;
        content.append(chunk, static_cast<std::size_t>(got));
    }
    return content;
}

std::string parentFolder(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && !isSeparator(path[end - 1])) --end;
    if (end == 0) return {};
    while (end > 0 && isSeparator(path[end - 1])) --end;
    return std::string(path.substr(0, end));
}

}  // namespace files_detail

std::string joinPath(std::string_view folder, std::string_view name) {
    // An unknown folder (the per-user lookups give "" when nothing can be found) must not turn
    // into a path in the root or the working folder: it stays unknown, and writes to it fail.
    if (folder.empty()) return {};
    std::string joined(folder);
    if (!files_detail::isSeparator(joined.back())) joined += files_detail::preferredSeparator();
    joined += name;
    return joined;
}

std::optional<std::string> readWholeFile(const std::string& path) {
    if (path.empty()) return std::nullopt;
    auto reader = files_detail::openForReading(path);
    if (!reader) return std::nullopt;
    return files_detail::readChunks(*reader, kReadWholeFileLimit);
}

std::optional<std::string> readStateFile(const std::string& path, std::size_t maxBytes) {
    if (path.empty()) return std::nullopt;
    auto reader = files_detail::openForReading(path, files_detail::ReadRule::OwnStateFile, maxBytes);
    if (!reader) return std::nullopt;
    std::string content = files_detail::readChunks(*reader, maxBytes);
    // Grown past the limit since it was opened: as unusable as a file that was too large.
    if (content.size() > maxBytes) return std::nullopt;
    return content;
}

Result<void> writeFileAtomically(const std::string& path, std::string_view bytes) {
    const Error cannotWrite{"cannot write " + path};
    if (path.empty()) return cannotWrite;
    std::string folder = files_detail::parentFolder(path);
    // A failure here shows up as the temporary file failing to open.
    if (!folder.empty()) files_detail::createFolders(folder);
    std::string temporary = path + ".tmp";
    // A stale staging file (or a link someone else planted under its name) goes first; the
    // staging file is then created new, so a write never lands anywhere but in our own file.
    files_detail::removeFile(temporary);
    // The data reaches the disk before the rename, so a crash right after the replace can
    // never leave an empty or partial file where a good one was.
    if (!files_detail::writeDurably(temporary, bytes) || !files_detail::replaceFile(temporary, path)) {
        files_detail::removeFile(temporary);
        return cannotWrite;
    }
    return {};
}

std::vector<std::string> listFolder(const std::string& folder) {
    std::vector<std::string> names;
    auto native = files_detail::nativePath(folder);
    if (!native) return names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(*native, error), end; !error && it != end; it.increment(error)) {
        const std::u8string name = it->path().filename().u8string();
        names.emplace_back(name.begin(), name.end());
    }
    return names;
}

bool removeTree(const std::string& path) {
    auto native = files_detail::nativePath(path);
    if (!native) return false;
    std::error_code error;
    std::filesystem::remove_all(*native, error);
    return !error && !std::filesystem::exists(std::filesystem::symlink_status(*native, error));
}

void removeOneFile(const std::string& path) {
    files_detail::removeFile(path);
}

std::optional<std::int64_t> modifiedUnixMs(const std::string& path) {
    auto native = files_detail::nativePath(path);
    if (!native) return std::nullopt;
    std::error_code error;
    const auto stamp = std::filesystem::last_write_time(*native, error);
    if (error) return std::nullopt;
    const auto system = std::chrono::file_clock::to_sys(stamp);
    return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

}  // namespace vornet

#include "collector/token.h"

#include <cstdint>
#include <cstdio>

#include "collector/token_seal.h"
#include "core/files.h"
#include "core/text.h"

namespace vornet {
namespace {

bool keptInFileName(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

std::uint32_t fnv1a(const std::string& bytes) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace

std::string tokenFileName(const std::string& collectorId) {
    std::string safe;
    safe.reserve(collectorId.size());
    bool needsSuffix = false;
    for (unsigned char c : collectorId) {
        if (keptInFileName(c)) {
            safe.push_back(static_cast<char>(c));
            needsSuffix = needsSuffix || (c >= 'A' && c <= 'Z');
        } else {
            safe.push_back('_');
            needsSuffix = true;
        }
    }
    if (needsSuffix) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(fnv1a(collectorId)));
        safe += suffix;
    }
    return "collector-" + safe + ".token";
}

std::string tokenFilePath(const std::string& collectorId) {
    return joinPath(tokenFolder(), tokenFileName(collectorId));
}

Result<void> writeToken(const std::string& collectorId, const std::string& token) {
    // Without a per-user folder there is nowhere private to keep the token: fail before any
    // file is made (never in the working folder).
    if (tokenFolder().empty()) return Error{"cannot write token: no per-user folder"};
    Result<std::string> blob = sealForUser(token);
    if (!blob) return blob.failure();
    return writeFileAtomically(tokenFilePath(collectorId), *blob);
}

Result<StoredToken> readToken(const std::string& collectorId) {
    std::string fileProblem;
    if (std::optional<std::string> blob = readWholeFile(tokenFilePath(collectorId))) {
        if (std::optional<std::string> token = unsealForUser(*blob)) {
            return StoredToken{std::move(*token), "dpapi", {}};
        }
        fileProblem =
            "stored token could not be decrypted (created by another Windows user?); re-run --enroll or "
            "--set-token";
    }
    std::optional<std::string> fromEnvironment = getEnv("VORNET_COLLECTOR_TOKEN");
    if (fromEnvironment && !fromEnvironment->empty()) {
        return StoredToken{std::move(*fromEnvironment), "environment", std::move(fileProblem)};
    }
    if (fileProblem.empty()) return Error{"no ingestion token: run with --enroll <code> or --set-token"};
    return Error{std::move(fileProblem)};
}

}  // namespace vornet

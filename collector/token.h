// The collector's bearer token, stored sealed for the current user in a file named after the
// collector id, with the environment variable VORNET_COLLECTOR_TOKEN as a fallback source.
#pragma once

#include <string>

#include "core/result.h"

namespace vornet {

// "collector-<id>[-<fnv1a>].token": unsafe bytes become '_', and a hash suffix keeps ids apart
// that would otherwise collide (replaced bytes, or case on a case-insensitive file system).
std::string tokenFileName(const std::string& collectorId);
// tokenFolder() joined with tokenFileName(collectorId).
std::string tokenFilePath(const std::string& collectorId);

// Seals the token for the current user and replaces its file; the failure says why, never
// with the token in it.
Result<void> writeToken(const std::string& collectorId, const std::string& token);

// A token read back. The caller wipes `token` once it has taken its own copy.
struct StoredToken {
    std::string token;
    std::string source;  // "dpapi" (the sealed file) or "environment"
    // Why the sealed file could not be opened when the environment supplied the token instead;
    // empty otherwise.
    std::string fileProblem;
};

// The stored token, else a non-empty VORNET_COLLECTOR_TOKEN. Fails with why the file could not
// be opened, or that no token exists.
Result<StoredToken> readToken(const std::string& collectorId);

}  // namespace vornet

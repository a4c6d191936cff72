#include "app/product_services.h"

#include <memory>

#include "collector/token.h"
#include "core/secret_string.h"
#include "net/http_client.h"

namespace vornet::app {

EnrollFunction productEnrollFunction() {
    return [](const Config& config, const std::string& code, const std::string& expectedCollectorId) {
        std::unique_ptr<HttpClient> client = createHttpClient(kUserAgent);
        if (!client) {
            EnrollResult failed;
            failed.message = "cannot create HTTP client";
            return failed;
        }
        return enroll(config, *client, code, expectedCollectorId);
    };
}

WriteTokenFunction productWriteToken() {
    return [](const std::string& collectorId, const std::string& token) { return writeToken(collectorId, token); };
}

std::function<bool(const std::string&)> productTokenReadable() {
    return [](const std::string& collectorId) {
        // Only whether it opens matters: the token is wiped before its memory is given back.
        Result<StoredToken> stored = readToken(collectorId);
        if (!stored) return false;
        secureWipe(stored->token);
        return true;
    };
}

}  // namespace vornet::app

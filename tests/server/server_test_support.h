// What the aggregator's tests share: observations and envelopes written by the collector's own
// code, a storage in a scratch folder, and an in-process server on a loopback port.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "pipeline/envelope.h"
#include "pipeline/gzip.h"
#include "server/http_server.h"
#include "server/service.h"
#include "server/storage.h"
#include "sim/common/loopback_client.h"
#include "tests/support/temp_folder.h"

namespace vornet::server::testing {

// A snapshot observation as the collector makes it; `payload` is compact JSON.
inline Observation observation(std::uint64_t sequence, std::string endpoint = "/lol-gameflow/v1/gameflow-phase",
                               std::string payload = "\"Lobby\"", int status = 200) {
    Observation o;
    o.observationId = "o" + std::to_string(sequence);
    o.sequence = sequence;
    o.observedAt = 1767225600000 + static_cast<std::int64_t>(sequence) * 1000;  // 2026-01-01 onwards
    o.api = "lcu";
    o.endpoint = std::move(endpoint);
    o.status = status;
    o.payload = std::move(payload);
    return o;
}

inline std::vector<Observation> observations(std::uint64_t from, std::uint64_t to) {
    std::vector<Observation> out;
    for (std::uint64_t s = from; s <= to; ++s) out.push_back(observation(s));
    return out;
}

// The envelope text the collector's own writer makes.
inline std::string envelope(const std::string& collectorId, const std::string& bootId,
                            const std::vector<Observation>& items, const std::vector<DroppedRange>& dropped = {},
                            const std::string& batchId = "batch_1") {
    EnvelopeInput input;
    input.collectorId = collectorId;
    input.bootId = bootId;
    input.batchId = batchId;
    input.sentAt = 1767225600000;
    input.name = "test pc";
    input.version = "0.3.0";
    input.observations = items;
    input.dropped = dropped;
    return buildEnvelope(input);
}

inline std::unique_ptr<Storage> openTestStorage(const vornet::testing::TempFolder& dir,
                                                Durability durability = Durability::Normal,
                                                const std::string& name = "agg.db") {
    std::string error;
    StorageOptions options;
    options.durability = durability;
    std::unique_ptr<Storage> storage = openStorage("sqlite:" + dir.file(name), options, error);
    if (!storage) ADD_FAILURE() << error;
    return storage;
}

// Storage, service and a plain HTTP server on 127.0.0.1, all in this process.
class TestServer {
    vornet::testing::TempFolder dir_{"parlow-agg-test"};  // first: the storage lives in it

public:
    explicit TestServer(ServiceSettings settings = quietSettings(), std::size_t maxBodyBytes = 8u << 20,
                        int requestTimeoutMs = 30000)
        : storage_(openTestStorage(dir_)) {
        service_ = std::make_unique<Service>(
            *storage_, settings, [this] { return wallMs.load(); }, [this] { return steadyMs.load(); });
        ServerSettings http;
        http.maxBodyBytes = maxBodyBytes;
        http.requestTimeoutMs = requestTimeoutMs;
        http.refused = [this](int status, std::string_view target) { service_->refusedByTransport(status, target); };
        std::string error;
        server_ = HttpServer::start(
            http, [this](const Request& r) { return service_->handle(r); }, error);
        if (!server_) ADD_FAILURE() << error;
    }
    ~TestServer() { server_.reset(); }

    static ServiceSettings quietSettings() {
        ServiceSettings s;
        s.log = false;
        return s;
    }

    Storage& storage() { return *storage_; }
    std::string dbPath() const { return dir_.file("agg.db"); }
    std::uint16_t port() const { return server_->port(); }

    sim::FetchResult post(const std::string& target, const std::string& body, sim::HeaderList headers = {}) {
        sim::FetchRequest request;
        request.method = "POST";
        request.port = port();
        request.target = target;
        request.body = body;
        request.headers = std::move(headers);
        request.headers.emplace_back("Content-Type", "application/json");
        request.timeoutMs = 20000;
        return sim::fetch(request);
    }
    sim::FetchResult get(const std::string& target, sim::HeaderList headers = {}) {
        sim::FetchRequest request;
        request.port = port();
        request.target = target;
        request.headers = std::move(headers);
        request.timeoutMs = 20000;
        return sim::fetch(request);
    }

    // Makes one invite and returns its code.
    std::string invite(int uses = 1, std::optional<std::int64_t> expiresAtMs = std::nullopt, std::string code = {}) {
        static int counter = 0;
        if (code.empty()) code = "TEST-CODE-" + std::to_string(1000 + counter++);
        InviteSpec spec;
        spec.uses = uses;
        spec.expiresAtMs = expiresAtMs;
        std::string error;
        EXPECT_TRUE(storage_->createInvites({code}, spec, wallMs.load(), error)) << error;
        return code;
    }
    // Enrolls with a fresh invite; returns {collectorId, token}.
    std::pair<std::string, std::string> enroll(const std::string& collectorId = {}) {
        JsonValue body = JsonValue::object();
        body.set("code", invite());
        if (!collectorId.empty()) body.set("collectorId", collectorId);
        sim::FetchResult r = post("/v1/enroll", writeJson(body));
        EXPECT_EQ(r.status, 201) << r.body;
        std::optional<JsonValue> answer = parseJson(r.body);
        if (!answer) return {};
        return {answer->getString("collectorId", ""), answer->getString("token", "")};
    }
    sim::FetchResult ingest(const std::string& token, const std::string& body, bool gzip = false) {
        sim::HeaderList headers = {{"Authorization", "Bearer " + token}};
        if (gzip) headers.emplace_back("Content-Encoding", "gzip");
        return post("/v1/ingest/observations", gzip ? gzipCompress(body, 6) : body, headers);
    }

    std::atomic<std::int64_t> wallMs{1767225600000};
    std::atomic<std::int64_t> steadyMs{1000000};

private:
    std::unique_ptr<Storage> storage_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<HttpServer> server_;
};

}  // namespace vornet::server::testing

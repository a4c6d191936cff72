/*
 * Command-line front end of the aggregator: runCli hands the arguments to dispatch, which picks a
 * command by the first word (and the second for invite) and calls one function per command. Each
 * command parses its own options with Options, starting after the command words, opens the
 * database named by --db, makes one or two storage calls and prints a table, JSON or plain lines.
 * Any problem is thrown, as UsageError for a bad command line or Failure for a runtime failure,
 * and is caught only in runCli, which turns it into a message and an exit status. serve differs
 * from the rest: it blocks SIGINT and SIGTERM before any storage or HTTP thread starts, runs until
 * one of them arrives, then stops the HTTP server before closing storage.
 */
#include "server/cli.h"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "server/http_server.h"
#include "server/operator_console.h"
#include "server/protocol.h"
#include "server/secrets.h"
#include "server/service.h"
#include "server/storage.h"

namespace vornet::server {
namespace {

// Prefixes every message on standard error and the listening line of serve.
constexpr const char* kProgram = "parlow-aggregator";

// Printed to standard output by dispatch for --help, -h or help, with exit status 0.
constexpr const char* kUsage = R"(usage: parlow-aggregator COMMAND [options]   (COMMAND --help for its options)
  serve             answer collectors: enrollment and observation uploads
  invite create     make invite codes          invite list     list them
  invite revoke     revoke one
  collectors        the enrolled collectors with their counts
  revoke-collector  refuse one collector's token from now on
  export            the stored observations as NDJSON
  summary           what the database holds, by endpoint and kind
)";

// The defaults and limits named here are separate literals from the ones passed to o.get and
// o.integer in serve; changing one does not change the other.
constexpr const char* kServeUsage = R"(usage: parlow-aggregator serve --db URL [options]
  --db URL               sqlite:PATH (the file is created owner-only when missing), or
                         postgresql://USER@HOST:PORT/DATABASE (several servers may share it)
  --listen ADDR:PORT     default 127.0.0.1:8443; [::1]:PORT for IPv6; port 0 picks a free one
  --tls-cert FILE        PEM certificate chain; with --tls-key serves HTTPS
  --tls-key FILE         PEM private key
  --insecure-listen      allow plain HTTP on an address other than loopback
  --path PREFIX          endpoints at PREFIX/v1/enroll and PREFIX/v1/ingest/observations
  --max-body-bytes N     largest request body (default 8388608); 413 above
  --max-decoded-bytes N  largest decoded gzip body (default 67108864); 413 above
  --durability MODE      SQLite: normal (default: WAL, synchronous=NORMAL) or full (synchronous=FULL)
  --trust-proxy          take the client address from X-Forwarded-For (behind a proxy only)
  --threads N            request handler threads (default 4)
  --request-timeout-s N  time to receive one request (default 30)
  --admin-token-file F   the operator page at / and /metrics answer only the holder of the
                         token in file F (one line, at least 16 characters, not readable by
                         others); without it there is no operator page and /metrics is open
  --quiet                no line per request on standard error
Prints one line with the address it listens on; stops cleanly on SIGINT or SIGTERM.
)";

constexpr const char* kInviteCreateUsage = R"(usage: parlow-aggregator invite create --db URL [options]
  --count N         codes to make (default 1, at most 1000)
  --uses N          enrollments each code allows (default 1)
  --expires-days D  days until the codes expire (default 30; 0: never)
  --label TEXT      a note kept with the codes
Prints one code a line.
)";

constexpr const char* kInviteListUsage = R"(usage: parlow-aggregator invite list --db URL
)";

constexpr const char* kInviteRevokeUsage = R"(usage: parlow-aggregator invite revoke --db URL CODE
)";

constexpr const char* kCollectorsUsage = R"(usage: parlow-aggregator collectors --db URL [--json]
Columns: id, name, version, enrolled at, last seen, events, games, dropped (reported),
missing (neither received nor reported dropped), state.
)";

constexpr const char* kRevokeCollectorUsage = R"(usage: parlow-aggregator revoke-collector --db URL ID
)";

constexpr const char* kExportUsage = R"(usage: parlow-aggregator export --db URL [options]
  --collector ID    only this collector's observations
  --since TIME      observed at or after TIME (ISO-8601, e.g. 2026-01-31 or 2026-01-31T12:00:00Z)
  --until TIME      observed before TIME
One observation a line, exactly as the collector sent it, in (collector, boot, sequence) order.
)";

constexpr const char* kSummaryUsage = R"(usage: parlow-aggregator summary --db URL [--json]
)";

// Thrown for any bad command line; runCli prints it and exits with status 2.
struct UsageError {
    std::string message;
};

// --name value, --name=value, bare --flag, and positional words.
class Options {
public:
    // `first` is the index of the first word after the command words (2 for single-word commands,
    // 3 for invite subcommands). --help or -h anywhere only sets `help` and parsing goes on, so an
    // unknown or malformed option still throws even when help was asked for.
    Options(int argc, char** argv, int first, std::set<std::string> valued, std::set<std::string> flags)
        : valued_(std::move(valued)), flags_(std::move(flags)) {
        for (int i = first; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                help = true;
                continue;
            }
            // Words not starting with "--" (a single-dash word included) are positional; a lone
            // "--" is kept as a positional word and does not end option parsing.
            if (arg.rfind("--", 0) != 0 || arg == "--") {
                positional.push_back(arg);
                continue;
            }
            std::string name = arg.substr(2);
            std::string value;
            bool hasValue = false;
            // Split at the first '=', so a value may itself hold '=': "--db=sqlite:a=b" gives name
            // "db" and value "sqlite:a=b".
            if (std::size_t eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                hasValue = true;
            }
            // Flags are stored with an empty value so that has() finds them; a flag given twice
            // just overwrites itself, unlike a valued option.
            if (flags_.count(name)) {
                if (hasValue) throw UsageError{"--" + name + " takes no value"};
                values_[name] = "";
            } else if (valued_.count(name)) {
                // Without '=' the next word is taken as the value whatever it looks like: "--label
                // --quiet" sets the label to "--quiet".
                if (!hasValue) {
                    if (i + 1 >= argc) throw UsageError{"--" + name + " needs a value"};
                    value = argv[++i];
                }
                // Checked after the value is read, so "--db a --db=b" fails on the second one
                // whichever form it uses.
                if (values_.count(name)) throw UsageError{"--" + name + " given twice"};
                values_[name] = value;
            } else {
                throw UsageError{"unknown option --" + name};
            }
        }
    }

    bool has(const std::string& name) const { return values_.count(name) != 0; }
    // The fallback applies only when the option is absent; "--path=" yields an empty string, not
    // the fallback.
    std::string get(const std::string& name, const std::string& fallback = {}) const {
        auto it = values_.find(name);
        return it == values_.end() ? fallback : it->second;
    }
    // Rejects an empty value as well as a missing option.
    std::string required(const std::string& name) const {
        if (!has(name) || get(name).empty()) throw UsageError{"--" + name + " is required"};
        return get(name);
    }
    // from_chars rejects a leading '+', spaces and trailing text, and the range is inclusive: with
    // min 1 and max 64, "64" passes and "65" or "4x" throws.
    long long integer(const std::string& name, long long fallback, long long min, long long max) const {
        if (!has(name)) return fallback;
        std::string text = get(name);
        long long value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
            throw UsageError{"--" + name + " must be a whole number from " + std::to_string(min) + " to " +
                             std::to_string(max)};
        return value;
    }
    // Demands exactly `count` positional words; `what` names the first missing one, so with a
    // count of 0 only the "unexpected argument" message can occur.
    void positionals(std::size_t count, const char* what) const {
        if (positional.size() < count) throw UsageError{std::string("missing ") + what};
        if (positional.size() > count) throw UsageError{"unexpected argument " + positional[count]};
    }

    bool help = false;
    std::vector<std::string> positional;

private:
    std::set<std::string> valued_;
    std::set<std::string> flags_;
    std::map<std::string, std::string> values_;
};

// Thrown for runtime failures (database, random generator, output); runCli exits with status 1.
struct Failure {
    std::string message;
};

// A malformed URL is a usage error (status 2) while a well-formed one that cannot be opened is a
// Failure (status 1).
std::unique_ptr<Storage> openDb(const Options& options, const StorageOptions& storageOptions = {}) {
    std::string url = options.required("db");
    std::string error;
    if (!isStorageUrl(url, error)) throw UsageError{error};
    std::unique_ptr<Storage> storage = openStorage(url, storageOptions, error);
    if (!storage) throw Failure{error};
    return storage;
}

// Absent times print as "-" so that table columns never hold an empty cell.
std::string timeText(std::optional<std::int64_t> ms) {
    return ms ? formatIsoUtc(*ms) : std::string("-");
}

// Each column is as wide as its widest cell over all rows, header included, measured in bytes;
// cells are separated by at least two spaces, the last cell is never padded, and trailing spaces
// left by an empty last cell are trimmed.
void printTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}

// "ADDR:PORT" or "[V6ADDR]:PORT".
void splitListen(const std::string& text, std::string& host, std::uint16_t& port) {
    std::string portText;
    // Bracketed form: "[::1]:8443" gives host "::1" and port text "8443"; a missing "]:" is
    // rejected.
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find("]:");
        if (close == std::string::npos) throw UsageError{"--listen must be ADDR:PORT or [ADDR]:PORT"};
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        // Unbracketed form needs exactly one colon, not at the start: "::1:8443" and ":8443" are
        // rejected, and "host:" fails later on its empty port.
        std::size_t colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0 || text.find(':') != colon)
            throw UsageError{"--listen must be ADDR:PORT or [ADDR]:PORT"};
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // Port 0 is accepted; the usage text gives it as picking a free port.
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || value > 65535)
        throw UsageError{"--listen port must be a number from 0 to 65535"};
    port = static_cast<std::uint16_t>(value);
}

// A textual check only, with no name lookup; the "127." prefix covers every address of the 127
// block.
bool isLoopbackAddress(const std::string& host) {
    return host == "::1" || host.rfind("127.", 0) == 0 || host == "localhost";
}

int serve(int argc, char** argv) {
    // Valued options first, then bare flags; any other option name throws.
    Options o(argc, argv, 2,
              {"db", "listen", "tls-cert", "tls-key", "path", "max-body-bytes", "max-decoded-bytes", "durability",
               "threads", "request-timeout-s", "admin-token-file"},
              {"insecure-listen", "trust-proxy", "quiet"});
    if (o.help) {
        std::fputs(kServeUsage, stdout);
        return 0;
    }
    o.positionals(0, "");
    ServerSettings server;
    splitListen(o.get("listen", "127.0.0.1:8443"), server.host, server.port);
    // Rewritten before the loopback check and the start, so "localhost" binds the IPv4 loopback
    // address only.
    if (server.host == "localhost") server.host = "127.0.0.1";
    server.certFile = o.get("tls-cert");
    server.keyFile = o.get("tls-key");
    // Either both TLS files or neither.
    if (server.certFile.empty() != server.keyFile.empty()) throw UsageError{"--tls-cert and --tls-key go together"};
    // Plain HTTP is allowed without --insecure-listen only on a loopback address.
    if (server.certFile.empty() && !isLoopbackAddress(server.host) && !o.has("insecure-listen"))
        throw UsageError{"plain HTTP on " + server.host +
                         " would send tokens in the clear: give --tls-cert and --tls-key, or --insecure-listen"};
    // Default 8 << 20 = 8388608 bytes, at most 1 << 31.
    server.maxBodyBytes = static_cast<std::size_t>(o.integer("max-body-bytes", 8 << 20, 1024, 1LL << 31));
    server.handlerThreads = static_cast<int>(o.integer("threads", 4, 1, 64));
    // Seconds become milliseconds; the largest, 3600 * 1000 = 3600000, fits an int.
    server.requestTimeoutMs = static_cast<int>(o.integer("request-timeout-s", 30, 1, 3600) * 1000);
    ServiceSettings service;
    // Default 64 << 20 = 67108864 bytes, at most 1 << 32.
    service.maxDecodedBytes = static_cast<std::size_t>(o.integer("max-decoded-bytes", 64 << 20, 1024, 1LL << 32));
    service.trustProxy = o.has("trust-proxy");
    service.log = !o.has("quiet");
    // Cookies are marked secure only when HTTPS is served.
    service.secureCookies = !server.certFile.empty();
    if (o.has("admin-token-file")) {
        std::string error;
        // required() also rejects an empty "--admin-token-file=" here.
        std::optional<std::string> token = readAdminTokenFile(o.required("admin-token-file"), error);
        if (!token) throw Failure{error};
        service.adminToken = std::move(*token);
    }
    service.pathPrefix = o.get("path");
    while (!service.pathPrefix.empty() && service.pathPrefix.back() == '/') service.pathPrefix.pop_back();
    if (!service.pathPrefix.empty() && service.pathPrefix[0] != '/') throw UsageError{"--path must start with /"};
    StorageOptions storageOptions;
    // PostgreSQL: one connection per handler thread, so that no handler waits for another's.
    storageOptions.connections = server.handlerThreads;
    std::string durability = o.get("durability", "normal");
    if (durability == "full") {
        storageOptions.durability = Durability::Full;
    } else if (durability != "normal") {
        throw UsageError{"--durability must be normal or full"};
    }

    // Every thread started from here on inherits the blocked signals; this thread takes them
    // with sigwait, so a stop request is never handled in the middle of anything.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<Storage> storage = openDb(o, storageOptions);
    // The handler and the two lambdas below hold references to storage and to this local handler,
    // which is why the server is stopped and reset before storage.
    Service handler(*storage, service, nowUnixMs, steadyNowMs);
    server.refused = [&handler](int status, std::string_view target) { handler.refusedByTransport(status, target); };
    std::string error;
    std::unique_ptr<HttpServer> http = HttpServer::start(
        server, [&handler](const Request& r) { return handler.handle(r); }, error);
    if (!http) throw Failure{error};
    // An IPv6 host is bracketed in the printed URL: "::1" prints as "[::1]".
    std::string host = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
    // Prints the port the server reports, so with port 0 the line shows the one actually bound.
    std::printf("%s: listening on %s://%s:%u%s\n", kProgram, server.certFile.empty() ? "http" : "https", host.c_str(),
                static_cast<unsigned>(http->port()), service.pathPrefix.c_str());
    // Flushed at once because standard output is buffered when it is not a terminal, and a reader
    // may be waiting for this line.
    std::fflush(stdout);
    int signal = 0;
    // A stop signal that arrived since the mask was set stays pending, and sigwait returns at once
    // with it.
    sigwait(&stopSignals, &signal);
    // The set holds only SIGINT and SIGTERM, so anything other than SIGINT is SIGTERM.
    std::fprintf(stderr, "%s: stopping (%s)\n", kProgram, signal == SIGINT ? "SIGINT" : "SIGTERM");
    // The HTTP server stops and is destroyed first, so that no handler still uses storage while it
    // closes.
    http->stop(15000);
    http.reset();
    storage.reset();  // the writer thread finishes what was queued
    std::fprintf(stderr, "%s: stopped\n", kProgram);
    return 0;
}

int inviteCreate(int argc, char** argv) {
    // Starts at word 3, past "invite create".
    Options o(argc, argv, 3, {"db", "count", "uses", "expires-days", "label"}, {});
    if (o.help) {
        std::fputs(kInviteCreateUsage, stdout);
        return 0;
    }
    o.positionals(0, "");
    InviteSpec spec;
    spec.count = static_cast<int>(o.integer("count", 1, 1, 1000));
    spec.uses = static_cast<int>(o.integer("uses", 1, 1, 1000000));
    long long days = o.integer("expires-days", 30, 0, 36500);
    spec.label = o.get("label");
    if (spec.label.size() > 256) throw UsageError{"--label is longer than 256 bytes"};
    std::unique_ptr<Storage> storage = openDb(o);
    const std::int64_t now = nowUnixMs();
    // Expiry counts from the same `now` as creation; 0 days leaves it unset, and the most, 36500
    // days, is about 3.15e15 ms, well within int64.
    if (days > 0) spec.expiresAtMs = now + days * 86400000LL;
    std::vector<std::string> codes;
    // Every code is made before any is stored, so a random failure stores none, and createInvites
    // gets them all in one call.
    for (int i = 0; i < spec.count; ++i) {
        std::optional<std::string> code = newInviteCode();
        if (!code) throw Failure{"the system random generator failed"};
        codes.push_back(*code);
    }
    std::string error;
    if (!storage->createInvites(codes, spec, now, error)) throw Failure{"cannot store the invites: " + error};
    for (const std::string& code : codes) std::printf("%s\n", code.c_str());
    return 0;
}

int inviteList(int argc, char** argv) {
    Options o(argc, argv, 3, {"db"}, {});
    if (o.help) {
        std::fputs(kInviteListUsage, stdout);
        return 0;
    }
    o.positionals(0, "");
    std::unique_ptr<Storage> storage = openDb(o);
    std::vector<InviteInfo> invites;
    std::string error;
    if (!storage->listInvites(invites, error)) throw Failure{"cannot read the invites: " + error};
    const std::int64_t now = nowUnixMs();
    std::vector<std::vector<std::string>> rows = {{"CODE", "USED", "USES", "CREATED", "EXPIRES", "STATE", "LABEL"}};
    for (const InviteInfo& i : invites) {
        // Checked in this order: revoked beats used-up, which beats expired; an expiry exactly at
        // `now` already counts as expired.
        std::string state = i.revokedAtMs                            ? "revoked"
                            : i.used >= i.uses                       ? "used-up"
                            : i.expiresAtMs && *i.expiresAtMs <= now ? "expired"
                                                                     : "active";
        rows.push_back({i.code, std::to_string(i.used), std::to_string(i.uses), timeText(i.createdAtMs),
                        timeText(i.expiresAtMs), state, i.label});
    }
    printTable(rows);
    return 0;
}

// Shared by "invite revoke" (words from 3, invite true) and "revoke-collector" (words from 2,
// invite false).
int revokeCommand(int argc, char** argv, int first, const char* usage, const char* what, bool invite) {
    Options o(argc, argv, first, {"db"}, {});
    if (o.help) {
        std::fputs(usage, stdout);
        return 0;
    }
    o.positionals(1, what);
    // An invite code is normalized before the lookup; a collector id is used exactly as typed.
    std::string key = invite ? normalizeInviteCode(o.positional[0]) : o.positional[0];
    std::unique_ptr<Storage> storage = openDb(o);
    std::string error;
    RevokeStatus status =
        invite ? storage->revokeInvite(key, nowUnixMs(), error) : storage->revokeCollector(key, nowUnixMs(), error);
    switch (status) {
        case RevokeStatus::Revoked:
            // For an invite the output names it only as "the invite", keeping the code off the
            // screen.
            std::printf("revoked %s\n", invite ? "the invite" : key.c_str());
            return 0;
        case RevokeStatus::AlreadyRevoked:
            std::printf("%s was already revoked\n", invite ? "the invite" : key.c_str());
            return 0;
        case RevokeStatus::NotFound:
            // The code itself stays out of the message: it is a secret.
            throw Failure{invite ? std::string("no such invite") : "no collector " + key};
        case RevokeStatus::Failed:
            // Failed leaves the switch and reaches the throw below with the storage's error.
            break;
    }
    throw Failure{"cannot revoke: " + error};
}

JsonValue collectorJson(const CollectorSummary& c) {
    JsonValue j = JsonValue::object();
    j.set("id", c.id);
    j.set("name", c.name);
    j.set("version", c.version);
    j.set("enrolledAt", formatIsoUtc(c.enrolledAtMs));
    // JSON null when the collector has never been seen.
    j.set("lastSeen", c.lastSeenMs ? JsonValue(formatIsoUtc(*c.lastSeenMs)) : JsonValue());
    j.set("revoked", c.revokedAtMs.has_value());
    j.set("events", c.events);
    j.set("games", c.games);
    j.set("boots", c.boots);
    j.set("dropped", c.dropped);
    j.set("rejected", c.rejected);
    j.set("missing", c.missing);
    j.set("batches", c.batches);
    j.set("bodyBytes", c.bodyBytes);
    j.set("rawBytes", c.rawBytes);
    return j;
}

int collectors(int argc, char** argv) {
    Options o(argc, argv, 2, {"db"}, {"json"});
    if (o.help) {
        std::fputs(kCollectorsUsage, stdout);
        return 0;
    }
    o.positionals(0, "");
    std::unique_ptr<Storage> storage = openDb(o);
    std::vector<CollectorSummary> list;
    std::string error;
    if (!storage->listCollectors(list, error)) throw Failure{"cannot read the collectors: " + error};
    // One JSON array on a single line, with fields the table leaves out: boots, rejected, batches
    // and byte counts.
    if (o.has("json")) {
        JsonValue all = JsonValue::array();
        for (const CollectorSummary& c : list) all.push(collectorJson(c));
        std::printf("%s\n", writeJson(all).c_str());
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {
        {"ID", "NAME", "VERSION", "ENROLLED", "LAST-SEEN", "EVENTS", "GAMES", "DROPPED", "MISSING", "STATE"}};
    for (const CollectorSummary& c : list)
        rows.push_back({c.id, c.name.empty() ? "-" : c.name, c.version.empty() ? "-" : c.version,
                        timeText(c.enrolledAtMs), timeText(c.lastSeenMs), std::to_string(c.events),
                        std::to_string(c.games), std::to_string(c.dropped), std::to_string(c.missing),
                        c.revokedAtMs ? "revoked" : "active"});
    printTable(rows);
    return 0;
}

std::optional<std::int64_t> timeOption(const Options& o, const std::string& name) {
    if (!o.has(name)) return std::nullopt;
    std::optional<std::int64_t> ms = parseIsoTime(o.get(name));
    // Any text parseIsoTime refuses is a usage error, so an unreadable time is never silently
    // ignored.
    if (!ms) throw UsageError{"--" + name + " must be an ISO-8601 time such as 2026-01-31T12:00:00Z"};
    return ms;
}

int exportCommand(int argc, char** argv) {
    Options o(argc, argv, 2, {"db", "collector", "since", "until"}, {});
    if (o.help) {
        std::fputs(kExportUsage, stdout);
        return 0;
    }
    o.positionals(0, "");
    ExportFilter filter;
    if (o.has("collector")) filter.collectorId = o.get("collector");
    filter.sinceMs = timeOption(o, "since");
    filter.untilMs = timeOption(o, "until");
    std::unique_ptr<Storage> storage = openDb(o);
    std::string error;
    bool writeFailed = false;
    bool ok = storage->exportObservations(
        filter,
        [&](std::string_view raw) {
            // Each raw observation is followed by one newline; returning false asks the export to
            // stop at the first failed write.
            if (std::fwrite(raw.data(), 1, raw.size(), stdout) != raw.size() || std::fputc('\n', stdout) == EOF) {
                writeFailed = true;
                return false;
            }
            return true;
        },
        error);
    // The flush is checked too, since buffered data may fail only when it is written out.
    if (std::fflush(stdout) != 0) writeFailed = true;
    // A write failure is reported ahead of any storage error.
    if (writeFailed) throw Failure{"cannot write to standard output"};
    if (!ok) throw Failure{"cannot read the observations: " + error};
    return 0;
}

int summary(int argc, char** argv) {
    Options o(argc, argv, 2, {"db"}, {"json"});
    if (o.help) {
        std::fputs(kSummaryUsage, stdout);
        return 0;
    }
    o.positionals(0, "");
    std::unique_ptr<Storage> storage = openDb(o);
    std::vector<CollectorSummary> list;
    std::vector<EndpointCount> endpoints;
    std::string error;
    // endpointCounts runs only when listCollectors succeeded; both share one error string.
    if (!storage->listCollectors(list, error) || !storage->endpointCounts(endpoints, error))
        throw Failure{"cannot read the database: " + error};
    // Totals over all collectors, printed both in the JSON form and in the closing line of the
    // table form.
    std::uint64_t events = 0, games = 0, dropped = 0, missing = 0, rejected = 0, body = 0, raw = 0, batches = 0;
    for (const CollectorSummary& c : list) {
        events += c.events;
        games += c.games;
        dropped += c.dropped;
        missing += c.missing;
        rejected += c.rejected;
        body += c.bodyBytes;
        raw += c.rawBytes;
        batches += c.batches;
    }
    if (o.has("json")) {
        JsonValue out = JsonValue::object();
        out.set("collectors", static_cast<std::uint64_t>(list.size()));
        out.set("events", events);
        out.set("games", games);
        out.set("batches", batches);
        out.set("bodyBytes", body);
        out.set("rawBytes", raw);
        out.set("dropped", dropped);
        out.set("rejected", rejected);
        out.set("missing", missing);
        JsonValue byEndpoint = JsonValue::array();
        for (const EndpointCount& e : endpoints) {
            JsonValue entry = JsonValue::object();
            entry.set("api", e.api);
            entry.set("endpoint", e.endpoint);
            entry.set("kind", e.kind);
            entry.set("count", e.count);
            byEndpoint.push(std::move(entry));
        }
        out.set("endpoints", byEndpoint);
        std::printf("%s\n", writeJson(out).c_str());
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"API", "ENDPOINT", "KIND", "COUNT"}};
    for (const EndpointCount& e : endpoints) rows.push_back({e.api, e.endpoint, e.kind, std::to_string(e.count)});
    printTable(rows);
    std::printf(
        "collectors %zu, observations %llu, games %llu, batches %llu, bytes received %llu (decoded %llu), "
        "dropped %llu, rejected %llu, missing %llu\n",
        list.size(), static_cast<unsigned long long>(events), static_cast<unsigned long long>(games),
        static_cast<unsigned long long>(batches), static_cast<unsigned long long>(body),
        static_cast<unsigned long long>(raw), static_cast<unsigned long long>(dropped),
        static_cast<unsigned long long>(rejected), static_cast<unsigned long long>(missing));
    return 0;
}

int dispatch(int argc, char** argv) {
    // Only the program name: no command word to dispatch on.
    if (argc < 2) throw UsageError{"a command is required (try --help)"};
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "serve") return serve(argc, argv);
    if (command == "invite") {
        // Empty when nothing follows "invite", which yields its own message below.
        std::string sub = argc > 2 ? argv[2] : "";
        if (sub == "create") return inviteCreate(argc, argv);
        if (sub == "list") return inviteList(argc, argv);
        if (sub == "revoke") return revokeCommand(argc, argv, 3, kInviteRevokeUsage, "invite code", true);
        // Help for invite alone prints all three subcommand usages.
        if (sub == "--help" || sub == "-h") {
            std::fputs(kInviteCreateUsage, stdout);
            std::fputs(kInviteListUsage, stdout);
            std::fputs(kInviteRevokeUsage, stdout);
            return 0;
        }
        throw UsageError{sub.empty() ? "invite needs create, list or revoke" : "unknown invite command " + sub};
    }
    if (command == "collectors") return collectors(argc, argv);
    if (command == "revoke-collector")
        return revokeCommand(argc, argv, 2, kRevokeCollectorUsage, "collector id", false);
    if (command == "export") return exportCommand(argc, argv);
    if (command == "summary") return summary(argc, argv);
    throw UsageError{"unknown command " + command + " (try --help)"};
}

}  // namespace

// Exit status 0 on success, 2 for a bad command line, 1 for any runtime failure or standard
// exception such as a failed allocation; other thrown types are not caught here.
int runCli(int argc, char** argv) {
    try {
        return dispatch(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.message.c_str());
        return 2;
    } catch (const Failure& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.message.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 1;
    }
}

}  // namespace vornet::server

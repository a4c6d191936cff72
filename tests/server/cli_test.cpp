// The parlow-aggregator program itself: exit codes and one-line messages of every command, and
// a served database that survives a stop and a restart.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "server/secrets.h"
#include "tests/server/server_test_support.h"
#include "tests/support/child_process_posix.h"
#include "tests/support/wait.h"

namespace vornet::server {
namespace {

using vornet::testing::ChildProcess;
using vornet::testing::TempFolder;
using vornet::testing::waitUntil;

// Result of one run. exit is the exit status, or -1 when the shell did not exit normally; out and
// err hold the whole captured streams, or are empty when a file cannot be read.
struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

// Wraps arg in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so a'b becomes 'a'\''b'. No other character is special inside single quotes.
std::string quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the program through std::system, sending stdout and stderr to out.txt and err.txt in dir
// and reading stdin from /dev/null, so a command that reads input gets end of file instead of
// waiting. The next run in the same folder overwrites both files, which is why their text is
// copied into the Outcome here.
Outcome run(const TempFolder& dir, const std::vector<std::string>& args) {
    std::string command = quote(PARLOW_AGGREGATOR);
    for (const std::string& a : args) command += " " + quote(a);
    command += " >" + quote(dir.file("out.txt")) + " 2>" + quote(dir.file("err.txt")) + " </dev/null";
    int status = std::system(command.c_str());
    Outcome r;
    // WEXITSTATUS has meaning only when WIFEXITED is true.
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readWholeFile(dir.file("out.txt")).value_or("");
    r.err = readWholeFile(dir.file("err.txt")).value_or("");
    return r;
}

// Splits on newlines with getline. A trailing newline adds no empty last line, and empty text
// gives no lines, so the one-line checks accept a message that ends in a newline.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Each case runs the program once; an error must be exactly one line on stderr that starts
// with the program's name and holds the expected words.
TEST(Cli, ExitCodesAndMessages) {
    TempFolder dir("parlow-agg-cli");
    // The sqlite: prefix names the engine; this one file serves every case that needs a valid
    // database.
    const std::string db = "sqlite:" + dir.file("a.db");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        const char* stderrHas;  // with exit 0: stdout has
    };
    // In this table, exit 2 marks a mistake in the arguments, exit 1 a failure while doing the
    // work (database, certificate, unknown invite or collector), and 0 success.
    const Case cases[] = {
        {"no command", {}, 2, "a command is required"},
        {"help", {"--help"}, 0, "usage: parlow-aggregator COMMAND"},
        {"unknown command", {"frobnicate"}, 2, "unknown command frobnicate"},
        {"serve help", {"serve", "--help"}, 0, "usage: parlow-aggregator serve"},
        {"invite create help", {"invite", "create", "--help"}, 0, "usage: parlow-aggregator invite create"},
        {"collectors help", {"collectors", "--help"}, 0, "usage: parlow-aggregator collectors"},
        {"export help", {"export", "--help"}, 0, "usage: parlow-aggregator export"},
        {"revoke-collector help", {"revoke-collector", "--help"}, 0, "usage: parlow-aggregator revoke-collector"},
        {"serve without db", {"serve"}, 2, "--db is required"},
        {"db of no engine", {"serve", "--db", "mysql://x"}, 2, "--db must be sqlite:PATH"},
        {"postgres unreachable",
         {"invite", "list", "--db", "postgres://127.0.0.1:1/x?connect_timeout=5"},
         1,
         "cannot connect to the database"},
        {"unknown option", {"serve", "--db", db, "--colour"}, 2, "unknown option --colour"},
        {"option without value", {"serve", "--db"}, 2, "--db needs a value"},
        {"plain HTTP on a public address", {"serve", "--db", db, "--listen", "0.0.0.0:0"}, 2, "--insecure-listen"},
        {"listen without port", {"serve", "--db", db, "--listen", "127.0.0.1"}, 2, "--listen must be"},
        {"certificate without key", {"serve", "--db", db, "--tls-cert", "c.pem"}, 2, "go together"},
        {"durability unknown", {"serve", "--db", db, "--durability", "max"}, 2, "--durability"},
        {"certificate missing",
         {"serve", "--db", db, "--listen", "127.0.0.1:0", "--tls-cert", dir.file("none.pem"), "--tls-key",
          dir.file("none.key")},
         1,
         "cannot load the certificate"},
        {"database folder missing",
         {"invite", "create", "--db", "sqlite:" + dir.file("no/such/dir.db")},
         1,
         "cannot open"},
        {"invite without subcommand", {"invite"}, 2, "invite needs create, list or revoke"},
        {"invite count 0", {"invite", "create", "--db", db, "--count", "0"}, 2, "--count must be a whole number"},
        {"invite revoke without code", {"invite", "revoke", "--db", db}, 2, "missing invite code"},
        {"invite revoke unknown", {"invite", "revoke", "--db", db, "NOPE-NOPE-NOPE"}, 1, "no such invite"},
        {"revoke unknown collector", {"revoke-collector", "--db", db, "nobody"}, 1, "no collector nobody"},
        {"revoke-collector extra argument", {"revoke-collector", "--db", db, "a", "b"}, 2, "unexpected argument b"},
        {"export bad time", {"export", "--db", db, "--since", "yesterday"}, 2, "--since must be an ISO-8601 time"},
        {"export empty", {"export", "--db", db}, 0, ""},
        {"collectors empty", {"collectors", "--db", db}, 0, "ID  NAME  VERSION  ENROLLED  LAST-SEEN"},
    };
    for (const Case& c : cases) {
        Outcome r = run(dir, c.args);
        EXPECT_EQ(r.exit, c.exit) << c.name << "\nstdout: " << r.out << "\nstderr: " << r.err;
        if (c.exit == 0) {
            // With exit 0 the expected words are looked for on stdout. The export empty row
            // expects an empty string, which find matches at 0, so that row checks only the exit
            // code and a silent stderr.
            EXPECT_NE(r.out.find(c.stderrHas), std::string::npos) << c.name << ": " << r.out;
            EXPECT_EQ(r.err, "") << c.name;
        } else {
            std::vector<std::string> errLines = lines(r.err);
            // Exactly one line, as counted by lines().
            ASSERT_EQ(errLines.size(), 1u) << c.name << ": " << r.err;
            // rfind from position 0 can only match at the start, so this tests for a prefix of the
            // program's name and a colon.
            EXPECT_EQ(errLines[0].rfind("parlow-aggregator: ", 0), 0u) << c.name << ": " << r.err;
            EXPECT_NE(errLines[0].find(c.stderrHas), std::string::npos) << c.name << ": " << r.err;
            EXPECT_EQ(r.out, "") << c.name;
        }
    }
}

// Makes three codes with two uses each and a label, revokes one as a user might type it, and
// revokes it again. The list must then show two active rows and one revoked.
TEST(Cli, InvitesAreMadeListedAndRevoked) {
    TempFolder dir("parlow-agg-cli");
    const std::string db = "sqlite:" + dir.file("a.db");
    Outcome made = run(dir, {"invite", "create", "--db", db, "--count", "3", "--uses", "2", "--label", "team a"});
    ASSERT_EQ(made.exit, 0) << made.err;
    std::vector<std::string> codes = lines(made.out);
    ASSERT_EQ(codes.size(), 3u);
    // Three groups of four characters joined by hyphens, from an alphabet without 0, 1, I, L, O, U
    // and V.
    const std::regex form("^[2-9A-HJKMNP-TW-Z]{4}-[2-9A-HJKMNP-TW-Z]{4}-[2-9A-HJKMNP-TW-Z]{4}$");
    for (const std::string& code : codes) EXPECT_TRUE(std::regex_match(code, form)) << code;
    // Revoked as typed: lower case, blanks around it.
    std::string typed = "  " + codes[1] + " ";
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Exit 0 shows that the typed form was trimmed and its case folded so that it matched
    // codes[1].
    Outcome revoked = run(dir, {"invite", "revoke", "--db", db, typed});
    EXPECT_EQ(revoked.exit, 0) << revoked.err;
    EXPECT_EQ(revoked.out.find(codes[1]), std::string::npos);  // the code is not echoed
    // A second revoke is not an error: it exits 0 with an already revoked note.
    Outcome again = run(dir, {"invite", "revoke", "--db", db, codes[1]});
    EXPECT_EQ(again.exit, 0);
    EXPECT_NE(again.out.find("already revoked"), std::string::npos);
    Outcome list = run(dir, {"invite", "list", "--db", db});
    ASSERT_EQ(list.exit, 0) << list.err;
    std::vector<std::string> rows = lines(list.out);
    // One line more than the three invites.
    ASSERT_EQ(rows.size(), 4u) << list.out;
    int active = 0, revokedRows = 0;
    for (const std::string& row : rows) {
        // A bool adds 0 or 1. The blanks around each word keep it from matching inside another
        // field.
        active += row.find(" active ") != std::string::npos;
        revokedRows += row.find(" revoked ") != std::string::npos;
        // find returning 0 picks the row that begins with the first code, and that row must show
        // the label.
        if (row.find(codes[0]) == 0) {
            EXPECT_NE(row.find("team a"), std::string::npos);
        }
    }
    EXPECT_EQ(active, 2);
    EXPECT_EQ(revokedRows, 1);
}

// A served database: enroll with a code from `invite create`, upload, stop with SIGTERM,
// restart on another port, resend; then revoke the collector.
class ServedDatabase {
public:
    // Holds a reference to dir, which must outlive this object; the database and serve.log stay in
    // it across restarts.
    explicit ServedDatabase(TempFolder& dir) : dir_(dir) {}
    bool start(const std::vector<std::string>& extra = {}) {
        // The old log is removed first, so that a previous run's listening line cannot be read as
        // this run's port.
        std::filesystem::remove(dir_.file("serve.log"));
        // Port 0 lets the system choose, so the port can only be learned from the log line matched
        // below.
        std::vector<std::string> args = {PARLOW_AGGREGATOR, "serve",      "--db", "sqlite:" + dir_.file("a.db"),
                                         "--listen",        "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        // Assigning a new ChildProcess replaces the one from the previous start.
        process_ = std::make_unique<ChildProcess>(args, std::vector<std::string>{}, dir_.file("serve.log"));
        const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
        // False when no listening line appears within the wait.
        return waitUntil(
            [&] {
                std::smatch m;
                std::string log = readWholeFile(dir_.file("serve.log")).value_or("");
                if (!std::regex_search(log, m, listening)) return false;
                // port keeps its old value until the line is found.
                port = static_cast<std::uint16_t>(std::stoi(m[1]));
                return true;
            },
            20000);
    }
    // Sends sig and waits up to 20000 ms. The tests expect an exit code of 0 for both SIGTERM and
    // SIGINT.
    std::optional<int> stop(int sig) { return process_->stop(20000, sig); }
    // Adds no Content-Type header, so callers pass one when the body needs it, as the sign-in form
    // requests do.
    sim::FetchResult post(const std::string& target, const std::string& body, sim::HeaderList headers = {}) {
        sim::FetchRequest request;
        request.method = "POST";
        request.port = port;
        request.target = target;
        request.body = body;
        request.headers = std::move(headers);
        request.timeoutMs = 20000;
        return sim::fetch(request);
    }
    std::string log() const { return readWholeFile(dir_.file("serve.log")).value_or(""); }
    sim::FetchResult get(const std::string& target, sim::HeaderList headers = {}) {
        sim::FetchRequest request;
        request.port = port;
        request.target = target;
        request.headers = std::move(headers);
        request.timeoutMs = 20000;
        return sim::fetch(request);
    }
    int pid() const { return process_->pid(); }

    // Public, and zero until start has read the log; post and get use whatever it holds.
    std::uint16_t port = 0;

private:
    TempFolder& dir_;
    std::unique_ptr<ChildProcess> process_;
};

TEST(Cli, ServeStopsCleanlyAndARestartKeepsEverything) {
    TempFolder dir("parlow-agg-cli");
    const std::string db = "sqlite:" + dir.file("a.db");
    Outcome made = run(dir, {"invite", "create", "--db", db});
    ASSERT_EQ(made.exit, 0) << made.err;
    // at(0) throws instead of reading past an empty output.
    const std::string code = lines(made.out).at(0);

    ServedDatabase served(dir);
    ASSERT_TRUE(served.start()) << served.log();
    sim::FetchResult enrolled = served.post("/v1/enroll", "{\"code\":\"" + code + "\",\"collectorId\":\"pc-9\"}");
    ASSERT_EQ(enrolled.status, 201) << enrolled.body;
    const std::string token = parseJson(enrolled.body)->getString("token", "");
    const sim::HeaderList auth = {{"Authorization", "Bearer " + token}};
    // Observations 1 to 3. The resend after the restart repeats them, so the server must report o1
    // to o3 as duplicates.
    std::vector<Observation> first = testing::observations(1, 3);
    sim::FetchResult up = served.post("/v1/ingest/observations", testing::envelope("pc-9", "boot_1", first), auth);
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(served.stop(SIGTERM), std::optional<int>(0)) << served.log();
    // Neither the invite code nor the token reached the log; the database holds the token's
    // hash only.
    EXPECT_EQ(served.log().find(code), std::string::npos);
    EXPECT_EQ(served.log().find(token), std::string::npos);
    // The WAL file is read as well, because recent writes may still sit there and not yet be in
    // the main database file.
    std::string file = readWholeFile(dir.file("a.db")).value_or("") + readWholeFile(dir.file("a.db-wal")).value_or("");
    EXPECT_EQ(file.find(token), std::string::npos);
    // The SHA-256 hex digest of the token must be present where the token itself is absent.
    EXPECT_NE(file.find(sha256Hex(token)), std::string::npos);

    // The restart reopens the same database, and port is overwritten with the new one.
    ASSERT_TRUE(served.start()) << served.log();
    // Observations 1 to 5, gzipped at level 6 and sent with a Content-Encoding header. o1 to o3
    // come back as duplicates and o4 and o5 as accepted, and the totals count 5 events across both
    // runs.
    std::vector<Observation> resent = testing::observations(1, 5);
    sim::FetchResult again =
        served.post("/v1/ingest/observations", gzipCompress(testing::envelope("pc-9", "boot_1", resent), 6),
                    {auth[0], {"Content-Encoding", "gzip"}});
    ASSERT_EQ(again.status, 200) << again.body;
    std::optional<Acknowledgement> ack = parseAcknowledgement(again.body);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->accepted, (std::set<std::string>{"o4", "o5"}));
    EXPECT_EQ(ack->duplicates, (std::set<std::string>{"o1", "o2", "o3"}));
    ASSERT_TRUE(ack->totals.has_value());
    EXPECT_EQ(ack->totals->events, 5u);

    // Export prints one JSON line per observation, compared here with appendObservationJson of the
    // five resent ones in order.
    Outcome exported = run(dir, {"export", "--db", db, "--collector", "pc-9"});
    ASSERT_EQ(exported.exit, 0) << exported.err;
    std::string expected;
    for (const Observation& o : resent) {
        appendObservationJson(expected, o);
        expected += '\n';
    }
    EXPECT_EQ(exported.out, expected);
    Outcome listed = run(dir, {"collectors", "--db", db});
    ASSERT_EQ(listed.exit, 0) << listed.err;
    std::vector<std::string> rows = lines(listed.out);
    // A header line plus the one collector.
    ASSERT_EQ(rows.size(), 2u) << listed.out;
    std::istringstream fields(rows[1]);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // id, name (two words here), version, enrolled, last seen, events, games, dropped, missing, state
    ASSERT_EQ(f.size(), 11u) << rows[1];
    EXPECT_EQ(f[0], "pc-9");
    // Because the name takes two fields, index 6 is events (5) and index 9 is missing (0).
    EXPECT_EQ(f[6], "5");
    EXPECT_EQ(f[9], "0");
    EXPECT_EQ(f[10], "active");

    // The collector is revoked through a separate process while serve runs. The next upload with
    // the old token must get 401 without a restart.
    Outcome revoked = run(dir, {"revoke-collector", "--db", db, "pc-9"});
    ASSERT_EQ(revoked.exit, 0) << revoked.err;
    sim::FetchResult refused = served.post("/v1/ingest/observations", testing::envelope("pc-9", "boot_1", first), auth);
    EXPECT_EQ(refused.status, 401) << refused.body;
    // SIGINT must end serve with exit 0, just as SIGTERM did.
    EXPECT_EQ(served.stop(SIGINT), std::optional<int>(0)) << served.log();
}

// Each case starts serve with a flawed admin token file: it must refuse to start, in one line,
// rather than serve an operator page anyone could guess or read the token of.
TEST(Cli, AdminTokenFileIsCheckedBeforeServing) {
    TempFolder dir("parlow-agg-cli");
    const std::string db = "sqlite:" + dir.file("a.db");
    // Writes text to a file in dir and then sets its mode. The temporary stream closes at the end
    // of its statement, before the permissions change.
    auto tokenFile = [&](const std::string& name, const std::string& text, std::filesystem::perms mode) {
        std::ofstream(dir.file(name)) << text;
        std::filesystem::permissions(dir.file(name), mode);
        return dir.file(name);
    };
    using P = std::filesystem::perms;
    const P ownerOnly = P::owner_read | P::owner_write;
    struct Case {
        const char* name;
        std::string file;
        const char* stderrHas;
    };
    // A missing file, one readable by others, six characters, two lines and an empty file: each
    // must stop serve with exit 1 and one line on stderr.
    const Case cases[] = {
        {"missing", dir.file("nothing"), "cannot read the admin token file"},
        {"readable by anyone", tokenFile("open", "0123456789abcdefXYZ\n", ownerOnly | P::others_read),
         "may be read by anyone"},
        {"too short", tokenFile("short", "abc123\n", ownerOnly), "at least 16 characters"},
        {"two lines", tokenFile("lines", "0123456789abcdef\nsecond line\n", ownerOnly), "one line"},
        {"empty", tokenFile("empty", "", ownerOnly), "at least 16 characters"},
    };
    for (const Case& c : cases) {
        // A valid loopback listen address leaves the token file as the only reason for refusal.
        Outcome r = run(dir, {"serve", "--db", db, "--listen", "127.0.0.1:0", "--admin-token-file", c.file});
        EXPECT_EQ(r.exit, 1) << c.name << ": " << r.err;
        std::vector<std::string> errLines = lines(r.err);
        ASSERT_EQ(errLines.size(), 1u) << c.name << ": " << r.err;
        EXPECT_NE(errLines[0].find(c.stderrHas), std::string::npos) << c.name << ": " << r.err;
    }
}

// The admin token is read from a file: it is not on the command line (ps shows that), and no
// sign-in, right or wrong, and no bearer request writes it to the log.
TEST(Cli, AdminTokenReachesNeitherTheCommandLineNorTheLog) {
    TempFolder dir("parlow-agg-cli");
    // A random token, so finding it anywhere cannot be a match with fixed text.
    const std::string token = "Adm1n-" + *randomHexText(16);
    { std::ofstream(dir.file("admin-token")) << token << "\n"; }
    // Owner read and write only; the earlier test shows serve refuses a token file that others may
    // read.
    std::filesystem::permissions(dir.file("admin-token"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ServedDatabase served(dir);
    ASSERT_TRUE(served.start({"--admin-token-file", dir.file("admin-token")})) << served.log();
    // /proc/PID/cmdline holds the arguments separated by NUL bytes. find works across them, so the
    // flag is found while the token value must not be.
    const std::string cmdline = readWholeFile("/proc/" + std::to_string(served.pid()) + "/cmdline").value_or("");
    EXPECT_NE(cmdline.find("--admin-token-file"), std::string::npos);
    EXPECT_EQ(cmdline.find(token), std::string::npos);

    const sim::HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The token with one extra character is refused.
    EXPECT_EQ(served.post("/login", "token=" + token + "x", form).status, 401);
    sim::FetchResult in = served.post("/login", "token=" + token, form);
    EXPECT_EQ(in.status, 303) << in.body;
    // The token also works as a bearer header on /metrics; without a header the answer is 401.
    EXPECT_EQ(served.get("/metrics", {{"Authorization", "Bearer " + token}}).status, 200);
    EXPECT_EQ(served.get("/metrics").status, 401);
    EXPECT_EQ(
        served.get("/operator/data", {{"Cookie", in.header("set-cookie").substr(0, in.header("set-cookie").find(';'))}})
            .status,
        200);
    // The first 10 characters alone, used as a bearer, are refused.
    EXPECT_EQ(served.get("/operator/data", {{"Authorization", "Bearer " + token.substr(0, 10)}}).status, 401);
    EXPECT_EQ(served.stop(SIGTERM), std::optional<int>(0)) << served.log();
    const std::string log = served.log();
    // The requests were logged, the token never.
    EXPECT_NE(log.find("POST /login 401 operator sign-in refused"), std::string::npos) << log;
    EXPECT_NE(log.find("POST /login 303 operator signed in"), std::string::npos) << log;
    // Searching for the 10-character prefix covers both the full token and the truncated bearer
    // sent above.
    EXPECT_EQ(log.find(token.substr(0, 10)), std::string::npos) << log;
}

// SIGTERM while collectors upload: the program exits 0, and every observation it acknowledged
// is in the database afterwards (answers that never came are the client's to resend).
TEST(Cli, StopDuringUploadsLosesNothingAcknowledged) {
    TempFolder dir("parlow-agg-cli");
    const std::string db = "sqlite:" + dir.file("a.db");
    // One code with four uses lets all four clients enroll.
    Outcome made = run(dir, {"invite", "create", "--db", db, "--uses", "4"});
    ASSERT_EQ(made.exit, 0) << made.err;
    const std::string code = lines(made.out).at(0);
    ServedDatabase served(dir);
    ASSERT_TRUE(served.start()) << served.log();
    constexpr int kClients = 4;
    std::vector<std::string> tokens;
    for (int i = 0; i < kClients; ++i) {
        sim::FetchResult e =
            served.post("/v1/enroll", "{\"code\":\"" + code + "\",\"collectorId\":\"pc-" + std::to_string(i) + "\"}");
        ASSERT_EQ(e.status, 201) << e.body;
        tokens.push_back(parseJson(e.body)->getString("token", ""));
    }
    std::atomic<int> answered{0};
    // Each thread writes only its own slot, and the main thread reads the slots after join.
    std::vector<std::vector<std::string>> acknowledged(kClients);  // "pc-i o<n>" per client
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            const std::string id = "pc-" + std::to_string(i);
            // Until the server stops answering: batches of 10, the next one after each answer.
            for (std::uint64_t first = 1; first < 100000; first += 10) {
                sim::FetchResult r = served.post("/v1/ingest/observations",
                                                 testing::envelope(id, "boot", testing::observations(first, first + 9)),
                                                 {{"Authorization", "Bearer " + tokens[static_cast<std::size_t>(i)]}});
                // Any answer other than 200, including a failed fetch while the server stops, ends
                // this client's loop.
                if (r.status != 200) break;
                std::optional<Acknowledgement> ack = parseAcknowledgement(r.body);
                ASSERT_TRUE(ack.has_value());
                for (const std::string& o : ack->accepted)
                    acknowledged[static_cast<std::size_t>(i)].push_back(id + " " + o);
                ++answered;
            }
        });
    // Stops only after at least 20 answers in total, so acknowledged data exists when SIGTERM
    // arrives.
    ASSERT_TRUE(waitUntil([&] { return answered.load() >= 20; }, 30000));
    std::optional<int> exit = served.stop(SIGTERM);
    // Joined after the stop: with the server gone, each client's next request fails and its loop
    // ends.
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(exit, std::optional<int>(0)) << served.log();

    std::size_t total = 0;
    for (int i = 0; i < kClients; ++i) {
        const std::string id = "pc-" + std::to_string(i);
        Outcome exported = run(dir, {"export", "--db", db, "--collector", id});
        ASSERT_EQ(exported.exit, 0) << exported.err;
        std::set<std::string> stored;
        for (const std::string& line : lines(exported.out)) {
            std::optional<JsonValue> o = parseJson(line);
            ASSERT_TRUE(o.has_value()) << line;
            stored.insert(id + " " + o->getString("observationId", ""));
        }
        for (const std::string& key : acknowledged[static_cast<std::size_t>(i)]) {
            // Only acknowledged keys must be stored. Stored observations that were never
            // acknowledged are allowed.
            EXPECT_TRUE(stored.count(key)) << key << " was acknowledged but is not stored";
            ++total;
        }
    }
    // At least 20 answers, each accepting the 10 new observations of its batch, give at least 200
    // acknowledged keys.
    EXPECT_GE(total, 200u);
}

}  // namespace
}  // namespace vornet::server

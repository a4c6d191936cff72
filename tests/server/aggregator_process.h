// A `parlow-aggregator serve` child process on a loopback port, and the admin commands run as
// separate processes: what the tests with several processes on one database share.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/files.h"
#include "sim/common/loopback_client.h"
#include "tests/support/child_process_posix.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace vornet::server::testing {

class Aggregator {
public:
    Aggregator(const vornet::testing::TempFolder& dir, const std::string& name, const std::string& db)
        : log_(dir.file(name + ".log")),
          process_({PARLOW_AGGREGATOR, "serve", "--db", db, "--listen", "127.0.0.1:0", "--threads", "2"}, {}, log_) {}

    // Waits for the line naming the port; false when the process did not get there.
    bool listening() {
        const std::regex line("listening on http://127\\.0\\.0\\.1:([0-9]+)");
        return vornet::testing::waitUntil(
            [&] {
                std::smatch m;
                std::string text = readWholeFile(log_).value_or("");
                if (!std::regex_search(text, m, line)) return false;
                port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
                return true;
            },
            20000);
    }
    std::string log() const { return readWholeFile(log_).value_or(""); }
    vornet::testing::ChildProcess& process() { return process_; }
    std::uint16_t port() const { return port_; }

    sim::FetchResult post(const std::string& target, const std::string& body, sim::HeaderList headers = {},
                          int timeoutMs = 30000) const {
        sim::FetchRequest request;
        request.method = "POST";
        request.port = port_;
        request.target = target;
        request.body = body;
        request.headers = std::move(headers);
        request.headers.emplace_back("Content-Type", "application/json");
        request.timeoutMs = timeoutMs;
        return sim::fetch(request);
    }
    sim::FetchResult get(const std::string& target) const {
        sim::FetchRequest request;
        request.port = port_;
        request.target = target;
        request.timeoutMs = 30000;
        return sim::fetch(request);
    }

private:
    std::string log_;
    vornet::testing::ChildProcess process_;
    std::uint16_t port_ = 0;
};

// Runs `parlow-aggregator ARGS...` to its end; its standard output, or nothing (a test failure
// added) when it failed.
inline std::optional<std::string> command(const vornet::testing::TempFolder& dir,
                                          const std::vector<std::string>& args) {
    std::string line = PARLOW_AGGREGATOR;
    for (const std::string& a : args) line += " '" + a + "'";
    line += " >'" + dir.file("command.out") + "' 2>'" + dir.file("command.err") + "' </dev/null";
    int status = std::system(line.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << line << ": " << readWholeFile(dir.file("command.err")).value_or("");
        return std::nullopt;
    }
    return readWholeFile(dir.file("command.out"));
}

}  // namespace vornet::server::testing

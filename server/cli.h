// The parlow-aggregator command line: serve, invite, collectors, revoke-collector, export,
// summary. Exit codes: 0 success, 2 usage error, 1 any other error (one line on stderr).
#pragma once

namespace vornet::server {

int runCli(int argc, char** argv);

}  // namespace vornet::server

// parlow-aggregator: the server collectors enroll with and upload to, and its admin commands.
#include "server/cli.h"

int main(int argc, char** argv) {
    return vornet::server::runCli(argc, argv);
}

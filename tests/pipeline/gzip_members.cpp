// gzip_members <folder>: writes the gzip member of every case of gzip_cases.h into <folder>
// (which must exist), one file each. Built natively and for Windows: gzip_same_bytes.sh
// compares the two builds' files byte for byte, and the native build's files are the recorded
// members under testdata/gzip (see gzip_golden_test.cpp).
#include <cstdio>
#include <fstream>
#include <string>

#include "pipeline/gzip.h"
#include "tests/pipeline/gzip_cases.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gzip_members <folder>\n");
        return 2;
    }
    for (const vornet::testing::GzipCase& c : vornet::testing::gzipCases(PARLOW_TESTDATA "/fixtures/")) {
        if (c.envelope.size() < 10000) {
            std::fprintf(stderr, "gzip_members: a fixture of %s was not read\n", c.name.c_str());
            return 1;
        }
        const std::string member = vornet::gzipCompress(c.envelope, c.level);
        std::ofstream out(std::string(argv[1]) + "/" + c.name, std::ios::binary);
        out << member;
        out.close();
        if (!out) {
            std::fprintf(stderr, "gzip_members: cannot write %s/%s\n", argv[1], c.name.c_str());
            return 1;
        }
        std::printf("%s %zu -> %zu bytes\n", c.name.c_str(), c.envelope.size(), member.size());
    }
    return 0;
}

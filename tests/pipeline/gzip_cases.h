// Real envelopes (built from the captured answers under testdata/fixtures, with fixed ids and
// times) and the level each is compressed at: the inputs on whose gzip bytes the native and the
// Windows build must agree.
#pragma once

#include <string>
#include <vector>

namespace vornet::testing {

struct GzipCase {
    std::string name;  // file name of its member, "<envelope>-<level>.gz"
    int level = 6;
    std::string envelope;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string readFileBytes(const std::string& path);

// The cases, from the fixtures in `fixtures` (a folder path ending in '/'); an envelope whose
// fixture could not be read is far shorter than 10000 bytes.
std::vector<GzipCase> gzipCases(const std::string& fixtures);

}  // namespace vornet::testing

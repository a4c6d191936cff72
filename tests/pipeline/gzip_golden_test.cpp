// The gzip bodies of real envelopes, byte for byte against the members recorded in
// testdata/gzip/. This test runs natively and, from the Windows build, under wine: both must
// write the recorded bytes, so both builds compress with the same engine (libdeflate 1.14: the
// Debian package natively, scripts/setup's build of its source package for mingw-w64). zlib,
// or another libdeflate version, writes other (equally valid) deflate streams and fails here.
// The Windows build also compares its bytes with the native build's directly
// (gzip_same_bytes.sh), which needs no recorded files.
//
// The recorded members are tied to libdeflate 1.14 and to the envelope format. After a
// deliberate change of either, write them again from the native build and commit them:
//   build/native/tests/pipeline/gzip_members testdata/gzip
// then check that the Windows build's tests pass with them.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/gzip.h"
#include "tests/pipeline/gzip_cases.h"
#include "tests/support/gunzip.h"

namespace vornet {
namespace {

std::size_t firstDifference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

// Catches a build that compresses with another engine or another libdeflate version than the
// recorded one: on zlib the Windows build gives other bytes for every case.
TEST(GzipGoldenTest, EnvelopesCompressToTheRecordedBytes) {
    const auto cases = testing::gzipCases(PARLOW_TESTDATA "/fixtures/");
    ASSERT_EQ(cases.size(), 5u);
    for (const testing::GzipCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.envelope.size(), 10000u) << "a fixture was not read";
        const std::string recorded = testing::readFileBytes(PARLOW_TESTDATA "/gzip/" + c.name);
        // The recorded member must still hold this envelope; if not, the envelope changed and
        // the comparison below says nothing about the compressor.
        ASSERT_TRUE(testing::gunzip(recorded) == c.envelope)
            << "the recorded member does not hold today's envelope: write it again (see the top of this file)";
        const std::string ours = gzipCompress(c.envelope, c.level);
        EXPECT_TRUE(ours == recorded) << "this build's gzip of " << c.envelope.size() << " bytes at level " << c.level
                                      << " has " << ours.size() << " bytes, the recorded one " << recorded.size()
                                      << "; they differ from byte " << firstDifference(ours, recorded);
    }
}

}  // namespace
}  // namespace vornet

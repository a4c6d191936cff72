// The capture file holds personal game data: who may read it, and where it may be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "collector/collector.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "tests/support/fake_http_client.h"

namespace vornet {
namespace {

namespace fs = std::filesystem;

Config captureConfig(const std::string& captureDir) {
    std::vector<std::string> errors, warnings;
    std::string text =
        "{\"server\":{\"url\":\"http://127.0.0.1:9\",\"allowPlainHttpLoopback\":true},\"collection\":{\"captureDir\":" +
        writeJson(JsonValue(std::string(captureDir))) + "}}";
    auto config = parseConfig(text, errors, warnings);
    EXPECT_TRUE(config) << (errors.empty() ? "" : errors[0]);
    return config ? *config : Config{};
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(CollectorCapture, FileAndFoldersItCreatesAreOwnerOnly) {
    // Rows differ in how much of the capture path exists already. Catches a capture file
    // created with the default 0644 and capture folders created 0755 (readable by every
    // local user), while a folder that already existed keeps the permissions it had.
    struct Case {
        const char* name;
        const char* below;     // the capture folder, relative to the scratch folder
        const char* existing;  // a folder made beforehand (0755), or ""
    };
    const Case cases[] = {
        {"new folder", "capture", ""},
        {"new nested folders", "a/b/capture", ""},
        {"existing folder", "shared", "shared"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path scratch = fs::temp_directory_path() / ("parlow-capmode-" + randomHex(6));
        fs::create_directories(scratch);
        if (*c.existing) {
            fs::create_directories(scratch / c.existing);
            ::chmod((scratch / c.existing).c_str(), 0755);
        }
        const fs::path dir = scratch / c.below;
        testing::FakeHttpClient client([] { return std::int64_t{0}; });
        {
            Collector collector(captureConfig(dir.string()), &client, "token", {}, CollectorClocks::system());
            collector.recordCollectorStatus();
            ASSERT_FALSE(collector.capturePath().empty());
            EXPECT_EQ(modeOf(collector.capturePath()), 0600u);
            EXPECT_EQ(modeOf(dir.string()), *c.existing ? 0755u : 0700u);
            for (fs::path p = dir.parent_path(); p != scratch; p = p.parent_path())
                EXPECT_EQ(modeOf(p.string()), 0700u);
        }
        fs::remove_all(scratch);
    }
}

TEST(CollectorCapture, AFolderOthersMayWriteIsRefused) {
    // Catches a capture written into a folder where another user could replace the file by a
    // link between its creation and the writes, or plant one under the next file's name.
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;  // needs root
        bool captures;
    };
    const Case cases[] = {
        {"0755, ours", 0755, false, true},
        {"0700, ours", 0700, false, true},
        {"writable by the group", 0775, false, false},
        {"writable by everyone", 0777, false, false},
        {"writable by everyone, sticky", 01777, false, false},
        {"0755, of another user", 0755, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0) continue;
        const fs::path scratch = fs::temp_directory_path() / ("parlow-capdir-" + randomHex(6));
        fs::create_directories(scratch / "capture");
        ASSERT_EQ(::chmod((scratch / "capture").c_str(), c.mode), 0);
        if (c.otherOwner) ASSERT_EQ(::chown((scratch / "capture").c_str(), 54321, 54321), 0);
        testing::FakeHttpClient client([] { return std::int64_t{0}; });
        {
            Collector collector(captureConfig((scratch / "capture").string()), &client, "token", {},
                                CollectorClocks::system());
            collector.recordCollectorStatus();
            EXPECT_EQ(!collector.capturePath().empty(), c.captures);
        }
        EXPECT_EQ(fs::is_empty(scratch / "capture"), !c.captures);
        fs::remove_all(scratch);
    }
}

TEST(CollectorCapture, WritesGoToTheFileItCreatedWhateverIsSwappedIn) {
    // Catches a capture file reopened by name after its creation: a link put in its place
    // meanwhile would receive the observations (another user's file, in a shared folder).
    const fs::path scratch = fs::temp_directory_path() / ("parlow-capswap-" + randomHex(6));
    fs::create_directories(scratch / "capture");
    const fs::path victim = scratch / "victim.txt";
    { std::ofstream(victim) << "untouched"; }
    testing::FakeHttpClient client([] { return std::int64_t{0}; });
    {
        Collector collector(captureConfig((scratch / "capture").string()), &client, "token", {},
                            CollectorClocks::system());
        const fs::path created = collector.capturePath();
        ASSERT_FALSE(created.empty());
        fs::rename(created, scratch / "moved.jsonl");
        fs::create_symlink(victim, created);
        Observation observation;
        observation.api = "lcu";
        observation.endpoint = "/lol-gameflow/v1/gameflow-phase";
        observation.status = 200;
        observation.payload = "\"Lobby\"";
        collector.enqueue(std::move(observation));
        EXPECT_EQ(readWholeFile(victim.string()), std::optional<std::string>("untouched"));
        std::optional<std::string> moved = readWholeFile((scratch / "moved.jsonl").string());
        ASSERT_TRUE(moved);
        EXPECT_NE(moved->find("/lol-gameflow/v1/gameflow-phase"), std::string::npos) << *moved;
    }
    fs::remove_all(scratch);
}

}  // namespace
}  // namespace vornet

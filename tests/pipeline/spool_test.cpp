// The spool on real files: what a buffer owes is what a later read of its folder finds, the
// segments go as they are settled, and damage costs only what it touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "core/files.h"
#include "pipeline/buffer.h"
#include "pipeline/spool.h"
#include "tests/support/result_assert.h"
#include "tests/support/temp_folder.h"

namespace vornet {
namespace {

using testing::TempFolder;

constexpr std::int64_t kWall = 1'700'000'000'000;

Observation sample(std::size_t payloadBytes = 0) {
    Observation o;
    o.observedAt = kWall;
    o.api = "lcu";
    o.endpoint = "/lol-gameflow/v1/gameflow-phase";
    o.payload = payloadBytes == 0 ? "\"Lobby\"" : "\"" + std::string(payloadBytes, 'x') + "\"";
    return o;
}

struct Rig {
    TempFolder folder{"parlow-spool"};
    std::string bootFolder = folder.file("boot_0123456789abcdef");
    std::int64_t wall = kWall, steady = 1'000'000;
    std::unique_ptr<Spool> spool;
    ObservationBuffer buffer;

    explicit Rig(BufferLimits limits = BufferLimits{}, std::uint64_t batch = 4)
        : buffer(limits, batch, [this] { return wall; }, [this] { return steady; }, [] { return 0.5; }) {
        auto created =
            Spool::create(bootFolder, SpoolIdentity{"pc-1", "agg.example:443", "boot_0123456789abcdef", kWall});
        EXPECT_TRUE(testing::succeeded(created));
        if (created) spool = std::move(*created);
        if (spool) buffer.setJournal(spool.get());
    }

    Acknowledgement acceptAll(const Batch& batch) {
        Acknowledgement ack;
        for (const Observation& o : batch.observations) ack.accepted.insert(o.observationId);
        return ack;
    }
};

std::set<std::uint64_t> sequencesOf(const std::vector<DroppedRange>& ranges) {
    std::set<std::uint64_t> out;
    for (const DroppedRange& r : ranges)
        for (std::uint64_t s = r.fromSequence; s <= r.toSequence; ++s) out.insert(s);
    return out;
}

// What the buffer still owes, as a read of the spool must find it: its queue (the batch in
// flight included, since its fate is unknown) and every drop report not yet delivered.
void expectSpoolMatchesBuffer(Rig& rig, const std::optional<Batch>& inFlight = std::nullopt) {
    RecoveredBoot boot = readSpoolFolder(rig.bootFolder);
    ASSERT_FALSE(boot.unreadable);
    EXPECT_TRUE(boot.problems.empty()) << boot.problems.front();
    BufferInspection view = rig.buffer.inspect();
    std::vector<std::uint64_t> recovered;
    for (const Observation& o : boot.observations) recovered.push_back(o.sequence);
    EXPECT_EQ(recovered, view.queuedSequences);
    std::vector<DroppedRange> owed = view.pendingDropped;
    owed.insert(owed.end(), view.refusedDropped.begin(), view.refusedDropped.end());
    if (inFlight) owed.insert(owed.end(), inFlight->dropped.begin(), inFlight->dropped.end());
    EXPECT_EQ(sequencesOf(boot.dropped), sequencesOf(owed));
    for (const DroppedRange& range : boot.dropped) {
        bool sameReason = false;
        for (const DroppedRange& o : owed)
            if (o.fromSequence <= range.fromSequence && range.toSequence <= o.toSequence && o.reason == range.reason)
                sameReason = true;
        EXPECT_TRUE(sameReason) << "range " << range.fromSequence << "-" << range.toSequence << " " << range.reason;
    }
}

TEST(Spool, AReadFindsExactlyWhatTheBufferOwes) {
    struct Case {
        const char* name;
        BufferLimits limits;
        std::function<std::optional<Batch>(Rig&)> run;  // returns a batch left in flight
    };
    const Case cases[] = {
        {"nothing sent yet", BufferLimits{},
         [](Rig& r) {
             for (int i = 0; i < 5; ++i) r.buffer.push(sample());
             return std::optional<Batch>();
         }},
        {"a batch acknowledged", BufferLimits{},
         [](Rig& r) {
             for (int i = 0; i < 10; ++i) r.buffer.push(sample());
             auto batch = r.buffer.takeBatch();
             r.buffer.acknowledge(*batch, r.acceptAll(*batch), kWall);
             return std::optional<Batch>();
         }},
        {"evicted by the count limit", BufferLimits{10, 1u << 30, 900},
         [](Rig& r) {
             for (int i = 0; i < 15; ++i) r.buffer.push(sample());
             return std::optional<Batch>();
         }},
        {"evictions reported and acknowledged", BufferLimits{10, 1u << 30, 900},
         [](Rig& r) {
             for (int i = 0; i < 15; ++i) r.buffer.push(sample());
             auto batch = r.buffer.takeBatch();
             r.buffer.acknowledge(*batch, r.acceptAll(*batch), kWall);
             return std::optional<Batch>();
         }},
        {"a partial answer: accepted, duplicate, refused for good, refused for now", BufferLimits{},
         [](Rig& r) {
             for (int i = 0; i < 6; ++i) r.buffer.push(sample());
             auto batch = r.buffer.takeBatch();
             Acknowledgement ack;
             ack.accepted = {"o1"};
             ack.duplicates = {"o2"};
             ack.rejected = {RejectedEntry{"o3", "invalid", false}, RejectedEntry{"o4", "busy", true}};
             r.buffer.acknowledge(*batch, ack, kWall);
             return std::optional<Batch>();
         }},
        {"a batch refused as a whole", BufferLimits{10, 1u << 30, 900},
         [](Rig& r) {
             for (int i = 0; i < 14; ++i) r.buffer.push(sample());
             auto batch = r.buffer.takeBatch();
             r.buffer.rejectBatch(*batch, "server_rejected_batch");
             return std::optional<Batch>();
         }},
        {"a failed upload, then one in flight", BufferLimits{10, 1u << 30, 900},
         [](Rig& r) {
             for (int i = 0; i < 12; ++i) r.buffer.push(sample());
             auto batch = r.buffer.takeBatch();
             r.buffer.failBatch(*batch, "aggregator returned HTTP 503", true);
             r.steady += 60'000;
             return r.buffer.takeBatch();
         }},
        {"too old", BufferLimits{100, 1u << 30, 60},
         [](Rig& r) {
             for (int i = 0; i < 3; ++i) r.buffer.push(sample());
             r.wall += 120'000;
             r.buffer.push(sample());  // observed at the old time too: everything is too old now
             return std::optional<Batch>();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.limits);
        std::optional<Batch> inFlight = c.run(rig);
        expectSpoolMatchesBuffer(rig, inFlight);
    }
}

TEST(Spool, ObservationsComeBackFieldForField) {
    Rig rig;
    Observation note = sample();
    note.kind = ObservationKind::Notification;
    note.notificationType = "Update";
    note.endpoint = "/lol-champ-select/v1/session";
    note.payload = R"({"a":[1,2.50,-3e2],"b":"tab\tnew\nline \u00e9 \ud83d\ude00","c":null})";
    Observation failed = sample();
    failed.status = 0;
    failed.payload = "null";
    failed.error = "connection refused\t(after 2 tries)";
    rig.buffer.push(note);
    rig.buffer.push(failed);
    RecoveredBoot boot = readSpoolFolder(rig.bootFolder);
    ASSERT_EQ(boot.observations.size(), 2u);
    EXPECT_EQ(boot.identity.collectorId, "pc-1");
    EXPECT_EQ(boot.identity.server, "agg.example:443");
    EXPECT_EQ(boot.identity.bootId, "boot_0123456789abcdef");
    const Observation& a = boot.observations[0];
    EXPECT_EQ(a.observationId, "o1");
    EXPECT_EQ(a.kind, ObservationKind::Notification);
    EXPECT_EQ(a.notificationType, "Update");
    EXPECT_EQ(a.endpoint, "/lol-champ-select/v1/session");
    EXPECT_EQ(a.payload, note.payload) << "the payload's bytes are kept as they were";
    EXPECT_EQ(a.observedAt, kWall);
    const Observation& b = boot.observations[1];
    EXPECT_EQ(b.sequence, 2u);
    EXPECT_EQ(b.error, failed.error);
    EXPECT_EQ(b.payload, "null");
}

TEST(Spool, SegmentsGoAsTheyAreSettledAndASettledSpoolLeavesNothing) {
    Rig rig(BufferLimits{}, 64);
    for (int i = 0; i < 40; ++i) rig.buffer.push(sample(100'000));  // about 4 MB: several segments
    ASSERT_GE(rig.spool->segmentCount(), 4u);
    EXPECT_FALSE(rig.spool->close()) << "owed observations keep the folder";
    EXPECT_EQ(readSpoolFolder(rig.bootFolder).observations.size(), 40u);

    while (auto batch = rig.buffer.takeBatch()) rig.buffer.acknowledge(*batch, rig.acceptAll(*batch), kWall);
    ASSERT_EQ(rig.buffer.pendingCount(), 0u);
    rig.buffer.push(sample(1'100'000));  // starts a new segment: every older one is settled
    EXPECT_LE(rig.spool->segmentCount(), 2u);
    expectSpoolMatchesBuffer(rig);
    auto batch = rig.buffer.takeBatch();
    rig.buffer.acknowledge(*batch, rig.acceptAll(*batch), kWall);
    EXPECT_TRUE(rig.spool->empty());
    EXPECT_TRUE(rig.spool->close());
    EXPECT_FALSE(fileExists(rig.bootFolder));
}

TEST(Spool, DroppedReportsOutliveTheSegmentsTheyWereWrittenIn) {
    Rig rig(BufferLimits{5, 1u << 30, 900}, 64);
    for (int i = 0; i < 10; ++i) rig.buffer.push(sample(300'000));  // 1..5 evicted: a report owed
    auto batch = rig.buffer.takeBatch();
    ASSERT_EQ(batch->dropped.size(), 1u);
    // 6..10 dropped too; the report of 1..5 waits to go alone.
    rig.buffer.rejectBatch(*batch, "server_rejected_batch");
    for (int i = 0; i < 8; ++i) rig.buffer.push(sample(300'000));  // 11..13 evicted
    // Every observation of the first segments is settled or dropped, so they are gone; the
    // reports written in them must still be found.
    ASSERT_EQ(readSpoolFolder(rig.bootFolder).segments.front().index > 1, true);
    expectSpoolMatchesBuffer(rig);
}

void rewrite(const std::string& path, const std::function<void(std::string&)>& change) {
    std::string text = readWholeFile(path).value();
    change(text);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string segmentPath(const std::string& folder, int index) {
    char name[32];
    std::snprintf(name, sizeof name, "seg-%010d.log", index);
    return joinPath(folder, name);
}

TEST(Spool, DamageCostsOnlyWhatItTouched) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> damage;
        std::vector<std::uint64_t> observations;  // recovered
        std::set<std::uint64_t> damaged;          // reported as spool_damaged
        const char* problem;                      // part of the first problem named
    };
    // Two segments: 1..3 (large) in the first, 4..6 in the second.
    const Case cases[] = {
        {"a last line cut short by a crash: its sequence is reported",
         [](const std::string& f) { rewrite(segmentPath(f, 2), [](std::string& t) { t.resize(t.size() - 7); }); },
         {1, 2, 3, 4, 5},
         {6},
         "cut short"},
        {"a last line cut before its sequence",
         [](const std::string& f) {
             rewrite(segmentPath(f, 2), [](std::string& t) { t.resize(t.rfind('\n', t.size() - 2) + 12); });
         },
         {1, 2, 3, 4, 5},
         {},
         "cut short"},
        {"a byte changed in the first segment",
         [](const std::string& f) {
             rewrite(segmentPath(f, 1), [](std::string& t) { t[t.find("xxxx", t.find('\n') + 1)] = 'y'; });
         },
         {1, 4, 5, 6},
         {2, 3},
         "damaged line"},
        {"the whole second segment unreadable",
         [](const std::string& f) { rewrite(segmentPath(f, 2), [](std::string& t) { t = "garbage\n"; }); },
         {1, 2, 3},
         {},
         "damaged line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(BufferLimits{}, 64);
        for (int i = 0; i < 3; ++i) rig.buffer.push(sample(400'000));
        for (int i = 0; i < 3; ++i) rig.buffer.push(sample());
        ASSERT_EQ(rig.spool->segmentCount(), 2u);
        c.damage(rig.bootFolder);
        RecoveredBoot boot = readSpoolFolder(rig.bootFolder);
        EXPECT_FALSE(boot.unreadable);
        std::vector<std::uint64_t> recovered;
        for (const Observation& o : boot.observations) recovered.push_back(o.sequence);
        EXPECT_EQ(recovered, c.observations);
        std::set<std::uint64_t> damaged;
        for (const DroppedRange& range : boot.dropped) {
            EXPECT_EQ(range.reason, kSpoolDamagedReason);
            for (std::uint64_t s = range.fromSequence; s <= range.toSequence; ++s) damaged.insert(s);
        }
        EXPECT_EQ(damaged, c.damaged);
        ASSERT_FALSE(boot.problems.empty());
        EXPECT_NE(boot.problems.front().find(c.problem), std::string::npos) << boot.problems.front();
    }
}

TEST(Spool, AMetaFileItCannotUseLeavesTheFolderUnread) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"format":2,"collectorId":"pc-1","server":"a:1","bootId":"boot_x"})", "newer version"},
        {"{\"format\":1,", "missing or damaged"},
    };
    for (const auto& [meta, problem] : cases) {
        SCOPED_TRACE(meta);
        Rig rig;
        rig.buffer.push(sample());
        rewrite(joinPath(rig.bootFolder, "meta.json"), [meta = meta](std::string& t) { t = meta; });
        RecoveredBoot boot = readSpoolFolder(rig.bootFolder);
        EXPECT_TRUE(boot.unreadable);
        EXPECT_TRUE(boot.observations.empty());
        ASSERT_FALSE(boot.problems.empty());
        EXPECT_NE(boot.problems.front().find(problem), std::string::npos) << boot.problems.front();
    }
}

TEST(Spool, BootsAreReadOldestFirst) {
    TempFolder root("parlow-spool-root");
    for (auto [boot, created] : {std::pair{"boot_bbbb", 300}, {"boot_aaaa", 200}, {"boot_cccc", 100}}) {
        ASSERT_TRUE(testing::succeeded(Spool::create(root.file(boot), SpoolIdentity{"pc", "s:1", boot, created})));
    }
    root.write("not-a-boot/meta.json", "{}");
    std::vector<RecoveredBoot> boots = readSpoolRoot(root.utf8());
    ASSERT_EQ(boots.size(), 3u);
    EXPECT_EQ(boots[0].identity.bootId, "boot_cccc");
    EXPECT_EQ(boots[1].identity.bootId, "boot_aaaa");
    EXPECT_EQ(boots[2].identity.bootId, "boot_bbbb");
}

#ifndef _WIN32
// A disk that fills up: writes fail part-way. The buffer goes on in memory, the spool stops
// writing and says why, and a later read finds the sound records before the failure.
TEST(Spool, AFullDiskStopsTheSpoolNotTheBuffer) {
    TempFolder folder("parlow-spool-full");
    const std::string bootFolder = folder.file("boot_full");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file size limit makes writes past it fail as a full disk does (EFBIG, not a signal).
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {250'000, 250'000};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto created = Spool::create(bootFolder, SpoolIdentity{"pc", "s:1", "boot_full", 1});
        if (!created) _exit(10);
        std::unique_ptr<Spool> spool = std::move(*created);
        ObservationBuffer buffer(BufferLimits{}, 64, [] { return kWall; }, [] { return 0; }, [] { return 0.5; });
        buffer.setJournal(spool.get());
        for (int i = 0; i < 10; ++i) buffer.push(sample(60'000));
        if (buffer.pendingCount() != 10) _exit(11);
        if (spool->failure().find("disk full") == std::string::npos) _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    RecoveredBoot boot = readSpoolFolder(bootFolder);
    ASSERT_FALSE(boot.unreadable);
    ASSERT_FALSE(boot.observations.empty());
    EXPECT_LT(boot.observations.size(), 10u);
    for (std::size_t i = 0; i < boot.observations.size(); ++i) EXPECT_EQ(boot.observations[i].sequence, i + 1);
}
#endif

}  // namespace
}  // namespace vornet

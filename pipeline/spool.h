// The on-disk copy of what the buffer still owes the aggregator: every observation as it
// enters the buffer (already redacted), every range it had to drop, and every settlement, so
// that a later run can send what this one could not.
//
// Layout: one private folder per boot under the spool root, holding "meta.json" (who wrote it
// and for which aggregator) and numbered segment files "seg-NNNNNNNNNN.log" appended to in
// order. Each line is "<crc32, 8 hex digits> <record>" with one of the records
//   O \t <observation fields as JSON> \t <payload>      an observation entered the buffer
//   D \t <from> \t <to> \t <reason>                      a range was dropped; its report is owed
//   S \t <from> \t <to>                                  nothing more is owed for the range
// A new segment starts with a D line for every report still owed, so the oldest segment can
// be removed as soon as none of its observations is owed any more. Lines are written without
// a flush of their own: a crash of the process loses nothing written, a power cut what the
// system had not yet written back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/result.h"
#include "pipeline/buffer.h"
#include "pipeline/observation.h"

namespace vornet {

// Who wrote a spool: a spool is only ever sent by the same collector to the same aggregator.
struct SpoolIdentity {
    std::string collectorId;
    std::string server;  // "host:port" of the aggregator
    std::string bootId;
    std::int64_t createdAtMs = 0;
};

// Sequences as closed intervals [from, to], kept merged.
class SequenceSet {
public:
    void add(std::uint64_t from, std::uint64_t to);
    void remove(std::uint64_t from, std::uint64_t to);
    bool contains(std::uint64_t sequence) const;
    bool empty() const { return ranges_.empty(); }
    std::uint64_t min() const { return ranges_.begin()->first; }
    std::uint64_t count() const;
    const std::map<std::uint64_t, std::uint64_t>& ranges() const { return ranges_; }

private:
    std::map<std::uint64_t, std::uint64_t> ranges_;  // from -> to
};

// Drop ranges still to be reported, each with its reason; adjacent ranges of one reason merge.
class OwedRanges {
public:
    void add(const DroppedRange& range);
    void remove(std::uint64_t from, std::uint64_t to);
    std::vector<DroppedRange> list() const;  // in sequence order
    bool empty() const { return ranges_.empty(); }

private:
    struct Entry {
        std::uint64_t to = 0;
        std::string reason;
    };
    std::map<std::uint64_t, Entry> ranges_;  // from -> (to, reason)
};

struct SpoolSegment {
    std::uint64_t index = 0;
    std::string path;
    std::uint64_t lastObservation = 0;  // highest sequence of an observation written in it, 0: none
};

// What a previous run left: its identity, the observations it still owed, its owed drop
// reports (damaged parts included), and what could not be read.
struct RecoveredBoot {
    SpoolIdentity identity;
    std::string folder;
    std::vector<Observation> observations;  // ascending sequence
    std::vector<DroppedRange> dropped;
    std::int64_t lastWriteMs = 0;            // the spool's last write, Unix milliseconds
    std::vector<std::string> problems;       // damage found, one sentence each
    std::vector<SpoolSegment> segments;      // in order
    bool unreadable = false;                 // no usable meta.json, or a newer format
};

// Reason of the drop reports for sequences whose records were found damaged.
inline constexpr const char* kSpoolDamagedReason = "spool_damaged";

// One boot's spool, written as the buffer changes. Write failures (a full disk) stop the
// writing for the rest of the run; the buffer in memory goes on unchanged.
class Spool final : public BufferJournal {
public:
    // Starts the spool of a new boot in `folder` (which must not exist yet).
    static Result<std::unique_ptr<Spool>> create(const std::string& folder, const SpoolIdentity& identity);
    // Goes on writing the spool of a recovered boot (its settlements, its evictions).
    static Result<std::unique_ptr<Spool>> resume(const RecoveredBoot& boot);

    void observation(const Observation& observation) override;
    void dropped(const DroppedRange& range) override;
    void settled(std::uint64_t from, std::uint64_t to) override;

    // Forces everything written to the disk, then removes the folder when nothing is owed.
    // True when the folder was removed.
    bool close();
    // Nothing owed: every observation written was settled and every drop reported.
    bool empty() const;
    // The first write failure, empty while none.
    std::string failure() const;
    const std::string& folder() const { return folder_; }
    std::uint64_t segmentCount() const;

    // Segments roll over at this size.
    static constexpr std::uint64_t kSegmentBytes = 1048576;

private:
    explicit Spool(std::string folder);
    bool openSegmentLocked();
    void writeLocked(const std::string& record);
    void trimLocked();

    mutable std::mutex mutex_;
    std::string folder_;
    std::vector<SpoolSegment> segments_;
    std::unique_ptr<AppendFile> current_;
    std::uint64_t currentBytes_ = 0;
    std::uint64_t nextIndex_ = 1;
    SequenceSet owedObservations_;
    OwedRanges owedDrops_;
    std::string failure_;
    std::string line_;  // reused for each record
};

// Reads one boot's spool folder. Damage never fails the read: what is sound is returned and
// the rest is named in `problems` and, where its sequences are known, reported as dropped.
RecoveredBoot readSpoolFolder(const std::string& folder);
// The boot folders under the spool root, oldest first by when they were created.
std::vector<RecoveredBoot> readSpoolRoot(const std::string& root);

}  // namespace vornet

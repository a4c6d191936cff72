#include "pipeline/spool.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>

#include "core/json.h"
#include "pipeline/deflate_engine.h"

namespace vornet {

namespace {

constexpr int kFormat = 1;
constexpr const char* kMetaName = "meta.json";

std::string segmentName(std::uint64_t index) {
    char name[32];
    std::snprintf(name, sizeof name, "seg-%010llu.log", static_cast<unsigned long long>(index));
    return name;
}

std::optional<std::uint64_t> segmentIndex(const std::string& name) {
    if (name.size() != 18 || name.compare(0, 4, "seg-") != 0 || name.compare(14, 4, ".log") != 0) return std::nullopt;
    std::uint64_t index = 0;
    auto [end, ec] = std::from_chars(name.data() + 4, name.data() + 14, index);
    if (ec != std::errc() || end != name.data() + 14) return std::nullopt;
    return index;
}

std::optional<std::uint64_t> toNumber(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

void appendHex8(std::string& out, std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
}

// Splits `text` at tabs into at most `parts` pieces (the last keeps any further tabs).
std::vector<std::string_view> splitTabs(std::string_view text, std::size_t parts) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < parts) {
        const std::size_t tab = text.find('\t');
        if (tab == std::string_view::npos) break;
        out.push_back(text.substr(0, tab));
        text.remove_prefix(tab + 1);
    }
    out.push_back(text);
    return out;
}

void appendObservationRecord(std::string& out, const Observation& o) {
    out.append("O\t{\"s\":");
    out.append(std::to_string(o.sequence));
    out.append(",\"t\":");
    out.append(std::to_string(o.observedAt));
    out.append(",\"a\":");
    appendJsonString(out, o.api);
    out.append(",\"e\":");
    appendJsonString(out, o.endpoint);
    out.append(o.kind == ObservationKind::Notification ? ",\"k\":1" : ",\"k\":0");
    out.append(",\"n\":");
    appendJsonString(out, o.notificationType);
    out.append(",\"c\":");
    out.append(std::to_string(o.status));
    out.append(",\"r\":");
    appendJsonString(out, o.error);
    out.append("}\t");
    out.append(o.payload);
}

std::optional<Observation> parseObservationRecord(std::string_view fields, std::string_view payload) {
    std::optional<JsonValue> meta = parseJson(fields);
    if (!meta || !meta->isObject() || payload.empty()) return std::nullopt;
    const JsonValue* sequence = meta->find("s");
    const JsonValue* observedAt = meta->find("t");
    if (sequence == nullptr || observedAt == nullptr || !sequence->isNumber() || !observedAt->isNumber())
        return std::nullopt;
    Observation o;
    o.sequence = static_cast<std::uint64_t>(sequence->asInt64(0));
    if (o.sequence == 0) return std::nullopt;
    o.observationId = "o" + std::to_string(o.sequence);
    o.observedAt = observedAt->asInt64(0);
    o.api = meta->getString("a", "");
    o.endpoint = meta->getString("e", "");
    o.kind = meta->getNumber("k", 0) == 1 ? ObservationKind::Notification : ObservationKind::Snapshot;
    o.notificationType = meta->getString("n", "");
    o.status = static_cast<std::int32_t>(meta->getNumber("c", 0));
    o.error = meta->getString("r", "");
    o.payload.assign(payload);
    return o;
}

std::string metaText(const SpoolIdentity& identity) {
    JsonValue meta = JsonValue::object();
    meta.set("format", JsonValue(std::int64_t{kFormat}));
    meta.set("collectorId", JsonValue(identity.collectorId));
    meta.set("server", JsonValue(identity.server));
    meta.set("bootId", JsonValue(identity.bootId));
    meta.set("createdAtMs", JsonValue(identity.createdAtMs));
    return writeJson(meta);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void SequenceSet::add(std::uint64_t from, std::uint64_t to) {
    if (from > to) return;
    auto it = ranges_.upper_bound(from);
    if (it != ranges_.begin()) {
        auto before = std::prev(it);
        if (before->second + 1 >= from) {  // overlaps or touches the range before
            from = before->first;
            to = std::max(to, before->second);
            it = ranges_.erase(before);
        }
    }
    while (it != ranges_.end() && it->first <= to + 1) {
        to = std::max(to, it->second);
        it = ranges_.erase(it);
    }
    ranges_.emplace(from, to);
}

void SequenceSet::remove(std::uint64_t from, std::uint64_t to) {
    if (from > to || ranges_.empty()) return;
    auto it = ranges_.upper_bound(from);
    if (it != ranges_.begin()) --it;
    while (it != ranges_.end() && it->first <= to) {
        const std::uint64_t start = it->first, end = it->second;
        if (end < from) {
            ++it;
            continue;
        }
        it = ranges_.erase(it);
        if (start < from) ranges_.emplace(start, from - 1);
        if (end > to) {
            ranges_.emplace(to + 1, end);
            break;
        }
    }
}

bool SequenceSet::contains(std::uint64_t sequence) const {
    auto it = ranges_.upper_bound(sequence);
    if (it == ranges_.begin()) return false;
    --it;
    return sequence <= it->second;
}

std::uint64_t SequenceSet::count() const {
    std::uint64_t total = 0;
    for (const auto& [from, to] : ranges_) total += to - from + 1;
    return total;
}

void OwedRanges::add(const DroppedRange& range) {
    if (range.fromSequence > range.toSequence) return;
    remove(range.fromSequence, range.toSequence);
    std::uint64_t from = range.fromSequence, to = range.toSequence;
    auto it = ranges_.upper_bound(from);
    if (it != ranges_.begin()) {
        auto before = std::prev(it);
        if (before->second.to + 1 == from && before->second.reason == range.reason) {
            from = before->first;
            ranges_.erase(before);
        }
    }
    it = ranges_.find(to + 1);
    if (it != ranges_.end() && it->second.reason == range.reason) {
        to = it->second.to;
        ranges_.erase(it);
    }
    ranges_.emplace(from, Entry{to, range.reason});
}

void OwedRanges::remove(std::uint64_t from, std::uint64_t to) {
    if (from > to || ranges_.empty()) return;
    auto it = ranges_.upper_bound(from);
    if (it != ranges_.begin()) --it;
    while (it != ranges_.end() && it->first <= to) {
        const std::uint64_t start = it->first;
        const Entry entry = it->second;
        if (entry.to < from) {
            ++it;
            continue;
        }
        it = ranges_.erase(it);
        if (start < from) ranges_.emplace(start, Entry{from - 1, entry.reason});
        if (entry.to > to) {
            ranges_.emplace(to + 1, Entry{entry.to, entry.reason});
            break;
        }
    }
}

std::vector<DroppedRange> OwedRanges::list() const {
    std::vector<DroppedRange> out;
    out.reserve(ranges_.size());
    for (const auto& [from, entry] : ranges_)
        out.push_back(DroppedRange{entry.to - from + 1, from, entry.to, entry.reason});
    return out;
}

// ---------------------------------------------------------------------------------------------

Spool::Spool(std::string folder) : folder_(std::move(folder)) {}

Result<std::unique_ptr<Spool>> Spool::create(const std::string& folder, const SpoolIdentity& identity) {
    const Error cannotCreate{"cannot create a private spool folder: " + folder};
    try {
        if (fileExists(folder)) return Error{"spool folder already exists: " + folder};
    } catch (const std::exception&) {
        // The path cannot even be looked at (a parent without permission): nothing can be made there.
        return cannotCreate;
    }
    if (!createPrivateFolders(folder) || !isPrivateFolder(folder)) return cannotCreate;
    if (!writeFileAtomically(joinPath(folder, kMetaName), metaText(identity))) {
        removeTree(folder);
        return Error{"cannot write the spool's meta.json in " + folder};
    }
    std::unique_ptr<Spool> spool(new Spool(folder));
    std::lock_guard lock(spool->mutex_);
    if (!spool->openSegmentLocked()) {
        removeTree(folder);
        return Error{spool->failure_};
    }
    return spool;
}

Result<std::unique_ptr<Spool>> Spool::resume(const RecoveredBoot& boot) {
    if (!isPrivateFolder(boot.folder)) return Error{"the spool folder is not private: " + boot.folder};
    std::unique_ptr<Spool> spool(new Spool(boot.folder));
    std::lock_guard lock(spool->mutex_);
    spool->segments_ = boot.segments;
    for (const SpoolSegment& segment : boot.segments) spool->nextIndex_ = std::max(spool->nextIndex_, segment.index + 1);
    for (const Observation& o : boot.observations) spool->owedObservations_.add(o.sequence, o.sequence);
    for (const DroppedRange& range : boot.dropped) spool->owedDrops_.add(range);
    // The new segment starts with every owed report, those for damaged parts included, so
    // they outlive the segments they were found in.
    if (!spool->openSegmentLocked()) return Error{spool->failure_};
    spool->trimLocked();
    return spool;
}

bool Spool::openSegmentLocked() {
    const std::uint64_t index = nextIndex_++;
    const std::string path = joinPath(folder_, segmentName(index));
    std::unique_ptr<AppendFile> file = createPrivateFile(path);
    if (!file) {
        if (failure_.empty()) failure_ = "cannot create spool segment " + path;
        current_.reset();
        return false;
    }
    current_ = std::move(file);
    currentBytes_ = 0;
    segments_.push_back(SpoolSegment{index, path, 0});
    for (const DroppedRange& range : owedDrops_.list()) {
        writeLocked("D\t" + std::to_string(range.fromSequence) + "\t" + std::to_string(range.toSequence) + "\t" +
                    range.reason);
    }
    return current_ != nullptr;
}

void Spool::writeLocked(const std::string& record) {
    if (!current_) return;
    line_.clear();
    line_.reserve(record.size() + 10);
    appendHex8(line_, detail::crc32Of(record));
    line_.push_back(' ');
    line_.append(record);
    line_.push_back('\n');
    if (!current_->append(line_)) {
        // Nothing after a short write can be trusted to follow it: stop writing altogether.
        failure_ = "cannot write to the spool in " + folder_ + " (is the disk full?)";
        current_.reset();
        return;
    }
    currentBytes_ += line_.size();
}

void Spool::observation(const Observation& observation) {
    std::string record;
    record.reserve(160 + observation.endpoint.size() + observation.payload.size() + observation.error.size());
    appendObservationRecord(record, observation);
    std::lock_guard lock(mutex_);
    if (!current_) return;
    if (currentBytes_ >= kSegmentBytes) {
        if (!openSegmentLocked()) return;
        trimLocked();
    }
    writeLocked(record);
    if (!current_) return;
    owedObservations_.add(observation.sequence, observation.sequence);
    segments_.back().lastObservation = observation.sequence;
}

void Spool::dropped(const DroppedRange& range) {
    std::lock_guard lock(mutex_);
    if (!current_) return;
    writeLocked("D\t" + std::to_string(range.fromSequence) + "\t" + std::to_string(range.toSequence) + "\t" +
                range.reason);
    owedObservations_.remove(range.fromSequence, range.toSequence);
    owedDrops_.add(range);
    trimLocked();
}

void Spool::settled(std::uint64_t from, std::uint64_t to) {
    std::lock_guard lock(mutex_);
    if (!current_) return;
    writeLocked("S\t" + std::to_string(from) + "\t" + std::to_string(to));
    owedObservations_.remove(from, to);
    owedDrops_.remove(from, to);
    trimLocked();
}

void Spool::trimLocked() {
    // Segments go oldest first, and only whole: a segment may go once no observation written
    // in it is owed. Its drop lines were carried into the next segment when that one began.
    while (segments_.size() > 1) {
        const SpoolSegment& oldest = segments_.front();
        if (!owedObservations_.empty() && oldest.lastObservation >= owedObservations_.min()) break;
        removeOneFile(oldest.path);
        segments_.erase(segments_.begin());
    }
}

bool Spool::close() {
    std::lock_guard lock(mutex_);
    if (current_) current_->sync();
    if (!failure_.empty() || !owedObservations_.empty() || !owedDrops_.empty()) return false;
    current_.reset();
    return removeTree(folder_);
}

bool Spool::empty() const {
    std::lock_guard lock(mutex_);
    return owedObservations_.empty() && owedDrops_.empty();
}

std::string Spool::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::uint64_t Spool::segmentCount() const {
    std::lock_guard lock(mutex_);
    return segments_.size();
}

// ---------------------------------------------------------------------------------------------

namespace {

// One segment's records applied in order. Stops at the first line that is not sound.
struct SegmentReader {
    std::map<std::uint64_t, Observation>& observations;
    OwedRanges& drops;
    SequenceSet& seen;
    std::uint64_t& lastObservation;
    std::uint64_t& lowestObservation;

    // Counts the sound lines in `lines`; false at the first line that is not sound.
    bool apply(std::string_view text, std::string& problem, std::uint64_t& lines) {
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            if (end == std::string_view::npos) {
                problem = "ends in a line cut short";
                // A crash in the middle of an observation's line: its sequence, at the start of
                // the record, was numbered and will never be sent. It is reported, not lost.
                if (auto sequence = sequenceOfCutObservation(text)) {
                    seen.add(*sequence, *sequence);
                    drops.add(DroppedRange{1, *sequence, *sequence, kSpoolDamagedReason});
                }
                return false;
            }
            std::string_view line = text.substr(0, end);
            text.remove_prefix(end + 1);
            if (!applyLine(line)) {
                problem = "has a damaged line";
                return false;
            }
            ++lines;
        }
        return true;
    }

    bool applyLine(std::string_view line) {
        if (line.size() < 11 || line[8] != ' ') return false;
        std::uint32_t crc = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + 8, crc, 16);
        if (ec != std::errc() || end != line.data() + 8) return false;
        const std::string_view record = line.substr(9);
        if (detail::crc32Of(record) != crc) return false;
        if (record.starts_with("O\t")) {
            auto parts = splitTabs(record.substr(2), 2);
            if (parts.size() != 2) return false;
            std::optional<Observation> o = parseObservationRecord(parts[0], parts[1]);
            if (!o) return false;
            seen.add(o->sequence, o->sequence);
            lastObservation = std::max(lastObservation, o->sequence);
            if (lowestObservation == 0 || o->sequence < lowestObservation) lowestObservation = o->sequence;
            const std::uint64_t sequence = o->sequence;
            observations[sequence] = std::move(*o);
            return true;
        }
        if (record.starts_with("D\t")) {
            auto parts = splitTabs(record.substr(2), 3);
            if (parts.size() != 3) return false;
            auto from = toNumber(parts[0]), to = toNumber(parts[1]);
            if (!from || !to || *from == 0 || *from > *to || parts[2].empty()) return false;
            seen.add(*from, *to);
            eraseObservations(*from, *to);
            drops.add(DroppedRange{*to - *from + 1, *from, *to, std::string(parts[2])});
            return true;
        }
        if (record.starts_with("S\t")) {
            auto parts = splitTabs(record.substr(2), 2);
            if (parts.size() != 2) return false;
            auto from = toNumber(parts[0]), to = toNumber(parts[1]);
            if (!from || !to || *from == 0 || *from > *to) return false;
            seen.add(*from, *to);
            eraseObservations(*from, *to);
            drops.remove(*from, *to);
            return true;
        }
        return false;
    }

    static std::optional<std::uint64_t> sequenceOfCutObservation(std::string_view line) {
        constexpr std::string_view kStart = "O\t{\"s\":";
        if (line.size() < 9 || line[8] != ' ' || line.substr(9, kStart.size()) != kStart) return std::nullopt;
        std::string_view rest = line.substr(9 + kStart.size());
        const std::size_t comma = rest.find(',');
        if (comma == std::string_view::npos) return std::nullopt;
        auto sequence = toNumber(rest.substr(0, comma));
        if (!sequence || *sequence == 0) return std::nullopt;
        return sequence;
    }

    void eraseObservations(std::uint64_t from, std::uint64_t to) {
        observations.erase(observations.lower_bound(from), observations.upper_bound(to));
    }
};

}  // namespace

RecoveredBoot readSpoolFolder(const std::string& folder) {
    RecoveredBoot boot;
    boot.folder = folder;
    std::optional<std::string> metaBytes = readStateFile(joinPath(folder, kMetaName));
    std::optional<JsonValue> meta = metaBytes ? parseJson(*metaBytes) : std::nullopt;
    if (!meta || !meta->isObject()) {
        boot.unreadable = true;
        boot.problems.push_back("its meta.json is missing or damaged");
        return boot;
    }
    const double format = meta->getNumber("format", 0);
    if (format != kFormat) {
        boot.unreadable = true;
        boot.problems.push_back(format > kFormat ? "it was written by a newer version of Parlow"
                                                 : "its meta.json is damaged");
        return boot;
    }
    boot.identity.collectorId = meta->getString("collectorId", "");
    boot.identity.server = meta->getString("server", "");
    boot.identity.bootId = meta->getString("bootId", "");
    boot.identity.createdAtMs = static_cast<std::int64_t>(meta->getNumber("createdAtMs", 0));
    boot.lastWriteMs = modifiedUnixMs(joinPath(folder, kMetaName)).value_or(0);

    std::vector<std::uint64_t> indexes;
    for (const std::string& name : listFolder(folder))
        if (auto index = segmentIndex(name)) indexes.push_back(*index);
    std::sort(indexes.begin(), indexes.end());

    std::map<std::uint64_t, Observation> observations;
    OwedRanges drops;
    SequenceSet seen;
    std::uint64_t lowestObservation = 0;
    for (std::uint64_t index : indexes) {
        SpoolSegment segment{index, joinPath(folder, segmentName(index)), 0};
        std::optional<std::string> text = readWholeFile(segment.path);
        if (auto modified = modifiedUnixMs(segment.path)) boot.lastWriteMs = std::max(boot.lastWriteMs, *modified);
        SegmentReader reader{observations, drops, seen, segment.lastObservation, lowestObservation};
        std::string problem;
        std::uint64_t lines = 0;
        if (!text) {
            boot.problems.push_back(segmentName(index) + " cannot be read");
        } else if (!reader.apply(*text, problem, lines)) {
            boot.problems.push_back(segmentName(index) + " " + problem + " after " + std::to_string(lines) +
                                    " sound records");
        }
        boot.segments.push_back(std::move(segment));
    }

    // Every sequence from the oldest observation still on disk to the highest one named had a
    // record in these segments (segments go oldest first, and only once nothing in them is
    // owed); one with no record left was lost to damage, and is reported so. Drop and
    // settlement lines may name older sequences, whose observations went with their segments.
    if (lowestObservation != 0) {
        const std::uint64_t last = std::prev(seen.ranges().end())->second;
        SequenceSet holes;
        holes.add(lowestObservation, last);
        for (const auto& [from, to] : seen.ranges()) holes.remove(from, to);
        for (const auto& [from, to] : holes.ranges()) {
            drops.add(DroppedRange{to - from + 1, from, to, kSpoolDamagedReason});
            boot.problems.push_back("sequences " + std::to_string(from) + " to " + std::to_string(to) +
                                    " have no sound record");
        }
    }
    boot.observations.reserve(observations.size());
    for (auto& [sequence, o] : observations) boot.observations.push_back(std::move(o));
    boot.dropped = drops.list();
    return boot;
}

std::vector<RecoveredBoot> readSpoolRoot(const std::string& root) {
    std::vector<RecoveredBoot> boots;
    for (const std::string& name : listFolder(root)) {
        if (!name.starts_with("boot_")) continue;
        boots.push_back(readSpoolFolder(joinPath(root, name)));
    }
    std::sort(boots.begin(), boots.end(), [](const RecoveredBoot& a, const RecoveredBoot& b) {
        if (a.identity.createdAtMs != b.identity.createdAtMs) return a.identity.createdAtMs < b.identity.createdAtMs;
        return a.folder < b.folder;
    });
    return boots;
}

}  // namespace vornet

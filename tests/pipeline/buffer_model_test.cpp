// Random runs of pushes, batches and settlements against the buffer, checking after every step
// that nothing is lost or counted twice. A failure names the seed and the step, which replay
// exactly: PARLOW_BUFFER_MODEL_SEED=<seed> runs that one seed and prints its steps.
// PARLOW_BUFFER_MODEL_RUNS sets the number of runs (default 10000).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/buffer.h"
#include "core/text.h"

namespace vornet {
namespace {

// Only advance() moves the two clocks, and only forward. Wall time is in Unix milliseconds and
// drives observation ages; the steady clock is separate and drives back-off times.
constexpr std::int64_t kStartWall = 1'700'000'000'000;
constexpr std::int64_t kStartSteady = 1'000'000;

// What the generator reached over all runs, so that a change that starves a path shows up.
struct Reached {
    // One instance is shared by reference across all runs of the test. ModelRun increments every
    // counter except lostRanges, which the test adds from lostRangeCount() after each run.
    std::uint64_t ageEvictions = 0;
    std::uint64_t fullEvictions = 0;
    std::uint64_t lostRanges = 0;
    std::uint64_t acknowledgements = 0;
    std::uint64_t partialAcknowledgements = 0;
    std::uint64_t failures = 0;
    std::uint64_t rejections = 0;
    std::uint64_t splits = 0;
    std::uint64_t refusedSplits = 0;
    std::uint64_t backOffRefusals = 0;
    std::uint64_t pushesInFlight = 0;
    std::uint64_t dropReports = 0;
    std::uint64_t abandonedReports = 0;
};

// trace holds every step when the run keeps its trace, and otherwise only the failing step, so
// trace.back() is always the step that failed.
struct Failure {
    std::uint64_t seed = 0;
    std::size_t step = 0;
    std::string message;
    std::vector<std::string> trace;
};

// Drives one buffer from a seeded generator while keeping its own model of where every sequence
// must be. run() alternates a random action with check(), which compares the buffer's inspection
// and stats against that model.
class ModelRun {
public:
    // All limits come from the seed: up to 24 observations, 160 to 3159 bytes, 1 to 20 seconds of
    // age and batches of 1 to 16. The same seed therefore rebuilds the same buffer and replays the
    // same steps.
    ModelRun(std::uint64_t seed, Reached& reached, bool keepTrace)
        : seed_(seed), rng_(seed), reached_(reached), keepTrace_(keepTrace) {
        limits_.maxObservations = 1 + below(24);
        limits_.maxBytes = 160 + below(3000);
        limits_.maxAgeSeconds = static_cast<std::int32_t>(1 + below(20));
        maxBatch_ = 1 + below(16);
        // A few long runs rarely take a batch, so that unreported ranges pile up past the cap.
        longRun_ = below(50) == 0;
        // Long runs take 1000 to 1999 steps; the others take 20 to 269.
        steps_ = longRun_ ? 1000 + below(1000) : 20 + below(250);
        // The buffer's clocks and random source read this run's fields, so the model decides time
        // and jitter. The callbacks hold this, so the run must stay where it was built.
        buffer_ = std::make_unique<ObservationBuffer>(
            limits_, maxBatch_, [this] { return wall_; }, [this] { return steady_; },
            [this] {
                ++randomCalls_;
                return nextRandom_;
            });
        // Ranges lost to the cap are both unreported and settled. They count in unreported_,
        // lostRanges_ and settled_, and they are kept for this step's eviction-reason check.
        buffer_->setRangeLostObserver([this](const DroppedRange& r) {
            ++lostRanges_;
            unreported_ += r.count;
            lostThisStep_.push_back(r);
            settleRanges({r}, "ranges lost to the cap");
        });
        // charge_ and observedAt_ are indexed by sequence, so slot 0 is a placeholder, as it is in
        // settled_.
        charge_.push_back(0);  // sequences start at 1
        observedAt_.push_back(0);
    }

    // Each step snapshots the buffer and its dropped counter before acting, because take,
    // settleStale and check compare against that state. check is skipped when the action already
    // failed, and the first failure ends the run.
    std::optional<Failure> run() {
        for (std::size_t step = 1; step <= steps_; ++step) {
            before_ = buffer_->inspect();
            droppedBefore_ = buffer_->stats().droppedObservations;
            error_.clear();
            lostThisStep_.clear();
            std::string what = act();
            if (keepTrace_) trace_.push_back(std::to_string(step) + ": " + what);
            if (error_.empty()) check();
            if (!error_.empty()) {
                if (!keepTrace_) trace_.push_back(std::to_string(step) + ": " + what);
                return Failure{seed_, step, error_, trace_};
            }
        }
        return std::nullopt;
    }

private:
    // Returns 0 to n - 1; n must be above zero.
    std::uint64_t below(std::uint64_t n) { return rng_() % n; }
    bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }

    // Only the first message of a step is kept; run() clears it before each step.
    void fail(const std::string& message) {
        if (error_.empty()) error_ = message;
    }

    // In short runs: push 40%, advance 15%, take 20%. With no batch out, every higher roll also
    // takes; with one out, 3% settle a stale batch if one exists and the rest settle. In long
    // runs: push 60%, advance 30%, take 2%, and with no batch out the rolls from 92 push instead.
    // Settle therefore only ever runs with a batch in flight.
    std::string act() {
        const bool flying = inFlight_.has_value();
        const auto roll = below(100);
        if (longRun_) {
            if (roll < 60) return push();
            if (roll < 90) return advance();
            if (roll < 92 || !flying) return roll < 92 ? take() : push();
            return settle();
        }
        if (roll < 40) return push();
        if (roll < 55) return advance();
        if (roll < 75 || !flying) return take();
        if (roll < 78 && !settledBatches_.empty()) return settleStale();
        return settle();
    }

    std::string push() {
        Observation o;
        const std::int64_t maxAgeMs = static_cast<std::int64_t>(limits_.maxAgeSeconds) * 1000;
        // 70% are stamped now. The rest lie up to one and a half times the age limit in the past,
        // for example 0 to 15 001 ms back for a 10 s limit, so some arrive already too old.
        o.observedAt = chance(70) ? wall_ : wall_ - static_cast<std::int64_t>(below(maxAgeMs * 3 / 2 + 2));
        o.api = chance(50) ? "lcu" : "liveclient";
        o.endpoint = std::string(below(40), 'e');
        // One payload in twenty may reach 4000 bytes, above the largest byte limit of 3159, so a
        // single observation can exceed the whole buffer.
        o.payload = std::string(1 + below(chance(5) ? 4000 : 300), '7');
        if (chance(10)) o.error = std::string(1 + below(50), 'x');
        o.notificationType = chance(30) ? "Update" : "";
        // The model's expected byte cost is 160 plus the three text sizes. For example, endpoint
        // 10, payload 100 and no error give 270. check() sums these costs against heldBytes.
        const std::uint64_t charge = 160 + o.endpoint.size() + o.payload.size() + o.error.size();
        const std::int64_t at = o.observedAt;
        const std::uint64_t sequence = buffer_->push(std::move(o));
        // Sequences must be issued consecutively from 1, each matching the next free slot of
        // charge_.
        if (sequence != charge_.size()) fail("push returned " + std::to_string(sequence));
        charge_.push_back(charge);
        observedAt_.push_back(at);
        settled_.push_back(0);
        if (inFlight_) ++reached_.pushesInFlight;
        // A push with no batch out is held to the limits at once. With a batch out, check instead
        // requires that nothing leaves the queue.
        limitsApply_ = !inFlight_;
        return "push charge " + std::to_string(charge) + " age " + std::to_string(wall_ - at);
    }

    std::string advance() {
        const std::int64_t wallStep =
            chance(10) ? limits_.maxAgeSeconds * 1000 : static_cast<std::int64_t>(below(3000));
        const std::int64_t steadyStep = chance(5) ? 70'000 : static_cast<std::int64_t>(below(2500));
        wall_ += wallStep;
        steady_ += steadyStep;
        // After time passes, the limit checks stay off until a push or a settlement turns them on
        // again.
        limitsApply_ = false;
        return "advance wall " + std::to_string(wallStep) + " steady " + std::to_string(steadyStep);
    }

    std::string take() {
        limitsApply_ = false;
        auto batch = buffer_->takeBatch();
        // Drop reports put back by a rejection go alone, once their own back-off has run.
        const bool reportDue = !before_.refusedDropped.empty() && steady_ >= dropReportAt_;
        // A batch is expected exactly when none is out, something waits (a due drop report, queued
        // sequences or pending ranges) and the steady clock has reached the next attempt time. All
        // of this is judged from before_, the state before takeBatch.
        const bool waiting = reportDue || !before_.queuedSequences.empty() || !before_.pendingDropped.empty();
        const bool due = steady_ >= nextAttemptAt_;
        const bool expected = !inFlight_ && waiting && due;
        // Counts refusals caused only by back-off, so the coverage check can show that this path
        // is reached.
        if (!inFlight_ && waiting && !due) ++reached_.backOffRefusals;
        if (batch.has_value() != expected) {
            fail(std::string("takeBatch ") + (batch ? "gave a batch" : "gave nothing") + " (in flight " +
                 std::to_string(inFlight_.has_value()) + ", due " + std::to_string(due) + ")");
            return "take";
        }
        if (!batch) return "take: nothing";
        ++batchCount_;
        // Batch ids number every batch taken, drop reports included: batch_1, batch_2 and so on.
        if (batch->batchId != "batch_" + std::to_string(batchCount_)) fail("batch id " + batch->batchId);
        // Remembered so that settle and reject apply the drop-report rules to this batch.
        reportInFlight_ = reportDue;
        if (reportDue) {
            ++reached_.dropReports;
            if (!batch->observations.empty()) fail("a drop report carries observations");
            if (!sameRanges(batch->dropped, before_.refusedDropped)) fail("drop report ranges differ");
            inFlight_ = std::move(*batch);
            return "take " + inFlight_->batchId + " as a drop report of " + std::to_string(inFlight_->dropped.size()) +
                   " ranges";
        }
        // An observation batch takes the front of the queue in order and carries every pending
        // range. For example, five queued with a batch size of 3 give the first three queued
        // sequences.
        const std::size_t n = std::min<std::size_t>(before_.queuedSequences.size(), maxBatch_);
        if (batch->observations.size() != n) fail("batch holds " + std::to_string(batch->observations.size()));
        for (std::size_t i = 0; i < std::min(n, batch->observations.size()); ++i) {
            const Observation& o = batch->observations[i];
            if (o.sequence != before_.queuedSequences[i] || o.observationId != "o" + std::to_string(o.sequence))
                fail("batch observation " + std::to_string(i) + " is " + o.observationId);
            // The content comes back whole after every failure, split or partial acknowledgement.
            else if (160 + o.endpoint.size() + o.payload.size() + o.error.size() != charge_[o.sequence] ||
                     o.observedAt != observedAt_[o.sequence] || o.payload.empty())
                fail("batch observation " + o.observationId + " lost its content");
        }
        if (!sameRanges(batch->dropped, before_.pendingDropped)) fail("batch ranges differ from the pending ones");
        inFlight_ = std::move(*batch);
        return "take " + inFlight_->batchId + " with " + std::to_string(n) + " observations, " +
               std::to_string(inFlight_->dropped.size()) + " ranges";
    }

    std::string settle() {
        // The batch leaves inFlight_ before any outcome, so each branch settles it once.
        Batch batch = std::move(*inFlight_);
        inFlight_.reset();
        // Outcomes: acknowledge 45%, fail 25%, reject 15%, split 15%.
        const auto roll = below(100);
        std::string what;
        if (roll < 45) {
            what = acknowledge(batch);
        } else if (roll < 70) {
            const bool retryable = chance(80);
            // The jitter the buffer will draw is set in advance, so the model can compute the same
            // back-off. failBatch must draw exactly once.
            nextRandom_ = static_cast<double>(below(1'000'000)) / 1'000'000.0;
            const int callsBefore = randomCalls_;
            buffer_->failBatch(batch, "failure", retryable);
            if (randomCalls_ != callsBefore + 1) fail("failBatch drew " + std::to_string(randomCalls_ - callsBefore));
            if (reportInFlight_) {
                // A drop report backs off on its own; observation batches keep their schedule.
                dropReportDelay_ = retryable ? std::clamp<std::int64_t>(2 * dropReportDelay_, 500, 30000) : 60000;
                dropReportAt_ = steady_ +
                                static_cast<std::int64_t>((nextRandom_ * 0.4 + 0.8) * static_cast<double>(dropReportDelay_));
                if (buffer_->inspect().dropReportAt != dropReportAt_) fail("drop report back-off");
            } else {
                // Retryable failures double the delay within 500 to 30 000 ms, and final ones wait
                // 60 000 ms; the wait is then scaled by 0.8 to 1.2. From a delay of 0, a retryable
                // failure gives 500, and a draw of 0.5 puts the next attempt at steady_ + 500. The
                // next retryable failure gives 1000.
                retryDelay_ = retryable ? std::clamp<std::int64_t>(2 * retryDelay_, 500, 30000) : 60000;
                nextAttemptAt_ =
                    steady_ + static_cast<std::int64_t>((nextRandom_ * 0.4 + 0.8) * static_cast<double>(retryDelay_));
            }
            ++reached_.failures;
            limitsApply_ = true;
            what = std::string("fail ") + (retryable ? "retryable" : "final");
        } else if (roll < 85) {
            what = reject(batch, chance(50) ? "server_rejected_batch" : "observation_too_large");
        } else {
            const bool split = buffer_->splitBatch(batch);
            // A split is expected exactly when the batch holds more than one observation.
            if (split != (batch.observations.size() > 1)) fail("splitBatch returned " + std::to_string(split));
            if (split) {
                ++reached_.splits;
                // The batch size drops to half the split batch, rounded down: seven observations
                // give 3, two give 1. The halves may go at once.
                maxBatch_ = batch.observations.size() / 2;
                nextAttemptAt_ = steady_;
                limitsApply_ = false;
                what = "split " + std::to_string(batch.observations.size());
            } else {
                ++reached_.refusedSplits;
                // As the uploader does: what cannot be split is rejected.
                what = "split refused; " + reject(batch, "observation_too_large");
            }
        }
        // Only the last four settled batches are kept as candidates for a stale settlement.
        settledBatches_.push_back(std::move(batch));
        if (settledBatches_.size() > 4) settledBatches_.erase(settledBatches_.begin());
        return what;
    }

    // For each observation: 40% accepted, 15% duplicate, 10% rejected for good, 10% rejected as
    // retryable (a fifth of those also accepted), and 25% left out. Accepted, duplicate and
    // finally rejected ones count as settled. The others stay unsettled, so check() requires each
    // to be in exactly one place.
    std::string acknowledge(const Batch& batch) {
        Acknowledgement ack;
        std::vector<std::uint64_t> settled;
        bool retryable = false;
        for (const Observation& o : batch.observations) {
            const auto roll = below(100);
            if (roll < 40) {
                ack.accepted.insert(o.observationId);
            } else if (roll < 55) {
                ack.duplicates.insert(o.observationId);
            } else if (roll < 65) {
                ack.rejected.push_back({o.observationId, "invalid", false});
            } else if (roll < 75) {
                ack.rejected.push_back({o.observationId, "busy", true});
                retryable = true;
                if (chance(20)) ack.accepted.insert(o.observationId);  // settled all the same
            }
            // Rolls 55 to 64 are the final rejections; retryable ones count only when also
            // accepted.
            if (ack.accepted.count(o.observationId) || ack.duplicates.count(o.observationId) ||
                (roll >= 55 && roll < 65))
                settled.push_back(o.sequence);
        }
        // charge_.size() + 5 lies beyond every issued sequence, so this accepted id matches
        // nothing and must settle nothing.
        if (chance(10)) ack.accepted.insert("o" + std::to_string(charge_.size() + 5));  // unknown id
        if (chance(3)) {
            // An unknown id rejected as retryable still sets the one-second retry delay.
            ack.rejected.push_back({"o999999999", "gone", true});
            retryable = true;
        }
        buffer_->acknowledge(batch, ack, wall_);
        for (std::uint64_t s : settled) ++settled_[s];
        settleRanges(batch.dropped, "delivered ranges");
        // An acknowledgement resets the back-off to 1000 ms after a retryable rejection and to 0
        // otherwise; the doubling in settle restarts from there.
        retryDelay_ = retryable ? 1000 : 0;
        nextAttemptAt_ = steady_ + retryDelay_;
        ++reached_.acknowledgements;
        if (settled.size() < batch.observations.size()) ++reached_.partialAcknowledgements;
        limitsApply_ = true;
        const BufferStats stats = buffer_->stats();
        // Any acknowledgement counts as a success: last success time equals now, no error is left
        // and no consecutive failures remain.
        if (stats.lastSuccessUnixMs != wall_ || !stats.lastError.empty() || stats.consecutiveFailures != 0)
            fail("acknowledgement left stale counters");
        return "acknowledge " + std::to_string(settled.size()) + " of " + std::to_string(batch.observations.size()) +
               (retryable ? " (retryable rejection)" : "");
    }

    std::string reject(const Batch& batch, const std::string& reason) {
        // Set before rejectBatch, because a rejected batch with ranges schedules its drop report
        // with this jitter.
        nextRandom_ = static_cast<double>(below(1'000'000)) / 1'000'000.0;
        buffer_->rejectBatch(batch, reason);
        // A rejection resets the retry delay and allows the next attempt at once.
        retryDelay_ = 0;
        nextAttemptAt_ = steady_;
        ++reached_.rejections;
        limitsApply_ = true;
        const BufferStats stats = buffer_->stats();
        if (reportInFlight_) {
            // Refused a second time: given up, and counted.
            abandoned_ += batch.dropped.size();
            for (const DroppedRange& r : batch.dropped) unreported_ += r.count;
            ++reached_.abandonedReports;
            settleRanges(batch.dropped, "abandoned drop reports");
            if (stats.lastError != "aggregator refused a drop report") fail("abandon error text");
        } else {
            if (!batch.dropped.empty()) {
                // The drop report is scheduled 500 ms ahead, scaled by 0.8 to 1.2, so 400 to 599
                // ms; a draw of 0.5 gives 500.
                dropReportDelay_ = 500;
                dropReportAt_ = steady_ + static_cast<std::int64_t>((nextRandom_ * 0.4 + 0.8) * 500.0);
            }
            if (stats.lastError != "server rejected a batch (" + reason + ")") fail("reject error text");
        }
        if (stats.abandonedDropRanges != abandoned_)
            fail("abandoned counter " + std::to_string(stats.abandonedDropRanges));
        if (buffer_->inspect().dropReportAt != dropReportAt_) fail("drop report time");
        return std::string(reportInFlight_ ? "abandon report; " : "") + "reject " + reason;
    }

    std::string settleStale() {
        // Settles one of the recent finished batches again with a random outcome. The buffer must
        // ignore it, so queue, ranges, next attempt time and in-flight flag must match before_. It
        // only runs with a batch in flight, and that batch stays out.
        const Batch& old = settledBatches_[below(settledBatches_.size())];
        switch (below(4)) {
            case 0:
                buffer_->acknowledge(old, Acknowledgement{}, wall_);
                break;
            case 1:
                buffer_->failBatch(old, "stale", false);
                break;
            case 2:
                buffer_->rejectBatch(old, "server_rejected_batch");
                break;
            default:
                if (buffer_->splitBatch(old)) fail("a stale batch was split");
                break;
        }
        limitsApply_ = false;
        const BufferInspection after = buffer_->inspect();
        if (after.queuedSequences != before_.queuedSequences ||
            !sameRanges(after.pendingDropped, before_.pendingDropped) ||
            !sameRanges(after.refusedDropped, before_.refusedDropped) || after.nextAttemptAt != before_.nextAttemptAt ||
            after.inFlight != before_.inFlight)
            fail("settling stale " + old.batchId + " changed the buffer");
        return "stale settlement of " + old.batchId;
    }

    // Compares in order, field by field; the four-iterator std::equal also requires equal lengths.
    static bool sameRanges(const std::vector<DroppedRange>& a, const std::vector<DroppedRange>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const DroppedRange& x, const DroppedRange& y) {
            return x.count == y.count && x.fromSequence == y.fromSequence && x.toSequence == y.toSequence &&
                   x.reason == y.reason;
        });
    }

    // Runs after every step: queue order, byte total, counters, batch size, next attempt time, the
    // limits once settled, and that each issued sequence sits in exactly one place.
    void check() {
        const BufferInspection now = buffer_->inspect();
        const BufferStats stats = buffer_->stats();
        // Sequences run from 1 to issued, since slot 0 of charge_ is a placeholder.
        const std::uint64_t issued = charge_.size() - 1;

        std::uint64_t held = 0;
        for (std::size_t i = 0; i < now.queuedSequences.size(); ++i) {
            const std::uint64_t s = now.queuedSequences[i];
            if (s == 0 || s > issued) return fail("queued sequence " + std::to_string(s) + " never issued");
            // The queue must be strictly increasing, which also lets checkEvictionReasons
            // binary-search it.
            if (i > 0 && s <= now.queuedSequences[i - 1]) return fail("queue out of order at " + std::to_string(s));
            held += charge_[s];
        }
        if (held != now.heldBytes)
            return fail("held bytes " + std::to_string(now.heldBytes) + ", charges sum to " + std::to_string(held));
        if (stats.pendingObservations != now.queuedSequences.size() ||
            buffer_->pendingCount() != now.queuedSequences.size())
            return fail("pending count differs from the queue");
        if (now.inFlight != inFlight_.has_value()) return fail("in-flight flag differs");
        if (stats.lostDropRanges != lostRanges_ || stats.unreportedDrops != unreported_)
            return fail("unreported counters " + std::to_string(stats.lostDropRanges) + "/" +
                        std::to_string(stats.unreportedDrops) + ", expected " + std::to_string(lostRanges_) + "/" +
                        std::to_string(unreported_));
        if (now.maxBatchSize != maxBatch_) return fail("batch size " + std::to_string(now.maxBatchSize));
        if (now.nextAttemptAt != nextAttemptAt_)
            return fail("next attempt at " + std::to_string(now.nextAttemptAt) + ", expected " +
                        std::to_string(nextAttemptAt_));

        // Nothing leaves the queue while a batch is out, except through its settlement.
        if (before_.inFlight && now.inFlight) {
            const auto& was = before_.queuedSequences;
            if (now.queuedSequences.size() < was.size() ||
                !std::equal(was.begin(), was.end(), now.queuedSequences.begin()))
                return fail("an observation left the queue while a batch was in flight");
            if (stats.droppedObservations != droppedBefore_) return fail("dropped while in flight");
        }

        // Once settled, the limits hold again.
        if (limitsApply_ && !now.inFlight && !now.queuedSequences.empty()) {
            const std::int64_t cutoff = wall_ - static_cast<std::int64_t>(limits_.maxAgeSeconds) * 1000;
            if (now.queuedSequences.size() > limits_.maxObservations) return fail("over the count limit");
            if (now.heldBytes > limits_.maxBytes) return fail("over the byte limit");
            if (observedAt_[now.queuedSequences.front()] < cutoff) return fail("front older than the age limit");
        }

        // Every sequence ever issued is in exactly one place. Acknowledged sequences and
        // delivered or lost ranges never move again, so they are counted once, in `settled_`;
        // below `watermark_` every sequence is settled exactly once and must appear nowhere else.
        while (watermark_ <= issued && settled_[watermark_] == 1) ++watermark_;
        // Example: settled_ = {0, 1, 1, 0, 1} with four issued moves the watermark from 1 to 3,
        // and places_ starts as {0, 1} for sequences 3 and 4. Adding the queue and the ranges must
        // bring each entry to exactly 1, so sequence 4 may appear nowhere else.
        places_.assign(settled_.begin() + static_cast<std::ptrdiff_t>(watermark_), settled_.end());
        places_.resize(issued + 1 - watermark_, 0);
        for (std::uint64_t s : now.queuedSequences) {
            // A sequence below the watermark is already settled once, so finding it queued is a
            // double count.
            if (s < watermark_) return fail("sequence " + std::to_string(s) + " is queued and settled");
            ++places_[s - watermark_];
        }
        // The dropped counter must equal every range ever settled plus those still in flight,
        // pending or refused.
        std::uint64_t rangeTotal = settledRangeTotal_;
        if (inFlight_) rangeTotal += cover(inFlight_->dropped, places_, watermark_, "the batch in flight");
        rangeTotal += cover(now.pendingDropped, places_, watermark_, "pending ranges");
        rangeTotal += cover(now.refusedDropped, places_, watermark_, "refused ranges waiting to go alone");
        // Stops here if cover found a malformed range, since places_ may then be incomplete.
        if (!error_.empty()) return;
        for (std::uint64_t s = watermark_; s <= issued; ++s) {
            if (places_[s - watermark_] != 1)
                return fail("sequence " + std::to_string(s) + " is in " + std::to_string(places_[s - watermark_]) +
                            " places");
        }
        if (stats.droppedObservations != rangeTotal)
            return fail("dropped counter " + std::to_string(stats.droppedObservations) + ", ranges hold " +
                        std::to_string(rangeTotal));
        checkEvictionReasons(now);
    }

    // An observation evicted in this step carries "max_age" exactly when it was older than the
    // cutoff, whatever limit made the buffer evict.
    void checkEvictionReasons(const BufferInspection& now) {
        if (before_.queuedSequences.empty()) return;
        const std::uint64_t low = before_.queuedSequences.front();
        const std::uint64_t high = before_.queuedSequences.back();
        const std::int64_t cutoff = wall_ - static_cast<std::int64_t>(limits_.maxAgeSeconds) * 1000;
        // Only eviction reasons are checked, and only for sequences queued before this step.
        // Pending ranges from earlier steps hold sequences that had already left the queue, so
        // they are skipped.
        auto check = [&](const DroppedRange& r) {
            if (r.reason != "max_age" && r.reason != "buffer_full") return;
            for (std::uint64_t s = std::max(r.fromSequence, low); s <= std::min(r.toSequence, high); ++s) {
                if (!std::binary_search(before_.queuedSequences.begin(), before_.queuedSequences.end(), s)) continue;
                const bool old = observedAt_[s] < cutoff;
                if (old != (r.reason == "max_age"))
                    return fail("sequence " + std::to_string(s) + " evicted as " + r.reason);
            }
        };
        for (const DroppedRange& r : now.pendingDropped) check(r);
        for (const DroppedRange& r : lostThisStep_) check(r);
    }

    // Adds the ranges' sequences to `places` (indexed from `base`); returns how many
    // observations they hold.
    std::uint64_t cover(const std::vector<DroppedRange>& ranges, std::vector<std::uint8_t>& places, std::uint64_t base,
                        const char* where) {
        // A range is malformed when it starts at 0, runs backwards, goes past the last issued
        // sequence, or has a count that differs from its span; for example, 5..7 must count 3. The
        // first malformed range stops the scan, returning the total so far.
        std::uint64_t total = 0;
        const std::uint64_t issued = charge_.size() - 1;
        for (const DroppedRange& r : ranges) {
            if (r.fromSequence == 0 || r.toSequence < r.fromSequence || r.toSequence > issued ||
                r.count != r.toSequence - r.fromSequence + 1) {
                fail(std::string("malformed range in ") + where + ": " + std::to_string(r.count) + " " +
                     std::to_string(r.fromSequence) + ".." + std::to_string(r.toSequence));
                return total;
            }
            // Checked before indexing, since s - base would wrap for a sequence below the base.
            if (r.fromSequence < base) {
                fail(std::string("range in ") + where + " from " + std::to_string(r.fromSequence) +
                     " covers settled sequences");
                return total;
            }
            total += r.count;
            for (std::uint64_t s = r.fromSequence; s <= r.toSequence; ++s) ++places[s - base];
        }
        return total;
    }

    void settleRanges(const std::vector<DroppedRange>& ranges, const char* where) {
        for (const DroppedRange& r : ranges) {
            // Eviction reasons are tallied for the coverage check, then the ranges are marked in
            // settled_ with base 0, so settled_ is indexed by sequence directly.
            if (r.reason == "max_age") ++reached_.ageEvictions;
            if (r.reason == "buffer_full") ++reached_.fullEvictions;
        }
        settledRangeTotal_ += cover(ranges, settled_, 0, where);
    }

public:
    std::size_t lostRangeCount() const { return lostRanges_; }

private:
    std::uint64_t seed_;
    std::mt19937_64 rng_;
    Reached& reached_;
    bool keepTrace_;
    BufferLimits limits_;
    std::uint64_t maxBatch_ = 1;
    bool longRun_ = false;
    std::size_t steps_ = 0;
    std::unique_ptr<ObservationBuffer> buffer_;
    std::int64_t wall_ = kStartWall;
    std::int64_t steady_ = kStartSteady;
    // The value the buffer's random source returns, set just before each call that is expected to
    // draw.
    double nextRandom_ = 0.5;
    // Counts the draws, so failBatch can be held to exactly one.
    int randomCalls_ = 0;

    std::vector<std::uint64_t> charge_;
    std::vector<std::int64_t> observedAt_;
    // Per sequence: how often it was acknowledged or covered by a delivered or lost range.
    std::vector<std::uint8_t> settled_ = {0};
    std::uint64_t settledRangeTotal_ = 0;
    // Every sequence below this is settled exactly once. It starts at 1 because sequence 0 is
    // never issued.
    std::uint64_t watermark_ = 1;
    std::size_t lostRanges_ = 0;
    std::vector<std::uint8_t> places_;
    std::vector<DroppedRange> lostThisStep_;
    std::optional<Batch> inFlight_;
    std::vector<Batch> settledBatches_;
    std::uint64_t batchCount_ = 0;
    // Model of the buffer's retry delay in ms: doubled by retryable failures, reset by
    // acknowledgements and rejections.
    std::int64_t retryDelay_ = 0;
    // Steady time from which takeBatch may give a batch.
    std::int64_t nextAttemptAt_ = 0;
    // Steady time of the separate drop-report back-off; its delay is kept in the next field.
    std::int64_t dropReportAt_ = 0;
    std::int64_t dropReportDelay_ = 0;
    bool reportInFlight_ = false;
    // Counts abandoned ranges, not observations.
    std::uint64_t abandoned_ = 0;
    std::uint64_t unreported_ = 0;  // observations of lost and abandoned ranges

    // Buffer state at the start of the current step.
    BufferInspection before_;
    std::uint64_t droppedBefore_ = 0;
    // Whether check() holds the buffer to its count, byte and age limits after this step.
    bool limitsApply_ = false;
    std::string error_;
    std::vector<std::string> trace_;
};

// An unset or empty variable gives the fallback; text that is not a number makes std::stoull
// throw.
std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    auto text = getEnv(name);
    if (!text || text->empty()) return fallback;
    return std::stoull(*text);
}

TEST(ObservationBufferModel, RandomRunsAccountForEverySequence) {
    Reached reached;
    // Replay mode runs one seed, keeping every step and printing them all on failure.
    if (auto only = getEnv("PARLOW_BUFFER_MODEL_SEED"); only && !only->empty()) {
        const std::uint64_t seed = std::stoull(*only);
        ModelRun run(seed, reached, true);
        auto failure = run.run();
        if (failure) {
            std::ostringstream text;
            for (const auto& line : failure->trace) text << "  " << line << "\n";
            FAIL() << "seed " << seed << " fails at step " << failure->step << ": " << failure->message << "\n"
                   << text.str();
        }
        return;
    }

    const std::uint64_t runs = envNumber("PARLOW_BUFFER_MODEL_RUNS", 10000);
    std::optional<Failure> shortest;
    int failures = 0;
    // Seeds run from 1 to runs in order, and the loop stops early after 20 failing runs.
    for (std::uint64_t seed = 1; seed <= runs && failures < 20; ++seed) {
        ModelRun run(seed, reached, false);
        auto failure = run.run();
        reached.lostRanges += run.lostRangeCount();
        if (!failure) continue;
        ++failures;
        // The failure with the fewest steps is reported, as the shortest trace to replay.
        if (!shortest || failure->step < shortest->step) shortest = std::move(failure);
    }
    if (shortest) {
        FAIL() << failures << " failing run(s); shortest: seed " << shortest->seed << " fails at step "
               << shortest->step << ": " << shortest->message << "\n  last step: " << shortest->trace.back()
               << "\nreplay with PARLOW_BUFFER_MODEL_SEED=" << shortest->seed;
    }

    // The runs must have reached every path, or they prove little.
    if (runs >= 1000) {
        EXPECT_GT(reached.ageEvictions, 0u);
        EXPECT_GT(reached.fullEvictions, 0u);
        EXPECT_GT(reached.lostRanges, 0u);
        EXPECT_GT(reached.partialAcknowledgements, 0u);
        EXPECT_GT(reached.failures, 0u);
        EXPECT_GT(reached.rejections, 0u);
        EXPECT_GT(reached.splits, 0u);
        EXPECT_GT(reached.refusedSplits, 0u);
        EXPECT_GT(reached.backOffRefusals, 0u);
        EXPECT_GT(reached.pushesInFlight, 0u);
        EXPECT_GT(reached.dropReports, 0u);
        EXPECT_GT(reached.abandonedReports, 0u);
    }
    std::printf("runs %llu: acknowledgements %llu, failures %llu, rejections %llu, splits %llu, ranges lost %llu\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(reached.acknowledgements),
                static_cast<unsigned long long>(reached.failures), static_cast<unsigned long long>(reached.rejections),
                static_cast<unsigned long long>(reached.splits), static_cast<unsigned long long>(reached.lostRanges));
}

}  // namespace
}  // namespace vornet

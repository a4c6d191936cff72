/*
 * Builds the terminal status line from the view's state and, when a collector status is present,
 * its phase and counters. Without one, the phase stays "-" and the waiting and sent counts stay
 * zero.
 */
#include "headless/progress.h"

namespace vornet::headless {

std::string progressLine(const app::AppStatus& status, const app::StatusView& view) {
    std::string phase = "-";
    std::uint64_t waiting = 0;
    std::uint64_t sent = 0;
    if (status.collector) {
        if (!status.collector->gameflowPhase.empty()) phase = status.collector->gameflowPhase;
        waiting = status.collector->pendingObservations;
        sent = status.collector->sentBatches;
    }
    return view.state + " | phase " + phase + " | waiting " + std::to_string(waiting) + " | sent " +
           std::to_string(sent) + " | events today " + std::to_string(status.stats.today.events);
}

}  // namespace vornet::headless

#include <time.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include "app/daily_stats.h"

namespace vornet::app {

std::string localDayText() {
    std::time_t now = std::time(nullptr);
    char buffer[16] = {};
    std::tm local{};
    // std::localtime looks at /etc/localtime again on every call (a file system lookup once a
    // second from the refresh); localtime_r does not. tzset() still takes up a changed time
    // zone, once a minute.
    static std::atomic<std::int64_t> lastZoneCheck{std::numeric_limits<std::int64_t>::min()};
    const std::int64_t minute = static_cast<std::int64_t>(now) / 60;
    if (lastZoneCheck.exchange(minute) != minute) tzset();
    if (localtime_r(&now, &local) == nullptr) return {};
    if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local) == 0) return {};
    return buffer;
}

}  // namespace vornet::app

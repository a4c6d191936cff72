#include <ctime>
#include <string>

#include "app/daily_stats.h"

namespace vornet::app {

std::string localDayText() {
    std::time_t now = std::time(nullptr);
    char buffer[16] = {};
    std::tm local{};
    if (localtime_s(&local, &now) != 0) return {};
    if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local) == 0) return {};
    return buffer;
}

}  // namespace vornet::app

// io_contexts of finished exchanges, kept for the POSIX transport's next ones. Internal to net/.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace vornet::beast_detail {

// io_contexts of finished exchanges, kept for the next ones. Making one costs an epoll instance,
// an eventfd and a timerfd, all closed again with it: as much as the refused connection attempt
// of the in-game port's probe that runs every 2 s without a game.
class IoContextPool {
public:
    std::unique_ptr<boost::asio::io_context> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                std::unique_ptr<boost::asio::io_context> io = std::move(spare_.back());
                spare_.pop_back();
                return io;
            }
        }
        return std::make_unique<boost::asio::io_context>();
    }

    void put(std::unique_ptr<boost::asio::io_context> io) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.size() < kMaxSpare) spare_.push_back(std::move(io));
    }

private:
    static constexpr std::size_t kMaxSpare = 4;
    std::mutex mutex_;
    std::vector<std::unique_ptr<boost::asio::io_context>> spare_;
};

}  // namespace vornet::beast_detail

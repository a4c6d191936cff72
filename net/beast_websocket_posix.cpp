// The POSIX transport's WebSocket: an upgraded exchange driven by an I/O thread of its own, so
// that the TLS state is only ever touched by that thread while send, receive and close come
// from anywhere.
#include "net/beast_exchange_posix.h"

namespace vornet::beast_detail {

std::string websocketAccept(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        systemRandomBytes(reinterpret_cast<unsigned char*>(bytes.data()), count);
    return bytes;
}

// A client frame: always final, always masked.
std::string clientFrame(std::uint8_t opcode, std::string_view payload) {
    const std::string random = randomBytes(4);
    WebSocketMask mask;
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::uint8_t>(random[i]);
    return encodeWebSocketFrame(opcode, true, payload, mask);
}

// Frames are parsed on the I/O thread as they arrive, so a frame that announces a huge length

class BeastWebSocket final : public WebSocketConnection {
public:
    BeastWebSocket(std::unique_ptr<Exchange> exchange, std::uint32_t timeoutMs)
        : exchange_(std::move(exchange)),
          timeoutMs_(timeoutMs),
          work_(asio::make_work_guard(exchange_->io())),
          writeTimer_(exchange_->io()) {
        exchange_->keepIoToItself();
        decoder_.feed(exchange_->takeBuffered());
        exchange_->lowest().expires_never();
        io_ = std::thread([this] {
            exchange_->io().restart();
            exchange_->io().run();
        });
    }

    ~BeastWebSocket() override {
        close();
        if (io_.joinable()) io_.join();
    }

    bool send(const std::string& text) override {
        std::promise<bool> done;
        std::future<bool> result = done.get_future();
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_ || finished_) return false;
            asio::post(exchange_->io(), [this, frame = clientFrame(ws_opcode::kText, text), &done]() mutable {
                queueWrite(std::move(frame), [&done](bool ok) { done.set_value(ok); });
            });
        }
        return result.get();
    }

    std::optional<std::string> receive() override {
        std::unique_lock<std::mutex> guard(lock_);
        if (closed_) return std::nullopt;
        if (messages_.empty() && !finished_) {
            ++waiting_;
            asio::post(exchange_->io(), [this] { pump(); });
            ready_.wait(guard, [this] { return !messages_.empty() || finished_; });
            --waiting_;
        }
        if (messages_.empty()) return std::nullopt;
        std::string message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }

    void close() override {
        {
            std::unique_lock<std::mutex> guard(lock_);
            if (closed_) {
                ready_.wait(guard, [this] { return closeDone_; });
                return;
            }
            closed_ = true;
            asio::post(exchange_->io(), [this] { closeOnIo(); });
            ready_.wait(guard, [this] { return closeDone_; });
        }
        if (io_.joinable() && io_.get_id() != std::this_thread::get_id()) io_.join();
    }

private:
    // ---- everything below runs on the I/O thread ----

    void finish() {
        std::lock_guard<std::mutex> guard(lock_);
        finished_ = true;
        ready_.notify_all();
    }

    void deliver(std::string message) {
        std::lock_guard<std::mutex> guard(lock_);
        messages_.push_back(std::move(message));
        ready_.notify_all();
    }

    bool wanted() {
        std::lock_guard<std::mutex> guard(lock_);
        return waiting_ > messages_.size() && !finished_;
    }

    void pump() {
        if (reading_ || broken_) return;
        while (parseInput()) {
        }
        if (broken_) return;
        if (!wanted()) return;
        reading_ = true;
        exchange_->withStream([this](auto& stream) {
            stream.async_read_some(asio::buffer(chunk_), [this](const error_code& ec, std::size_t n) {
                reading_ = false;
                if (ec) {
                    broken_ = true;
                    finish();
                    return;
                }
                decoder_.feed(std::string_view(chunk_.data(), n));
                pump();
            });
        });
    }

    // Consumes what it can of the received bytes; false when more are needed or the connection ended.
    bool parseInput() {
        if (broken_) return false;
        WebSocketFrameEvent event = decoder_.next();
        switch (event.kind) {
            case WebSocketFrameEvent::Kind::NeedMore:
                return false;
            case WebSocketFrameEvent::Kind::ProtocolError:
                protocolFailure();
                return false;
            case WebSocketFrameEvent::Kind::Control:
                if (event.opcode == ws_opcode::kPing) queuePong(std::move(event.payload));
                if (event.opcode == ws_opcode::kClose) {
                    // The peer closed: answer with our close frame, then the connection is over.
                    broken_ = true;
                    finish();
                    queueWrite(clientFrame(ws_opcode::kClose, event.payload.substr(0, 2)),
                               [this](bool) { shutdownSocket(); });
                    return false;
                }
                return true;
            case WebSocketFrameEvent::Kind::Data:
                break;
        }
        if (event.opcode == ws_opcode::kText) kind_ = TextMessageAssembler::Frame::Text;
        if (event.opcode == ws_opcode::kBinary) kind_ = TextMessageAssembler::Frame::Binary;
        if (auto message = assembler_.add(kind_, event.payload, event.final && event.frameEnd))
            deliver(std::move(*message));
        return true;
    }

    void protocolFailure() {
        broken_ = true;
        finish();
        shutdownSocket();
    }

    void queueWrite(std::string frame, std::function<void(bool)> done) {
        if (broken_ && !(frame.size() > 0 && (static_cast<unsigned char>(frame[0]) & 0x0F) == ws_opcode::kClose)) {
            if (done) done(false);
            return;
        }
        writes_.emplace_back(std::move(frame), std::move(done));
        if (!writing_) startWrite();
    }

    // A peer that pings while our writes are stalled gets one answer, to its latest ping: the
    // waiting pong is replaced rather than joined by another, so pings cannot grow the queue.
    void queuePong(std::string payload) {
        for (std::size_t i = writing_ ? 1 : 0; i < writes_.size(); ++i) {
            if (writes_[i].second == nullptr && !writes_[i].first.empty() &&
                (static_cast<unsigned char>(writes_[i].first[0]) & 0x0F) == ws_opcode::kPong) {
                writes_[i].first = clientFrame(ws_opcode::kPong, payload);
                return;
            }
        }
        queueWrite(clientFrame(ws_opcode::kPong, payload), nullptr);
    }

    void startWrite() {
        if (writes_.empty()) return;
        writing_ = true;
        writeTimer_.expires_after(std::chrono::milliseconds(timeoutMs_));
        writeTimer_.async_wait([this](const error_code& ec) {
            // A write that cannot finish in time means a dead peer.
            if (!ec) shutdownSocket();
        });
        exchange_->withStream([this](auto& stream) {
            asio::async_write(stream, asio::buffer(writes_.front().first), [this](const error_code& ec, std::size_t) {
                writeTimer_.cancel();
                auto done = std::move(writes_.front().second);
                writes_.pop_front();
                writing_ = false;
                if (ec && !broken_) {
                    broken_ = true;
                    finish();
                }
                if (done) done(!ec);
                if (!writes_.empty()) startWrite();
            });
        });
    }

    void shutdownSocket() {
        error_code ignored;
        auto& socket = exchange_->lowest().socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    void closeOnIo() {
        auto complete = [this](bool) {
            shutdownSocket();
            writeTimer_.cancel();
            work_.reset();
            std::lock_guard<std::mutex> guard(lock_);
            finished_ = true;
            closeDone_ = true;
            ready_.notify_all();
        };
        if (broken_ && !writing_) {
            complete(true);
            return;
        }
        const bool wasBroken = broken_;
        broken_ = true;
        finish();
        if (reading_) exchange_->lowest().socket().cancel();
        if (wasBroken) {
            // A close answer is still on its way out; release once it is done or timed out.
            writes_.emplace_back(std::string(), complete);
            if (!writing_) startWrite();
            return;
        }
        const char normal[] = {0x03, static_cast<char>(0xE8)};
        writes_.emplace_back(clientFrame(ws_opcode::kClose, std::string_view(normal, 2)), complete);
        if (!writing_) startWrite();
    }

    std::unique_ptr<Exchange> exchange_;
    std::uint32_t timeoutMs_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::steady_timer writeTimer_;
    std::thread io_;

    // Shared between callers and the I/O thread, under lock_.
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::string> messages_;
    std::size_t waiting_ = 0;
    bool closed_ = false;
    bool finished_ = false;
    bool closeDone_ = false;

    // I/O thread only.
    WebSocketFrameDecoder decoder_;
    std::array<char, kReadChunkBytes> chunk_{};
    TextMessageAssembler assembler_;
    TextMessageAssembler::Frame kind_ = TextMessageAssembler::Frame::Text;
    bool reading_ = false;
    bool writing_ = false;
    bool broken_ = false;
    std::deque<std::pair<std::string, std::function<void(bool)>>> writes_;
};

std::unique_ptr<WebSocketConnection> makeWebSocket(std::unique_ptr<Exchange> exchange, std::uint32_t timeoutMs) {
    return std::make_unique<BeastWebSocket>(std::move(exchange), timeoutMs);
}

}  // namespace vornet::beast_detail

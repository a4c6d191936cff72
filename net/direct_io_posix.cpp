#include "net/direct_io_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>

namespace vornet::beast_detail {
namespace {

using boost::system::error_code;

// Room for everything a loopback server sends in one go: the whole answer is taken by one recv.
constexpr std::size_t kReceiveRoom = 65536;
constexpr std::size_t kPlainRoom = 16384;  // one TLS record's plaintext at most
constexpr std::int64_t kTimeoutSlackMs = 5;

error_code systemError(int error) {
    return error_code(error, boost::system::system_category());
}

// The error OpenSSL reports for a failed call, as asio's SSL stream names it.
error_code sslError() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return boost::asio::ssl::error::unspecified_system_error;
    return error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
}

}  // namespace

DirectIo::DirectIo(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
    // Only this object reads and writes the socket from now on: its reads block (bounded by the
    // receive time-out), its writes never do.
    const int status = ::fcntl(fd_, F_GETFL);
    if (status >= 0 && (status & O_NONBLOCK) != 0) ::fcntl(fd_, F_SETFL, status & ~O_NONBLOCK);
    if (ssl_ == nullptr) return;
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // asio's stream reads into a buffer pair, flushing all output before its handshake ends;
    // input it received and the handshake left (a record following the server's last handshake
    // message) moves to the new buffer.
    BIO* previous = SSL_get_rbio(ssl_);
    std::array<char, 4096> carried{};
    for (int n; previous != nullptr && (n = BIO_read(previous, carried.data(), static_cast<int>(carried.size()))) > 0;)
        BIO_write(in_, carried.data(), n);
    SSL_set_bio(ssl_, in_, out_);
}

error_code DirectIo::setTimeout(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return boost::beast::error::timeout;
    // A time-out a little longer than what is left is kept: each call would otherwise cost a
    // system call of its own.
    if (timeoutMs_ > 0 && timeoutMs_ <= left + kTimeoutSlackMs) return {};
    timeval value{};
    value.tv_sec = static_cast<time_t>(left / 1000);
    value.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return systemError(errno);
    timeoutMs_ = left;
    return {};
}

error_code DirectIo::setLowWater(std::size_t bytes) {
    if (lowWater_ == bytes) return {};
    const int value = static_cast<int>(bytes);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) != 0) return systemError(errno);
    lowWater_ = bytes;
    return {};
}

void DirectIo::answerDone() {
    (void)setLowWater(1);
}

error_code DirectIo::await(short events, Clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return boost::beast::error::timeout;
        pollfd watch{};
        watch.fd = fd_;
        watch.events = events;
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return systemError(errno);
        // Readiness, a hang-up or an error alike: the next send or recv tells which.
        if (ready > 0) return {};
    }
}

error_code DirectIo::flush(const char* data, std::size_t size, std::size_t& sent, Clock::time_point until) {
    while (sent < size) {
        const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (error_code ec = await(POLLOUT, until)) return ec;
            continue;
        }
        return systemError(n < 0 ? errno : EPIPE);
    }
    return {};
}

error_code DirectIo::write(const std::string& bytes, std::size_t& written, Clock::time_point until) {
    written = 0;
    if (ssl_ == nullptr) return flush(bytes.data(), bytes.size(), written, until);
    // The memory buffer grows as needed: the whole request becomes records in one call, and
    // the records leave together.
    ERR_clear_error();
    if (!bytes.empty() && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) return sslError();
    char* data = nullptr;
    const long size = BIO_get_mem_data(out_, &data);
    error_code ec = flush(data, size > 0 ? static_cast<std::size_t>(size) : 0, written, until);
    (void)BIO_reset(out_);
    return ec;
}

error_code DirectIo::decrypt(std::string& plain, bool& gotSome) {
    std::array<char, kPlainRoom> room;
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(ssl_, room.data(), static_cast<int>(room.size()));
        if (n > 0) {
            plain.append(room.data(), static_cast<std::size_t>(n));
            gotSome = true;
            continue;
        }
        switch (SSL_get_error(ssl_, n)) {
            case SSL_ERROR_WANT_READ:
                return {};
            case SSL_ERROR_ZERO_RETURN:
                return boost::asio::error::eof;
            default:
                return sslError();
        }
    }
}

error_code DirectIo::fill(std::string& plain, Clock::time_point until, bool arrived, std::size_t wanted) {
    for (;;) {
        if (ssl_ != nullptr) {
            bool gotSome = false;
            error_code ec = decrypt(plain, gotSome);
            // Reading may make OpenSSL answer (a key update, an alert): that leaves at once.
            if (BIO_ctrl_pending(out_) > 0) {
                std::size_t sent = 0;
                char* data = nullptr;
                const long size = BIO_get_mem_data(out_, &data);
                error_code sendError = flush(data, static_cast<std::size_t>(size), sent, until);
                (void)BIO_reset(out_);
                if (!ec && !gotSome) ec = sendError;
            }
            if (gotSome) return {};
            if (ec) return ec;
        }
        // The socket blocks: one recv both waits and reads, until `until` (its receive time-out)
        // and until `wanted` bytes are there (its low-water mark), which lets an answer that
        // comes in several records wake the thread once. Ciphertext is never shorter than its
        // plaintext, so the mark never waits for bytes that will not come.
        std::size_t need = wanted;
        if (ssl_ != nullptr) {
            const std::size_t held = BIO_ctrl_pending(in_);
            need = need > held ? need - held : 1;
        }
        if (error_code ec = setLowWater(std::clamp<std::size_t>(need, 1, kReceiveRoom))) return ec;
        int flags = 0;
        if (arrived) {
            flags = MSG_DONTWAIT;
        } else if (error_code ec = setTimeout(until)) {
            return ec;
        }
        arrived = false;
        std::array<char, kReceiveRoom> room;
        const ssize_t n = ::recv(fd_, room.data(), room.size(), flags);
        if (n > 0 && ssl_ == nullptr) {
            plain.append(room.data(), static_cast<std::size_t>(n));
            return {};
        }
        if (n > 0) {
            BIO_write(in_, room.data(), static_cast<int>(n));
            continue;
        }
        if (n == 0)
            return ssl_ == nullptr ? error_code(boost::asio::error::eof) : boost::asio::ssl::error::stream_truncated;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The receive time-out, or a read that was not to wait: the time left decides.
            if (flags == 0 && Clock::now() >= until) return boost::beast::error::timeout;
            if (flags == 0) timeoutMs_ = -1;
            continue;
        }
        if (errno == EINTR) {
            // A signal ends a blocking recv early: what is left of the time-out is set anew.
            if (flags == 0) timeoutMs_ = -1;
            continue;
        }
        return systemError(errno);
    }
}

}  // namespace vornet::beast_detail

// The POSIX transport's request path on an open connection: the bytes of a request and its
// answer moved between the socket and OpenSSL by the calling thread itself, without asio's
// per-step operations. A request leaves in one send; the thread then sleeps in one blocking
// recv until answer bytes arrive and takes all of them, so an answer that arrives whole costs
// one wake-up and three system calls (with the idle check before the write). Once its header
// tells how long the body is, the rest is awaited as a whole (the socket's low-water mark).
//
// Internal to net/: the exchange hands a connection over to it once its handshake and
// certificate checks are done, and from then on only this path touches the connection.
// Errors are reported as the error codes asio's streams would give for the same event, so the
// exchange describes them with the shared vocabulary unchanged.
#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vornet::beast_detail {

class DirectIo {
public:
    using Clock = std::chrono::steady_clock;

    // Takes over `fd` (still owned by the caller's socket object) and, when not null, the
    // handshaken `ssl`, whose transport becomes a pair of memory buffers this object fills and
    // drains. Bytes the handshake had read and not used are kept.
    DirectIo(int fd, SSL* ssl);
    DirectIo(const DirectIo&) = delete;
    DirectIo& operator=(const DirectIo&) = delete;
    ~DirectIo() = default;

    // Sends all of `bytes` by `until`. `written` counts what reached the socket (0: the peer
    // cannot have seen any of it).
    boost::system::error_code write(const std::string& bytes, std::size_t& written, Clock::time_point until);

    // Appends the plaintext that is or becomes available, waiting until `until` at most;
    // returns after appending at least one byte, or with the error: asio::error::eof on a TLS
    // close_notify or the end of a plain connection, ssl::error::stream_truncated on a TLS
    // connection ended without one, beast::error::timeout when `until` passed, otherwise the
    // system's or OpenSSL's error. `arrived`: the bytes have probably come already, so the
    // socket is read before it is waited for. `wanted`: how many more plaintext bytes the
    // message needs at least (0: unknown); the wait then ends only once as many bytes came.
    boost::system::error_code fill(std::string& plain, Clock::time_point until, bool arrived = false,
                                   std::size_t wanted = 0);
    // The answer is complete: the next wait ends at the first byte again.
    void answerDone();

private:
    boost::system::error_code flush(const char* data, std::size_t size, std::size_t& sent, Clock::time_point until);
    // The system error of waiting for `events` on the socket until `until`.
    boost::system::error_code await(short events, Clock::time_point until);
    boost::system::error_code decrypt(std::string& plain, bool& gotSome);
    boost::system::error_code setTimeout(Clock::time_point until);
    boost::system::error_code setLowWater(std::size_t bytes);

    int fd_;
    SSL* ssl_;
    BIO* in_ = nullptr;            // ciphertext read from the socket, owned by ssl_
    BIO* out_ = nullptr;           // ciphertext for the socket, owned by ssl_
    std::int64_t timeoutMs_ = -1;  // the socket's receive time-out; -1: not known
    std::size_t lowWater_ = 1;     // the socket's low-water mark for reads
};

}  // namespace vornet::beast_detail

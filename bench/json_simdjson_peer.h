// simdjson doing the work the collector does with every answer (parse, drop the members whose
// keys vornet::isSensitiveKey accepts at every depth, write compact JSON), for json_bench.
// simdjson.h stays inside json_simdjson_peer.cpp, the one unit compiled with its own target
// flags: its inline functions must not be built twice for two targets.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace bench {

// A copy of a text followed by the zeroed padding simdjson reads past the end of its input.
class PaddedText {
public:
    explicit PaddedText(std::string_view text);
    const char* data() const { return buffer_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<char[]> buffer_;
    std::size_t size_;
    std::size_t capacity_;
};

// simdjson's DOM: the parser (and with it the tape and string buffers) is reused from one call
// to the next, as simdjson advises. Numbers come back from the tape as int64, uint64 or
// double and are written again from their values: the text of a double is its shortest form.
class SimdjsonDomPeer {
public:
    SimdjsonDomPeer();
    ~SimdjsonDomPeer();
    SimdjsonDomPeer(const SimdjsonDomPeer&) = delete;
    SimdjsonDomPeer& operator=(const SimdjsonDomPeer&) = delete;
    // Replaces `out` with the compact, cleaned text of `body`; false (and a message in `out`)
    // when simdjson refuses the text.
    bool copy(std::string_view body, std::string& out);

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

// simdjson's On Demand front end, reused from one call to the next. Numbers, literals and
// strings without an escape are written as their raw tokens; numbers are checked against the
// JSON grammar and strings with an escape are unescaped by simdjson and escaped again.
class SimdjsonOnDemandPeer {
public:
    SimdjsonOnDemandPeer();
    ~SimdjsonOnDemandPeer();
    SimdjsonOnDemandPeer(const SimdjsonOnDemandPeer&) = delete;
    SimdjsonOnDemandPeer& operator=(const SimdjsonOnDemandPeer&) = delete;
    // Copies `body` into a padded buffer kept from call to call, then as below.
    bool copy(std::string_view body, std::string& out);
    // Reads a text padded in advance.
    bool copy(const PaddedText& body, std::string& out);

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

// The implementation simdjson picked at run time for its first stage, and the one the On
// Demand front end was compiled for.
std::string simdjsonImplementations();

}  // namespace bench

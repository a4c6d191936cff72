// The scanning both JSON readers share (the parser that builds a document and the copier that
// writes compact text while it reads): position, failures and their offsets, whitespace, the
// value count, strings and numbers. Internal to core/; included by the JSON units only.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/utf.h"

namespace vornet::json_detail {

// Length of the leading run of bytes that need no attention inside a JSON string: anything but
// the double quote, the backslash and bytes below 0x20. Strings make up most of a game client
// answer, so the run is measured sixteen bytes at a time where SSE2 is there (every x86-64),
// then eight at a time.
inline std::size_t plainRunLength(const char* p, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    for (; i + 16 <= n; i += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // A byte at or below 0x1F is its own unsigned minimum with 0x1F.
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(w, lastControl), w));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        std::uint64_t quote = w ^ (ones * '"');
        std::uint64_t backslash = w ^ (ones * '\\');
        std::uint64_t special =
            ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w);
        if (special & highs) break;
    }
    for (; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
    }
    return i;
}

inline constexpr int kMaxDepth = 128;

// The grammar both readers share: the position, failures, whitespace, the value count, strings
// and numbers.
class Scanner {
public:
    std::string errorText() const {
        std::string message = message_ ? message_ : "invalid JSON";
        message += " at offset ";
        message += std::to_string(pos_);
        return message;
    }

protected:
    explicit Scanner(std::string_view text) : p_(text.data()), n_(text.size()) {}

    const char* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    const char* message_ = nullptr;
    std::size_t values_ = 0;

    bool fail(const char* message) {
        message_ = message;
        return false;
    }

    void skipWhitespace() {
        while (pos_ < n_) {
            char c = p_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool startsWith(const char* literal, std::size_t length) const {
        return n_ - pos_ >= length && std::memcmp(p_ + pos_, literal, length) == 0;
    }

    // The checks before every value: the nesting limit, the end of the text and the count.
    bool enterValue(int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        if (pos_ >= n_) return fail("unexpected end");
        // Each value costs far more memory than the two bytes "0," it may take in the text;
        // the count keeps a large answer from turning into gigabytes.
        if (++values_ > kMaxJsonValues) return fail("too many values");
        return true;
    }

    // Advances past an expected separator or closing bracket; `more` is set when a ',' was
    // found. Fails with `message` when neither is there.
    bool nextOrClose(char close, bool& more, const char* message) {
        skipWhitespace();
        if (pos_ < n_ && p_[pos_] == ',') {
            ++pos_;
            more = true;
            return true;
        }
        if (pos_ < n_ && p_[pos_] == close) {
            ++pos_;
            more = false;
            return true;
        }
        return fail(message);
    }

    // After an opening bracket: true (past it) when the container is closed at once.
    bool closesAtOnce(char close) {
        ++pos_;
        skipWhitespace();
        if (pos_ < n_ && p_[pos_] == close) {
            ++pos_;
            return true;
        }
        return false;
    }

    // pos_ is on the quote that opens a key; leaves pos_ past the ':' and the spaces after it.
    bool expectColon() {
        skipWhitespace();
        if (pos_ >= n_ || p_[pos_] != ':') return fail("expected :");
        ++pos_;
        skipWhitespace();
        return true;
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads four hex digits at pos_; the caller has checked that four bytes remain.
    bool readHex4(unsigned& unit) {
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hexDigit(p_[pos_]);
            ++pos_;
            if (d < 0) return fail("bad \\u escape");
            unit = unit << 4 | static_cast<unsigned>(d);
        }
        return true;
    }

    // pos_ is just past the `u` of an escape.
    bool parseUnicodeEscape(std::string& out) {
        if (n_ - pos_ < 4) return fail("bad \\u escape");
        unsigned unit;
        if (!readHex4(unit)) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (n_ - pos_ >= 2 && p_[pos_] == '\\' && p_[pos_ + 1] == 'u') {
                std::size_t afterFirst = pos_;
                pos_ += 2;
                if (n_ - pos_ < 4) return fail("bad \\u escape");
                unsigned low;
                if (!readHex4(low)) return false;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    utf::appendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    return true;
                }
                // Not a low surrogate: decode the second escape again on its own.
                pos_ = afterFirst;
            }
            utf::appendCodePoint(out, 0xFFFD);
            return true;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) unit = 0xFFFD;
        utf::appendCodePoint(out, unit);
        return true;
    }

    // pos_ is on the opening quote.
    bool parseString(std::string& out) {
        ++pos_;
        for (;;) {
            // Copy the run of ordinary bytes in one go.
            std::size_t start = pos_;
            pos_ += plainRunLength(p_ + pos_, n_ - pos_);
            out.append(p_ + start, pos_ - start);
            if (pos_ >= n_) return fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(p_[pos_]);
            ++pos_;
            if (c == '"') return true;
            if (c < 0x20) return fail("control character in string");
            // Backslash.
            if (pos_ >= n_) return fail("unterminated string");
            char e = p_[pos_];
            ++pos_;
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u':
                    if (!parseUnicodeEscape(out)) return false;
                    break;
                default:
                    return fail("bad escape");
            }
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Moves pos_ past the number that starts there.
    bool scanNumber() {
        if (p_[pos_] == '-') {
            ++pos_;
            if (pos_ >= n_) return fail("bad number");
        }
        if (p_[pos_] == '0') {
            ++pos_;
        } else if (p_[pos_] >= '1' && p_[pos_] <= '9') {
            while (pos_ < n_ && isDigit(p_[pos_])) ++pos_;
        } else {
            return fail("unexpected character");
        }
        if (pos_ < n_ && p_[pos_] == '.') {
            ++pos_;
            if (pos_ >= n_ || !isDigit(p_[pos_])) return fail("bad number");
            while (pos_ < n_ && isDigit(p_[pos_])) ++pos_;
        }
        if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
            if (pos_ >= n_ || !isDigit(p_[pos_])) return fail("bad number");
            while (pos_ < n_ && isDigit(p_[pos_])) ++pos_;
        }
        return true;
    }
};

}  // namespace vornet::json_detail

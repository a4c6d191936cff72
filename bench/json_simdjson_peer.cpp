// The simdjson peer of json_bench. Compiled for Haswell where the building machine runs AVX2
// (see bench/CMakeLists.txt): simdjson's On Demand front end runs the implementation it was
// compiled for, and simdjson advises building it for the target machine.
#include "json_simdjson_peer.h"

#include <simdjson.h>

#if defined(__AVX2__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include <charconv>
#include <cstring>

#include "pipeline/observation.h"

namespace bench {
namespace {

namespace ondemand = simdjson::ondemand;
namespace dom = simdjson::dom;
using simdjson::error_code;
using simdjson::SUCCESS;

// Bytes at the start of `p` that a JSON string holds as they are: anything but the double
// quote, the backslash and bytes below 0x20.
inline std::size_t plainRun(const char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__AVX2__)
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i lastControl = _mm256_set1_epi8(0x1F);
    for (; i + 32 <= n; i += 32) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i hit =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(w, quote), _mm256_cmpeq_epi8(w, backslash)),
                            _mm256_cmpeq_epi8(_mm256_min_epu8(w, lastControl), w));
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
#if defined(__SSE2__)
    const __m128i quote16 = _mm_set1_epi8('"');
    const __m128i backslash16 = _mm_set1_epi8('\\');
    const __m128i lastControl16 = _mm_set1_epi8(0x1F);
    for (; i + 16 <= n; i += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote16), _mm_cmpeq_epi8(w, backslash16)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(w, lastControl16), w));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
    }
    return i;
}

constexpr std::size_t kUnbounded = ~std::size_t{0} >> 1;

// The output, written through a cursor into a string sized like the input (compact text is
// rarely longer than its source); it grows when it has to.
class Writer {
public:
    Writer(std::string& out, std::size_t expected) : out_(out) {
        out_.resize(expected);
        cursor_ = out_.data();
        end_ = cursor_ + out_.size();
    }
    ~Writer() { out_.resize(static_cast<std::size_t>(cursor_ - out_.data())); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void put(char c) {
        room(1);
        *cursor_++ = c;
    }
    void put(std::string_view text) {
        room(text.size());
        std::memcpy(cursor_, text.data(), text.size());
        cursor_ += text.size();
    }

    // `text` quoted and escaped as the collector's writer does it: the two-letter escapes
    // where JSON has them, \u00XX for the other control bytes, everything else as it is. The
    // runs between escapes are copied whole.
    void string(std::string_view text) {
        static constexpr char hex[] = "0123456789abcdef";
        room(text.size() + 2);
        *cursor_++ = '"';
        const char* p = text.data();
        const std::size_t n = text.size();
        std::size_t i = 0;
        for (;;) {
            const std::size_t run = plainRun(p + i, n - i);
            std::memcpy(cursor_, p + i, run);
            cursor_ += run;
            i += run;
            if (i == n) break;
            const unsigned char c = static_cast<unsigned char>(p[i++]);
            room(6 + (n - i) + 1);
            *cursor_++ = '\\';
            switch (c) {
                case '"':
                    *cursor_++ = '"';
                    break;
                case '\\':
                    *cursor_++ = '\\';
                    break;
                case '\b':
                    *cursor_++ = 'b';
                    break;
                case '\t':
                    *cursor_++ = 't';
                    break;
                case '\n':
                    *cursor_++ = 'n';
                    break;
                case '\f':
                    *cursor_++ = 'f';
                    break;
                case '\r':
                    *cursor_++ = 'r';
                    break;
                default:
                    std::memcpy(cursor_, "u00", 3);
                    cursor_[3] = hex[c >> 4];
                    cursor_[4] = hex[c & 15];
                    cursor_ += 5;
            }
        }
        *cursor_++ = '"';
    }

    template <typename Number>
    void number(Number value) {
        room(32);
        cursor_ = std::to_chars(cursor_, end_, value).ptr;
    }

private:
    std::string& out_;
    char* cursor_;
    char* end_;

    void room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cursor_) < n) grow(n);
    }
    void grow(std::size_t n) {
        const std::size_t used = static_cast<std::size_t>(cursor_ - out_.data());
        out_.resize(std::max(out_.size() * 2, used + n));
        cursor_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }
};

// ---- DOM ----

error_code copyDom(dom::element element, Writer& w) {
    switch (element.type()) {
        case dom::element_type::ARRAY: {
            dom::array array;
            SIMDJSON_TRY(element.get_array().get(array));
            w.put('[');
            bool first = true;
            for (dom::element child : array) {
                if (!first) w.put(',');
                first = false;
                SIMDJSON_TRY(copyDom(child, w));
            }
            w.put(']');
            return SUCCESS;
        }
        case dom::element_type::OBJECT: {
            dom::object object;
            SIMDJSON_TRY(element.get_object().get(object));
            w.put('{');
            bool first = true;
            for (dom::key_value_pair member : object) {
                if (vornet::isSensitiveKey(member.key)) continue;
                if (!first) w.put(',');
                first = false;
                w.string(member.key);
                w.put(':');
                SIMDJSON_TRY(copyDom(member.value, w));
            }
            w.put('}');
            return SUCCESS;
        }
        case dom::element_type::INT64:
            w.number(element.get_int64().value_unsafe());
            return SUCCESS;
        case dom::element_type::UINT64:
            w.number(element.get_uint64().value_unsafe());
            return SUCCESS;
        case dom::element_type::DOUBLE:
            w.number(element.get_double().value_unsafe());
            return SUCCESS;
        case dom::element_type::STRING:
            w.string(element.get_string().value_unsafe());
            return SUCCESS;
        case dom::element_type::BOOL:
            w.put(element.get_bool().value_unsafe() ? "true" : "false");
            return SUCCESS;
        case dom::element_type::NULL_VALUE:
            w.put("null");
            return SUCCESS;
    }
    return simdjson::INCORRECT_TYPE;
}

// ---- On Demand ----

// A raw token runs up to the next structural character, white space included.
std::string_view trimEnd(std::string_view token) {
    while (!token.empty()) {
        const char c = token.back();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        token.remove_suffix(1);
    }
    return token;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The JSON number grammar over a whole token: On Demand checks a number only when it is
// converted, and the collector's copier checks every number it copies.
bool isJsonNumber(std::string_view t) {
    std::size_t i = 0;
    const std::size_t n = t.size();
    if (i < n && t[i] == '-') ++i;
    if (i >= n) return false;
    if (t[i] == '0') {
        ++i;
    } else if (t[i] >= '1' && t[i] <= '9') {
        while (i < n && isDigit(t[i])) ++i;
    } else {
        return false;
    }
    if (i < n && t[i] == '.') {
        ++i;
        if (i >= n || !isDigit(t[i])) return false;
        while (i < n && isDigit(t[i])) ++i;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        if (i >= n || !isDigit(t[i])) return false;
        while (i < n && isDigit(t[i])) ++i;
    }
    return i == n;
}

error_code rawToken(ondemand::value& v, std::string_view& token) {
    token = v.raw_json_token();
    return SUCCESS;
}
error_code rawToken(ondemand::document& doc, std::string_view& token) {
    return doc.raw_json_token().get(token);
}

// A scalar, whether a value or a scalar document (simdjson keeps those apart). A string
// without a backslash is written as its raw token; one with an escape is unescaped by simdjson
// and escaped again.
template <bool Emit, typename Scalar>
error_code copyScalar(Scalar& v, ondemand::json_type type, Writer& w) {
    switch (type) {
        case ondemand::json_type::number: {
            std::string_view token;
            SIMDJSON_TRY(rawToken(v, token));
            token = trimEnd(token);
            if (!isJsonNumber(token)) return simdjson::NUMBER_ERROR;
            if constexpr (Emit) w.put(token);
            return SUCCESS;
        }
        case ondemand::json_type::string: {
            std::string_view token;
            SIMDJSON_TRY(rawToken(v, token));
            token = trimEnd(token);
            if (std::memchr(token.data(), '\\', token.size()) == nullptr) {
                if constexpr (Emit) w.put(token);
                return SUCCESS;
            }
            std::string_view text;
            SIMDJSON_TRY(v.get_string().get(text));
            if constexpr (Emit) w.string(text);
            return SUCCESS;
        }
        case ondemand::json_type::boolean: {
            bool b;
            SIMDJSON_TRY(v.get_bool().get(b));
            if constexpr (Emit) w.put(b ? "true" : "false");
            return SUCCESS;
        }
        case ondemand::json_type::null: {
            bool isNull;
            SIMDJSON_TRY(v.is_null().get(isNull));
            if (!isNull) return simdjson::N_ATOM_ERROR;
            if constexpr (Emit) w.put("null");
            return SUCCESS;
        }
        default:
            return simdjson::INCORRECT_TYPE;
    }
}

// `Emit` is false under a member that is left out: the value is read and checked only, as the
// collector's copier does.
template <bool Emit>
error_code copyOnDemand(ondemand::value& value, Writer& w) {
    ondemand::json_type type;
    SIMDJSON_TRY(value.type().get(type));
    if (type == ondemand::json_type::array) {
        ondemand::array array;
        SIMDJSON_TRY(value.get_array().get(array));
        if constexpr (Emit) w.put('[');
        bool first = true;
        for (auto element : array) {
            ondemand::value child;
            SIMDJSON_TRY(std::move(element).get(child));
            if constexpr (Emit) {
                if (!first) w.put(',');
            }
            first = false;
            SIMDJSON_TRY(copyOnDemand<Emit>(child, w));
        }
        if constexpr (Emit) w.put(']');
        return SUCCESS;
    }
    if (type == ondemand::json_type::object) {
        ondemand::object object;
        SIMDJSON_TRY(value.get_object().get(object));
        if constexpr (Emit) w.put('{');
        bool first = true;
        for (auto result : object) {
            ondemand::field field;
            SIMDJSON_TRY(std::move(result).get(field));
            // A key without a backslash is its own unescaped text, read in place; others are
            // unescaped by simdjson. The scan stops at the closing quote at the latest (simdjson's
            // first stage has checked the strings), and may read into the padding behind it.
            const char* raw = field.key().raw();
            std::string_view key(raw, plainRun(raw, kUnbounded));
            const bool escaped = raw[key.size()] != '"';
            if (escaped) SIMDJSON_TRY(field.unescaped_key().get(key));
            if (Emit && !vornet::isSensitiveKey(key)) {
                if (!first) w.put(',');
                first = false;
                if (escaped) {
                    w.string(key);
                } else {
                    w.put('"');
                    w.put(key);
                    w.put('"');
                }
                w.put(':');
                SIMDJSON_TRY(copyOnDemand<true>(field.value(), w));
            } else {
                SIMDJSON_TRY(copyOnDemand<false>(field.value(), w));
            }
        }
        if constexpr (Emit) w.put('}');
        return SUCCESS;
    }
    return copyScalar<Emit>(value, type, w);
}

error_code copyDocument(ondemand::document& doc, Writer& w) {
    ondemand::json_type type;
    SIMDJSON_TRY(doc.type().get(type));
    if (type == ondemand::json_type::array || type == ondemand::json_type::object) {
        ondemand::value root;
        SIMDJSON_TRY(doc.get_value().get(root));
        return copyOnDemand<true>(root, w);
    }
    return copyScalar<true>(doc, type, w);
}

bool fail(error_code error, std::string& out) {
    out = simdjson::error_message(error);
    return false;
}

}  // namespace

PaddedText::PaddedText(std::string_view text)
    : buffer_(new char[text.size() + simdjson::SIMDJSON_PADDING]),
      size_(text.size()),
      capacity_(text.size() + simdjson::SIMDJSON_PADDING) {
    std::memcpy(buffer_.get(), text.data(), text.size());
    std::memset(buffer_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
}

struct SimdjsonDomPeer::Parser {
    dom::parser parser;
};

SimdjsonDomPeer::SimdjsonDomPeer() : parser_(std::make_unique<Parser>()) {}
SimdjsonDomPeer::~SimdjsonDomPeer() = default;

bool SimdjsonDomPeer::copy(std::string_view body, std::string& out) {
    // The text is copied into the parser's own padded buffer: a plain string has no padding.
    dom::element root;
    error_code error = parser_->parser.parse(body.data(), body.size()).get(root);
    if (error) return fail(error, out);
    {
        Writer w(out, body.size());
        error = copyDom(root, w);
    }
    return error == SUCCESS || fail(error, out);
}

struct SimdjsonOnDemandPeer::Parser {
    ondemand::parser parser;
    std::unique_ptr<char[]> padded;
    std::size_t capacity = 0;
};

SimdjsonOnDemandPeer::SimdjsonOnDemandPeer() : parser_(std::make_unique<Parser>()) {}
SimdjsonOnDemandPeer::~SimdjsonOnDemandPeer() = default;

bool SimdjsonOnDemandPeer::copy(std::string_view body, std::string& out) {
    Parser& p = *parser_;
    const std::size_t needed = body.size() + simdjson::SIMDJSON_PADDING;
    if (p.capacity < needed) {
        p.padded.reset(new char[needed]);
        p.capacity = needed;
    }
    std::memcpy(p.padded.get(), body.data(), body.size());
    std::memset(p.padded.get() + body.size(), 0, simdjson::SIMDJSON_PADDING);
    ondemand::document doc;
    if (error_code error = p.parser.iterate(p.padded.get(), body.size(), p.capacity).get(doc)) return fail(error, out);
    error_code error;
    {
        Writer w(out, body.size());
        error = copyDocument(doc, w);
    }
    return error == SUCCESS || fail(error, out);
}

bool SimdjsonOnDemandPeer::copy(const PaddedText& body, std::string& out) {
    ondemand::document doc;
    if (error_code error = parser_->parser.iterate(body.data(), body.size(), body.capacity()).get(doc)) {
        return fail(error, out);
    }
    error_code error;
    {
        Writer w(out, body.size());
        error = copyDocument(doc, w);
    }
    return error == SUCCESS || fail(error, out);
}

#define PARLOW_NAME_OF(x) #x
#define PARLOW_NAME(x) PARLOW_NAME_OF(x)

std::string simdjsonImplementations() {
    // simdjson::builtin_implementation() answers for the library's own build, not this unit's.
    return std::string(simdjson::get_active_implementation()->name()) + " (first stage, chosen at run time), " +
           PARLOW_NAME(SIMDJSON_BUILTIN_IMPLEMENTATION) + " (On Demand, chosen when compiled)";
}

}  // namespace bench

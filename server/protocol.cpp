#include "server/protocol.h"

#include <zlib.h>

#include <charconv>
#include <map>

#include "core/json.h"
#include "core/text.h"

namespace vornet::server {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Finds the extent of JSON values without building them, so that each observation's text can
// be kept byte for byte. It only locates boundaries: every extent it returns is then parsed
// with parseJson, which does the validation.
class ExtentScanner {
public:
    explicit ExtentScanner(std::string_view text) : text_(text) {}

    void skipBlanks() {
        while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
    }
    bool consume(char c) {
        skipBlanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        skipBlanks();
        return pos_ < text_.size() && text_[pos_] == c;
    }
    bool atEnd() {
        skipBlanks();
        return pos_ == text_.size();
    }
    // The next value's text; nothing when it runs past the end.
    std::optional<std::string_view> value() {
        skipBlanks();
        std::size_t start = pos_;
        if (pos_ >= text_.size()) return std::nullopt;
        char c = text_[pos_];
        if (c == '"') {
            if (!skipString()) return std::nullopt;
        } else if (c == '{' || c == '[') {
            int depth = 0;
            while (pos_ < text_.size()) {
                char d = text_[pos_];
                if (d == '"') {
                    if (!skipString()) return std::nullopt;
                    continue;
                }
                ++pos_;
                if (d == '{' || d == '[') {
                    ++depth;
                } else if (d == '}' || d == ']') {
                    if (--depth == 0) break;
                }
            }
            if (depth != 0) return std::nullopt;
        } else {
            while (pos_ < text_.size() && !isBlank(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != '}' &&
                   text_[pos_] != ']')
                ++pos_;
            if (pos_ == start) return std::nullopt;
        }
        return text_.substr(start, pos_ - start);
    }

private:
    bool skipString() {
        ++pos_;  // opening quote
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '\\') {
                ++pos_;
            } else if (c == '"') {
                return true;
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The first `maxBytes` bytes of UTF-8 text, never ending inside a character.
std::string cutUtf8(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t k = maxBytes;
    while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    return text.substr(0, k);
}

bool asU64(const JsonValue* value, std::uint64_t& out) {
    if (value == nullptr || !value->isNumber() || value->text().empty()) return false;
    const std::string_view t = value->text();
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size();
}

// A non-empty string member of at most `maxBytes`.
bool boundedString(const JsonValue& object, const char* key, std::size_t maxBytes, std::string& out) {
    const JsonValue* v = object.find(key);
    if (v == nullptr || !v->isString() || v->text().empty() || v->text().size() > maxBytes) return false;
    out = v->text();
    return true;
}

// What keeps an observation from being stored, or empty. Fills the fields it reads.
std::string observationProblem(const JsonValue& o, EnvelopeObservation& out) {
    std::string observedAt;
    if (!boundedString(o, "observedAt", 64, observedAt)) return "observedAt missing";
    std::optional<std::int64_t> at = parseIsoTime(observedAt);
    if (!at) return "observedAt is not an ISO-8601 time";
    out.observedAtMs = *at;
    const JsonValue* source = o.find("source");
    if (source == nullptr || !source->isObject() || !boundedString(*source, "api", kMaxNameBytes, out.api) ||
        !boundedString(*source, "endpoint", 4096, out.endpoint))
        return "source must hold api and endpoint";
    out.kind = source->getString("kind", "");
    if (out.kind != "snapshot" && out.kind != "notification") return "source.kind must be snapshot or notification";
    const JsonValue* status = o.find("status");
    std::int64_t statusValue = status != nullptr && status->isNumber() ? status->asInt64(-1) : -1;
    if (statusValue < 0 || statusValue > 999) return "status must be a number from 0 to 999";
    out.status = static_cast<int>(statusValue);
    const JsonValue* payload = o.find("payload");
    if (payload == nullptr) return "payload missing";
    if (out.endpoint == "/lol-end-of-game/v1/eog-stats-block" && out.status == 200) {
        const JsonValue* gameId = payload->isObject() ? payload->find("gameId") : nullptr;
        if (gameId != nullptr && gameId->isNumber()) out.gameId = gameId->text();
    }
    return {};
}

std::string envelopeMembersProblem(const std::map<std::string, JsonValue>& members, Envelope& env) {
    auto member = [&](const char* key) -> const JsonValue* {
        auto it = members.find(key);
        return it == members.end() ? nullptr : &it->second;
    };
    std::uint64_t version = 0;
    if (!asU64(member("protocolVersion"), version) || version != 1) return "protocolVersion must be 1";
    struct Field {
        const char* key;
        std::string* out;
    };
    std::string sentAt;
    for (Field f : {Field{"collectorId", &env.collectorId}, Field{"bootId", &env.bootId},
                    Field{"batchId", &env.batchId}, Field{"sentAt", &sentAt}}) {
        const JsonValue* v = member(f.key);
        if (v == nullptr || !v->isString() || v->text().empty() || v->text().size() > kMaxIdentifierBytes)
            return std::string(f.key) + " must be a non-empty string of at most 128 bytes";
        *f.out = v->text();
    }
    // The name is the user's own text, unbounded in the collector's configuration: a long one
    // is cut, never a reason to refuse the batch.
    const JsonValue* collector = member("collector");
    const JsonValue* name = collector != nullptr && collector->isObject() ? collector->find("name") : nullptr;
    const JsonValue* collectorVersion = name != nullptr ? collector->find("version") : nullptr;
    if (name == nullptr || !name->isString() || collectorVersion == nullptr || !collectorVersion->isString() ||
        collectorVersion->text().empty())
        return "collector must hold name and version";
    env.name = cutUtf8(std::string(name->text()), kMaxNameBytes);
    env.version = cutUtf8(std::string(collectorVersion->text()), kMaxNameBytes);
    if (const JsonValue* dropped = member("dropped")) {
        if (!dropped->isArray()) return "dropped must be an array";
        if (dropped->asArray().size() > kMaxDropRanges) return "too many dropped ranges";
        for (const JsonValue& range : dropped->asArray()) {
            EnvelopeDropRange r;
            const JsonValue* reason = range.isObject() ? range.find("reason") : nullptr;
            if (!range.isObject() || !asU64(range.find("count"), r.count) ||
                !asU64(range.find("fromSequence"), r.fromSequence) || !asU64(range.find("toSequence"), r.toSequence) ||
                reason == nullptr || !reason->isString() || reason->text().size() > kMaxNameBytes)
                return "dropped entries need count, fromSequence, toSequence and reason";
            if (r.fromSequence == 0 || r.fromSequence > r.toSequence || r.count != r.toSequence - r.fromSequence + 1)
                return "dropped range is inconsistent";
            r.reason = reason->text();
            env.dropped.push_back(std::move(r));
        }
    }
    return {};
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<Envelope> parseEnvelope(std::string_view text, std::string& problem) {
    ExtentScanner scan(text);
    Envelope env;
    std::map<std::string, JsonValue> members;
    std::optional<std::vector<std::string_view>> observationTexts;
    auto fail = [&](std::string why) {
        problem = std::move(why);
        return std::nullopt;
    };
    if (!scan.consume('{')) return fail("envelope is not a JSON object");
    if (!scan.consume('}')) {
        for (;;) {
            if (!scan.peek('"')) return fail("envelope is not valid JSON: member name expected");
            std::optional<std::string_view> keyText = scan.value();
            std::optional<JsonValue> key = keyText ? parseJson(*keyText) : std::nullopt;
            if (!key || !key->isString()) return fail("envelope is not valid JSON: bad member name");
            if (!scan.consume(':')) return fail("envelope is not valid JSON: ':' expected");
            // The first of repeated members counts, as JsonValue::find would have it.
            const std::string name(key->text());
            bool known = members.count(name) != 0 || (name == "observations" && observationTexts);
            if (name == "observations" && !known) {
                if (!scan.consume('[')) return fail("observations must be an array");
                observationTexts.emplace();
                if (!scan.consume(']')) {
                    for (;;) {
                        std::optional<std::string_view> element = scan.value();
                        if (!element) return fail("envelope is not valid JSON: truncated observations");
                        if (observationTexts->size() >= kMaxObservations) return fail("too many observations");
                        observationTexts->push_back(*element);
                        if (scan.consume(',')) continue;
                        if (scan.consume(']')) break;
                        return fail("envelope is not valid JSON: ',' or ']' expected in observations");
                    }
                }
            } else {
                std::optional<std::string_view> valueText = scan.value();
                if (!valueText) return fail("envelope is not valid JSON: truncated value");
                std::string error;
                std::optional<JsonValue> value = parseJson(*valueText, &error);
                if (!value) return fail("envelope is not valid JSON: " + error);
                if (!known) members.emplace(name, std::move(*value));
            }
            if (scan.consume(',')) continue;
            if (scan.consume('}')) break;
            return fail("envelope is not valid JSON: ',' or '}' expected");
        }
    }
    if (!scan.atEnd()) return fail("envelope is not valid JSON: text after the object");
    if (std::string why = envelopeMembersProblem(members, env); !why.empty()) return fail(why);
    if (!observationTexts) return fail("observations must be an array");

    std::uint64_t previous = 0;
    env.observations.reserve(observationTexts->size());
    for (std::size_t i = 0; i < observationTexts->size(); ++i) {
        std::string at = "observations[" + std::to_string(i) + "]";
        std::string error;
        std::optional<JsonValue> o = parseJson((*observationTexts)[i], &error);
        if (!o) return fail(at + " is not valid JSON: " + error);
        if (!o->isObject()) return fail(at + " is not an object");
        EnvelopeObservation item;
        if (!boundedString(*o, "observationId", kMaxIdentifierBytes, item.observationId))
            return fail(at + ".observationId missing");
        if (!asU64(o->find("sequence"), item.sequence) || item.sequence == 0 ||
            item.sequence > static_cast<std::uint64_t>(INT64_MAX))
            return fail(at + ".sequence must be a positive integer");
        if (item.sequence <= previous) return fail(at + ".sequence is not increasing");
        previous = item.sequence;
        item.problem = observationProblem(*o, item);
        item.raw.assign((*observationTexts)[i]);
        env.observations.push_back(std::move(item));
    }
    const JsonValue* first = members.count("firstSequence") ? &members.at("firstSequence") : nullptr;
    const JsonValue* last = members.count("lastSequence") ? &members.at("lastSequence") : nullptr;
    if (!env.observations.empty()) {
        std::uint64_t f = 0, l = 0;
        if (!asU64(first, f) || f != env.observations.front().sequence) return fail("firstSequence does not match");
        if (!asU64(last, l) || l != env.observations.back().sequence) return fail("lastSequence does not match");
    } else if (first != nullptr || last != nullptr) {
        return fail("firstSequence/lastSequence without observations");
    }
    return env;
}

GunzipResult gunzipLimited(std::string_view in, std::size_t maxBytes, std::string& out) {
    out.clear();
    z_stream z{};
    // 16 + window bits: a gzip wrapper only, no zlib or raw stream.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return GunzipResult::Invalid;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char chunk[65536];
    int rc = Z_OK;
    GunzipResult result = GunzipResult::Invalid;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        std::size_t produced = sizeof chunk - z.avail_out;
        if (out.size() + produced > maxBytes) {
            result = GunzipResult::TooLarge;
            break;
        }
        out.append(chunk, produced);
        if (rc == Z_STREAM_END) {
            // One member and nothing after it.
            if (z.avail_in == 0) result = GunzipResult::Ok;
            break;
        }
        if (z.avail_in == 0 && produced == 0) break;  // truncated input
    }
    inflateEnd(&z);
    if (result != GunzipResult::Ok) out.clear();
    return result;
}

std::optional<std::int64_t> parseIsoTime(std::string_view t) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(t, 0, 4, year) || t.size() < 10 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    std::int64_t ms = 0;
    std::int64_t offsetMinutes = 0;
    std::size_t i = 10;
    if (i < t.size()) {
        if (t[i] != 'T' && t[i] != 't' && t[i] != ' ') return std::nullopt;
        if (!digits(t, i + 1, 2, hour) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, minute))
            return std::nullopt;
        i += 6;
        if (i < t.size() && t[i] == ':') {
            if (!digits(t, i + 1, 2, second)) return std::nullopt;
            i += 3;
            if (i < t.size() && t[i] == '.') {
                ++i;
                std::size_t start = i;
                std::int64_t scale = 100;
                while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
                    ms += (t[i] - '0') * scale;
                    scale /= 10;
                    ++i;
                }
                if (i == start) return std::nullopt;
            }
        }
        if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
        if (i >= t.size()) return std::nullopt;  // a time needs its zone
        if (t[i] == 'Z' || t[i] == 'z') {
            ++i;
        } else if (t[i] == '+' || t[i] == '-') {
            int oh = 0, om = 0;
            if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, om) ||
                oh > 23 || om > 59)
                return std::nullopt;
            offsetMinutes = (t[i] == '+' ? 1 : -1) * (oh * 60 + om);
            i += 6;
        } else {
            return std::nullopt;
        }
        if (i != t.size()) return std::nullopt;
    }
    std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    return seconds * 1000 + ms;
}

std::string errorJson(std::string_view code, std::string_view message) {
    JsonValue error = JsonValue::object();
    error.set("code", code);
    if (!message.empty()) error.set("message", message);
    JsonValue body = JsonValue::object();
    body.set("error", std::move(error));
    return writeJson(body);
}

std::string acknowledgementJson(const AcknowledgementAnswer& answer) {
    JsonValue accepted = JsonValue::array();
    for (const std::string& id : answer.accepted) accepted.push(id);
    JsonValue duplicates = JsonValue::array();
    for (const std::string& id : answer.duplicates) duplicates.push(id);
    JsonValue rejected = JsonValue::array();
    for (const RejectedObservation& r : answer.rejected) {
        JsonValue entry = JsonValue::object();
        entry.set("observationId", r.observationId);
        entry.set("reason", r.reason);
        entry.set("retryable", false);
        rejected.push(std::move(entry));
    }
    JsonValue totals = JsonValue::object();
    totals.set("runId", answer.runId);
    totals.set("events", answer.events);
    totals.set("games", answer.games);
    JsonValue ack = JsonValue::object();
    ack.set("accepted", std::move(accepted));
    ack.set("duplicates", std::move(duplicates));
    ack.set("rejected", std::move(rejected));
    ack.set("collectorTotals", std::move(totals));
    return writeJson(ack);
}

std::string normalizeInviteCode(std::string_view code) {
    std::string out(trimAsciiView(code));
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool isValidCollectorId(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.' || c == ':';
        if (!ok) return false;
    }
    return true;
}

}  // namespace vornet::server

#include "core/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vornet {

JsonValue::JsonValue(bool value) : kind(JsonKind::Bool), boolean(value) {}

JsonValue::JsonValue(std::int64_t value) : kind(JsonKind::Number) {
    char buffer[24];
    // Built by hand: the most negative value has no positive counterpart.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--p = '-';
    text.assign(p, end);
}

JsonValue::JsonValue(std::uint64_t value) : kind(JsonKind::Number) {
    char buffer[24];
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    text.assign(p, end);
}

JsonValue::JsonValue(double value) {
    if (!std::isfinite(value)) return;
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%.17g", value);
    kind = JsonKind::Number;
    text.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

JsonValue::JsonValue(std::string value) : kind(JsonKind::String), text(std::move(value)) {}

JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue JsonValue::array() {
    JsonValue v;
    v.kind = JsonKind::Array;
    return v;
}

JsonValue JsonValue::object() {
    JsonValue v;
    v.kind = JsonKind::Object;
    return v;
}

JsonValue JsonValue::numberText(std::string numberText) {
    JsonValue v;
    v.kind = JsonKind::Number;
    v.text = std::move(numberText);
    return v;
}

const JsonValue* JsonValue::find(std::string_view key) const {
    if (kind != JsonKind::Object) return nullptr;
    for (const JsonMember& m : members)
        if (m.key == key) return &m.value;
    return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
    return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->find(key));
}

bool JsonValue::getBool(std::string_view key, bool fallback) const {
    const JsonValue* v = find(key);
    return v && v->kind == JsonKind::Bool ? v->boolean : fallback;
}

double JsonValue::getNumber(std::string_view key, double fallback) const {
    const JsonValue* v = find(key);
    return v && v->kind == JsonKind::Number ? v->asDouble(fallback) : fallback;
}

std::string JsonValue::getString(std::string_view key, std::string fallback) const {
    const JsonValue* v = find(key);
    if (v && v->kind == JsonKind::String) return v->text;
    return fallback;
}

double JsonValue::asDouble(double fallback) const {
    if (kind != JsonKind::Number) return fallback;
    return std::strtod(text.c_str(), nullptr);
}

std::int64_t JsonValue::asInt64(std::int64_t fallback) const {
    if (kind != JsonKind::Number) return fallback;
    double d = asDouble(0.0);
    // 2^63 is exactly representable; anything at or beyond it (or NaN) is out of range.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
    return static_cast<std::int64_t>(std::llround(d));
}

const std::string& JsonValue::asString() const {
    static const std::string empty;
    return kind == JsonKind::String ? text : empty;
}

const std::vector<JsonValue>& JsonValue::asArray() const {
    static const std::vector<JsonValue> empty;
    return kind == JsonKind::Array ? elements : empty;
}

const std::vector<JsonMember>& JsonValue::asObject() const {
    static const std::vector<JsonMember> empty;
    return kind == JsonKind::Object ? members : empty;
}

void JsonValue::resetTo(JsonKind newKind) {
    kind = newKind;
    boolean = false;
    text.clear();
    elements.clear();
    members.clear();
}

void JsonValue::set(std::string_view key, JsonValue value) {
    if (kind != JsonKind::Object) resetTo(JsonKind::Object);
    for (JsonMember& m : members) {
        if (m.key == key) {
            m.value = std::move(value);
            return;
        }
    }
    members.push_back(JsonMember{std::string(key), std::move(value)});
}

void JsonValue::push(JsonValue value) {
    if (kind != JsonKind::Array) resetTo(JsonKind::Array);
    elements.push_back(std::move(value));
}

}  // namespace vornet

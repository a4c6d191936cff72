#include "core/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vornet {

namespace {

std::string_view digitsOf(std::uint64_t magnitude, bool negative, char (&buffer)[24]) {
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    return {p, static_cast<std::size_t>(end - p)};
}

}  // namespace

JsonValue::JsonValue(bool value) noexcept {
    bytes_ = {};
    bytes_[0] = value ? 1 : 0;
    bytes_[kKindByte] = static_cast<unsigned char>(JsonKind::Bool);
}

JsonValue::JsonValue(std::int64_t value) {
    bytes_ = {};
    char buffer[24];
    // Built by hand: the most negative value has no positive counterpart.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    assignText(JsonKind::Number, digitsOf(magnitude, value < 0, buffer));
}

JsonValue::JsonValue(std::uint64_t value) {
    bytes_ = {};
    char buffer[24];
    assignText(JsonKind::Number, digitsOf(value, false, buffer));
}

JsonValue::JsonValue(double value) {
    bytes_ = {};
    if (!std::isfinite(value)) return;
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%.17g", value);
    assignText(JsonKind::Number, std::string_view(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
}

JsonValue::JsonValue(std::string_view value) {
    bytes_ = {};
    assignText(JsonKind::String, value);
}

JsonValue::JsonValue(const JsonValue& other) {
    bytes_ = {};
    switch (other.kind()) {
        case JsonKind::Null:
        case JsonKind::Bool:
            bytes_ = other.bytes_;
            return;
        case JsonKind::Number:
        case JsonKind::String:
            assignText(other.kind(), other.text());
            return;
        case JsonKind::Array:
            if (!other.asArray().empty()) setPointer(new std::vector<JsonValue>(other.asArray()));
            bytes_[kKindByte] = static_cast<unsigned char>(JsonKind::Array);
            return;
        case JsonKind::Object:
            if (!other.asObject().empty()) setPointer(new std::vector<JsonMember>(other.asObject()));
            bytes_[kKindByte] = static_cast<unsigned char>(JsonKind::Object);
            return;
    }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) *this = JsonValue(other);
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this value (a member's value assigned to its parent), so it
        // is taken before this value's storage is freed.
        std::array<unsigned char, 16> taken = other.bytes_;
        other.bytes_ = {};
        release();
        bytes_ = taken;
    }
    return *this;
}

void* JsonValue::pointer() const noexcept {
    void* p;
    std::memcpy(&p, bytes_.data(), sizeof p);
    return p;
}

void JsonValue::setPointer(void* p) noexcept { std::memcpy(bytes_.data(), &p, sizeof p); }

void JsonValue::release() noexcept {
    switch (kind()) {
        case JsonKind::Number:
        case JsonKind::String:
            if (bytes_[kLengthByte] == kHeapText) delete[] static_cast<char*>(pointer());
            break;
        case JsonKind::Array:
            delete static_cast<std::vector<JsonValue>*>(pointer());
            break;
        case JsonKind::Object:
            delete static_cast<std::vector<JsonMember>*>(pointer());
            break;
        default:
            break;
    }
    bytes_ = {};
}

// Expects empty storage (all bytes zero).
void JsonValue::assignText(JsonKind newKind, std::string_view value) {
    if (value.size() <= kInlineText) {
        if (!value.empty()) std::memcpy(bytes_.data(), value.data(), value.size());
        bytes_[kLengthByte] = static_cast<unsigned char>(value.size());
    } else {
        if (value.size() > UINT32_MAX) throw std::length_error("JSON text longer than 4 GiB");
        char* heap = new char[value.size()];
        std::memcpy(heap, value.data(), value.size());
        setPointer(heap);
        const auto size = static_cast<std::uint32_t>(value.size());
        std::memcpy(bytes_.data() + sizeof(void*), &size, sizeof size);
        bytes_[kLengthByte] = kHeapText;
    }
    bytes_[kKindByte] = static_cast<unsigned char>(newKind);
}

std::string_view JsonValue::text() const noexcept {
    if (kind() != JsonKind::Number && kind() != JsonKind::String) return {};
    if (bytes_[kLengthByte] != kHeapText)
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_[kLengthByte]};
    std::uint32_t size;
    std::memcpy(&size, bytes_.data() + sizeof(void*), sizeof size);
    return {static_cast<const char*>(pointer()), size};
}

JsonValue JsonValue::array() {
    JsonValue v;
    v.bytes_[kKindByte] = static_cast<unsigned char>(JsonKind::Array);
    return v;
}

JsonValue JsonValue::object() {
    JsonValue v;
    v.bytes_[kKindByte] = static_cast<unsigned char>(JsonKind::Object);
    return v;
}

JsonValue JsonValue::numberText(std::string_view numberText) {
    JsonValue v;
    v.assignText(JsonKind::Number, numberText);
    return v;
}

const JsonValue* JsonValue::find(std::string_view key) const {
    for (const JsonMember& m : asObject())
        if (m.key == key) return &m.value;
    return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
    return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->find(key));
}

bool JsonValue::getBool(std::string_view key, bool fallback) const {
    const JsonValue* v = find(key);
    return v && v->isBool() ? v->boolean() : fallback;
}

double JsonValue::getNumber(std::string_view key, double fallback) const {
    const JsonValue* v = find(key);
    return v && v->isNumber() ? v->asDouble(fallback) : fallback;
}

std::string JsonValue::getString(std::string_view key, std::string fallback) const {
    const JsonValue* v = find(key);
    if (v && v->isString()) return std::string(v->text());
    return fallback;
}

double JsonValue::asDouble(double fallback) const {
    if (!isNumber()) return fallback;
    // Number texts are short; the copy gives strtod its terminating NUL.
    return std::strtod(std::string(text()).c_str(), nullptr);
}

std::int64_t JsonValue::asInt64(std::int64_t fallback) const {
    if (!isNumber()) return fallback;
    double d = asDouble(0.0);
    // 2^63 is exactly representable; anything at or beyond it (or NaN) is out of range.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
    return static_cast<std::int64_t>(std::llround(d));
}

const std::vector<JsonValue>& JsonValue::asArray() const {
    static const std::vector<JsonValue> empty;
    if (!isArray() || pointer() == nullptr) return empty;
    return *static_cast<const std::vector<JsonValue>*>(pointer());
}

const std::vector<JsonMember>& JsonValue::asObject() const {
    static const std::vector<JsonMember> empty;
    if (!isObject() || pointer() == nullptr) return empty;
    return *static_cast<const std::vector<JsonMember>*>(pointer());
}

std::vector<JsonValue>& JsonValue::mutableArray() {
    if (!isArray()) *this = array();
    if (pointer() == nullptr) setPointer(new std::vector<JsonValue>());
    return *static_cast<std::vector<JsonValue>*>(pointer());
}

std::vector<JsonMember>& JsonValue::mutableObject() {
    if (!isObject()) *this = object();
    if (pointer() == nullptr) setPointer(new std::vector<JsonMember>());
    return *static_cast<std::vector<JsonMember>*>(pointer());
}

void JsonValue::set(std::string_view key, JsonValue value) {
    std::vector<JsonMember>& members = mutableObject();
    for (JsonMember& m : members) {
        if (m.key == key) {
            m.value = std::move(value);
            return;
        }
    }
    members.push_back(JsonMember{std::string(key), std::move(value)});
}

void JsonValue::push(JsonValue value) { mutableArray().push_back(std::move(value)); }

}  // namespace vornet

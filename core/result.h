// How an operation that can fail reports: the value it yields, or why it did not. One type for
// every layer; a layer with a richer failure (the transports' TransportFailure) names it as E.
#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vornet {

// Why an operation failed, in the words its documentation promises (the caller logs or shows
// the message as it is).
struct Error {
    std::string message;
};

// The value, or the failure that prevented it (the shape of C++23's std::expected). Test it
// before reading: value() and operator* are there only when it holds a value, failure() only
// when it does not.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    template <std::convertible_to<T> U>
    requires(!std::same_as<std::remove_cvref_t<U>, E>) Result(U&& value)
        : outcome_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(E failure) : outcome_(std::in_place_index<1>, std::move(failure)) {}

    explicit operator bool() const { return has_value(); }
    bool has_value() const { return outcome_.index() == 0; }
    T& value() { return std::get<0>(outcome_); }
    const T& value() const { return std::get<0>(outcome_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& failure() const { return std::get<1>(outcome_); }

private:
    std::variant<T, E> outcome_;
};

// An operation that yields nothing: it succeeded (default-constructed) or carries why not.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E failure) : failure_(std::move(failure)), failed_(true) {}

    explicit operator bool() const { return has_value(); }
    bool has_value() const { return !failed_; }
    const E& failure() const { return failure_; }

private:
    E failure_{};
    bool failed_ = false;
};

}  // namespace vornet

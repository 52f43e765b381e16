// The one shape of a recoverable failure: a function that can fail returns
// Result<T>, the value or the Failure a user reads. Exceptions stay for what
// no caller can handle (a broken invariant, memory).
//
// Written here because std::expected arrives with C++23 and Debian 12 packages
// no library of that shape; it keeps std::expected's names (has_value, value,
// error, operator*, operator->), so moving to it later is a rename.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace qb {

struct Failure {
    std::string message;  // one line, without "Error: "
    // A value the user gave that is not usable (status 2, with the usage
    // hint); otherwise the run cannot go on ("Error: " line, status 1).
    bool usage = false;
    // Already logged at ERROR where it happened: nothing more is printed
    // (status 1).
    bool logged = false;
};

inline Failure usage_failure(std::string message) { return Failure{std::move(message), true}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(checked()); }
    const T& value() const& { return std::get<0>(checked()); }
    T&& value() && { return std::get<0>(std::move(checked())); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Only on a failure.
    const Failure& error() const { return std::get<1>(state_); }

private:
    // Reading the value of a failure is a programming error, not a failure.
    std::variant<T, Failure>& checked() {
        if (state_.index() != 0) throw std::logic_error("value of a failed result: " + error().message);
        return state_;
    }
    const std::variant<T, Failure>& checked() const { return const_cast<Result*>(this)->checked(); }

    std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failure_(std::move(failure)) {}

    bool has_value() const noexcept { return !failure_; }
    explicit operator bool() const noexcept { return has_value(); }
    // Only on a failure.
    const Failure& error() const { return *failure_; }

private:
    std::optional<Failure> failure_;
};

}  // namespace qb

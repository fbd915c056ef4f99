/*
 * Functions return a Result that holds either their value or their error, so a caller has to look
 * at the outcome before using it. A function succeeds by returning a plain value, and fails by
 * returning what fail() makes, an Unexpected wrapper that converts into a Result of whatever value
 * type. Callers test has_value() first and then call value() or error(), whose precondition is
 * that the matching side is held.
 */
#pragma once
// A value or an error, in the manner of std::expected (which g++ 12 lacks).
// Failures travel as values; nothing is thrown across module boundaries.

#include <cassert>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ost {

// The common error: a numeric code (meaning depends on the layer: a driver status,
// an RP1210 code, an operating-system error) and a finished message text.
struct Error {
    std::int32_t code = -1;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

template <typename E>
struct Unexpected {
    E error;
};

// The decay makes the wrapper own its error: an lvalue is copied in, a temporary moved.
template <typename E>
Unexpected<std::decay_t<E>> fail(E&& e) {
    return {std::forward<E>(e)};
}

inline Unexpected<Error> fail(std::int32_t code, std::string message) {
    return {Error{code, std::move(message)}};
}

template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // Excluding Result itself leaves copying and moving to the implicit constructors, even where T
    // could be built from a Result.
    template <typename U = T,
              typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}

    // Chosen by index, not by type, so T and E may be the same type.
    template <typename G>
    Result(Unexpected<G> e) : data_(std::in_place_index<1>, std::move(e.error)) {}

    bool has_value() const { return data_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(data_); }
    const T& value() const& { assert(has_value()); return std::get<0>(data_); }
    // Moves out of the variant but leaves its index, so has_value() stays true afterwards.
    T&& value() && { assert(has_value()); return std::get<0>(std::move(data_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(data_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(data_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(data_)); }

    // Copies the held value; the fallback argument is evaluated by the caller even when it goes
    // unused.
    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> data_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <typename G>
    Result(Unexpected<G> e) : error_(std::move(e.error)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    E& error() & { assert(failed_); return error_; }
    const E& error() const& { assert(failed_); return error_; }
    E&& error() && { assert(failed_); return std::move(error_); }

private:
    // Exists on success too, so E must be default-constructible. A successful Status holds an
    // Error with code -1 here; only failed_ tells the outcome.
    E error_{};
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace ost

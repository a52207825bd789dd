// Result<T, E>: a value or an error, for fallible set-up and for every call that
// crosses a layer boundary. Nothing in the system throws across a boundary; a
// factory that can fail returns a Result instead of a half-built object.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vexa {

template <typename E>
struct Err {
    E error;
};

template <typename E>
Err(E) -> Err<E>;

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, E>>>
    Result(Err<F> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    const E& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    T valueOr(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    std::variant<T, E> v_;
};

// Result of an operation that yields nothing but may fail.
template <typename E>
class [[nodiscard]] Status {
public:
    Status() = default;
    template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, E>>>
    Status(Err<F> err) : failed_(true), error_(E(std::move(err.error))) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const {
        assert(failed_);
        return error_;
    }

private:
    bool failed_ = false;
    E error_{};
};

}  // namespace vexa

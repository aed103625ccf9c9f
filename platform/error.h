// How set-up steps report failure, from the lowest library to the entry:
// `Expected<T>` holds either the value a step makes or the `Error` that says,
// in English and ready to print, why it could not. Callers add their own
// context ("disc: ") in front and never re-word the text below. The entry's
// stages return `Expected<void>` too; theirs carries the exit status.
//
// Header only and dependent on the C++ library alone, so that every library
// can use it. Exceptions stay where they already carry a meaning of their own
// (stop reasons, refused checkpoints); this is for failures that are answered
// by telling the user and giving up on the step.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarl {

struct Error {
    std::string message;
    // The exit status when the failure ends the program: the entry's stages
    // set it; a library's own errors leave it alone.
    int status = 1;
};

template <class T>
class [[nodiscard]] Expected {
public:
    // Any value T can be made from (a derived class's pointer for a base's),
    // so that `return std::make_unique<Derived>()` needs no spelled-out type.
    template <class U = T,
              std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                   !std::is_same_v<std::decay_t<U>, Expected>,
                               int> = 0>
    Expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Asking for the side that is not there throws std::bad_variant_access.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const Error& error() const { return std::get<1>(state_); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    std::variant<T, Error> state_;
};

// A step that makes nothing: success, or why not.
template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Error error) : error_(std::move(error)) {}

    bool has_value() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return has_value(); }
    // Throws std::bad_optional_access on success.
    const Error& error() const { return error_.value(); }

private:
    std::optional<Error> error_;
};

}  // namespace quarl

// Failures are values: a result holds either a value or an error with a kind
// and a detail text. GCC 12 has no std::expected, so this is the small form.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace util {

// Superseded: a provider connection shut for a newer one of its stream (an
// account that allows one at a time); whoever read it has moved on.
enum class ErrorKind { Other, InvalidData, UnexpectedEof, TimedOut, Interrupted, Superseded };

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message;

    Error() = default;
    Error(std::string msg) : message(std::move(msg)) {}  // NOLINT: implicit on purpose
    Error(const char* msg) : message(msg) {}             // NOLINT
    Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error err) : err_(std::move(err)), ok_(false) {}  // NOLINT
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const { return err_; }

private:
    Error err_;
    bool ok_ = true;
};

}  // namespace util

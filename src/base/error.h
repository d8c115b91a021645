// Error values and Result<T>.
//
// An Error is a message built as a chain ("parse mtu: " + cause) plus the identities of the sentinel errors it
// wraps, so that Is(err, ErrNodeTokenExpired) holds through any number of wrappings. Errors are cheap values;
// they never throw.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace kavren::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A sentinel has an identity of its own: errors made from it, or wrapping it, answer Is() for it.
  static Error Sentinel(std::string message);

  const std::string& Message() const { return message_; }
  // Same as Message(); reads like Go's err.Error() at call sites that format errors.
  const std::string& What() const { return message_; }

  // True when this error is `target` or wraps it (sentinels compare by identity, others by message).
  bool Is(const Error& target) const;

  // A new error whose text is prefix + this error's text, keeping the sentinel chain: Wrap("parse mtu: ").
  Error Wrap(std::string_view prefix) const;

  // A new error with its own text that still wraps this one's sentinels (Go's fmt.Errorf("...%w...")).
  Error WithMessage(std::string message) const;

 private:
  std::string message_;
  std::vector<std::shared_ptr<const int>> sentinels_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// New error from a format string (fmt syntax).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps cause under prefix: Wrapf(cause, "parse {}: ", name) -> "parse mtu: <cause>".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return cause.Wrap(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline Status Ok() { return {}; }

}  // namespace kavren::base

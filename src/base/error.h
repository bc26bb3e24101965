// base/error.h: errors as values.
//
// An Error carries a short lower-case message meant for people. It gains context on the way up:
// Wrap("start ffmpeg") turns "file not found" into "start ffmpeg: file not found". An optional
// kind lets callers tell failures apart without looking at texts; wrapping keeps the kind.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace orvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string_view kind = {})
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  std::string_view kind() const { return kind_; }
  bool Is(std::string_view kind) const { return !kind_.empty() && kind_ == kind; }

  // "prefix: message", keeping the kind.
  Error Wrap(std::string_view prefix) const {
    Error e(std::string(prefix) + ": " + message_);
    e.kind_ = kind_;
    return e;
  }

 private:
  std::string message_;
  std::string kind_;
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string message, std::string_view kind = {}) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

namespace detail {
// The value of a successful Result for ORV_TRY (nothing for Result<>).
template <class R>
auto TakeValue(R&& r) {
  using T = typename std::remove_cvref_t<R>::value_type;
  if constexpr (!std::is_void_v<T>) return T(std::move(*r));
}
}  // namespace detail

}  // namespace orvane

// ORV_TRY(expr): evaluates a Result; returns its error from the enclosing function, otherwise
// yields its value. ORV_TRY_WRAP(expr, "context") wraps the error first.
#define ORV_TRY(expr)                                                               \
  ({                                                                                \
    auto&& orv_try_result_ = (expr);                                                \
    if (!orv_try_result_)                                                           \
      return ::tl::unexpected<::orvane::Error>(std::move(orv_try_result_).error()); \
    ::orvane::detail::TakeValue(std::move(orv_try_result_));                        \
  })
#define ORV_TRY_WRAP(expr, context)                                                    \
  ({                                                                                   \
    auto&& orv_try_result_ = (expr);                                                   \
    if (!orv_try_result_)                                                              \
      return ::tl::unexpected<::orvane::Error>(orv_try_result_.error().Wrap(context)); \
    ::orvane::detail::TakeValue(std::move(orv_try_result_));                           \
  })

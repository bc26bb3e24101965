// base/format.h: the one text formatter of every module.
//
// Format("session %s ended: %v, %v", id, reason, duration) understands the verbs
//   %v  a value in its default form (true/false, numbers, texts, an Error's message, durations)
//   %s  a text (or the default form of anything else)
//   %d  an integer            %x / %#x  hexadecimal, with 0x for %#x
//   %q  a double-quoted text with backslash escapes
//   %w  the wrapped error's message          %f / %.3f  a floating-point number
//   %%  a percent sign
// with an optional width and zero padding (%02d, %5s). Missing arguments print as %!v(MISSING).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace orvane {

// A duration printed as Go-style whole units: 1h2m3s, 4m5s, 7s, 1.5s, 250ms.
struct Duration {
  std::chrono::nanoseconds ns{0};
};
std::string DurationString(std::chrono::nanoseconds d);
// Rounds to whole seconds, as session logs do.
Duration RoundSeconds(std::chrono::nanoseconds d);

// "text" with Go-style escapes (\", \\, \n, \t, \xNN for other control bytes).
std::string Quote(std::string_view text);

namespace fmtdetail {
struct Arg {
  enum Kind { kInt, kUint, kDouble, kBool, kText, kNil } kind = kNil;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string_view text;
  std::string owned;  // for values that have to be rendered first
};

template <class T>
Arg Make(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::kBool;
    a.b = v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::kUint;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::kDouble;
    a.d = v;
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = Arg::kText;
    a.owned = v.message();
  } else if constexpr (std::is_same_v<D, Duration>) {
    a.kind = Arg::kText;
    a.owned = DurationString(v.ns);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::kNil;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Arg::kText;
    a.text = std::string_view(v);
  } else {
    static_assert(sizeof(D) == 0, "Format: unsupported argument type");
  }
  return a;
}

std::string Render(std::string_view format, std::vector<Arg>& args);
}  // namespace fmtdetail

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  std::vector<fmtdetail::Arg> list;
  list.reserve(sizeof...(Args));
  (list.push_back(fmtdetail::Make(args)), ...);
  return fmtdetail::Render(format, list);
}

// Fail with a formatted message: return Errorf("open %q: %v", path, err);
template <class... Args>
tl::unexpected<Error> Errorf(std::string_view format, const Args&... args) {
  return Fail(Format(format, args...));
}

}  // namespace orvane

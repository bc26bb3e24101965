/*
 * Reads JSON messages field by field and converts times to and from text. The typed readers look
 * members up through Find and write their output only after the type and range checks, so a failed
 * read leaves the caller's value in place. Bad input comes back as an error or an empty optional.
 * The time functions work on their own and do not touch JSON values.
 */
#include "base/json.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"

namespace orvane {
namespace json {

Result<Json> Parse(std::string_view text) {
  // The last argument turns parse exceptions off; bad input then yields a discarded value, which
  // must be caught here.
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return Fail("invalid JSON");
  return v;
}

Result<Json> ParseObject(std::string_view text) {
  Json v = ORV_TRY(Parse(text));
  if (!v.is_object()) return Fail("not a JSON object");
  return v;
}

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // If only differently cased keys exist, the first in the object's order wins. The returned
  // pointer refers into obj and must not outlive that member.
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::optional<int64_t> WholeNumber(const Json& v) {
  if (v.is_number_integer()) {
    // Parsed non-negative integers are stored as unsigned, so values above the int64_t maximum can
    // arrive and would not survive the conversion.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bounds sit just inside the int64_t range, about 9.22e18 either way, because converting a
    // double beyond it is undefined. 1e3 gives 1000; 1.5 gives none.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return int64_t(d);
  }
  return std::nullopt;
}

namespace {
Error TypeError(std::string_view key, const char* want) {
  return Error(Format("%s: want %s", key, want));
}
}  // namespace

Result<> Read(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(TypeError(key, "a string"));
  out = v->get<std::string>();
  return {};
}

Result<> Read(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return Fail(TypeError(key, "a boolean"));
  out = v->get<bool>();
  return {};
}

Result<> Read(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  auto n = WholeNumber(*v);
  if (!n) return Fail(TypeError(key, "an integer"));
  out = *n;
  return {};
}

Result<> Read(const Json& obj, std::string_view key, int& out) {
  // Starting from out makes an absent key write the old value back. The int64_t type selects the
  // overload above.
  int64_t wide = out;
  ORV_TRY(Read(obj, key, wide));
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Fail(TypeError(key, "a 32-bit integer"));
  }
  out = int(wide);
  return {};
}

Result<> Read(const Json& obj, std::string_view key, double& out) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return Fail(TypeError(key, "a number"));
  out = v->get<double>();
  return {};
}

}  // namespace json

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::sys_days;

// This is a negative count; a default Time{} is 1970-01-01, a different value.
Time ZeroTime() { return Time(sys_days(std::chrono::year(1) / 1 / 1).time_since_epoch()); }

Time Now() { return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now()); }

std::string FormatTime(Time t) {
  // Rounding down keeps in_day non-negative before 1970: one microsecond before the epoch falls on
  // 1969-12-31 at 23:59:59.999999.
  auto day = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd(day);
  auto in_day = t - day;
  int64_t us = in_day.count();
  int64_t secs = us / 1000000, frac = us % 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(secs / 3600), int(secs / 60 % 60),
                int(secs % 60));
  std::string out = buf;
  if (frac) {
    std::snprintf(buf, sizeof buf, ".%06d", int(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::optional<Time> ParseTime(std::string_view s) {
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test precedes the direct indexing. The shortest valid text has 19 characters up to
  // the seconds plus a Z.
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' ||
      !digits(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(Y), std::chrono::month(unsigned(M)),
                                  std::chrono::day(unsigned(D))};
  // ok() refuses dates such as 30 February; a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  size_t i = 19;
  int64_t frac_us = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_us += (s[i] - '0') * scale;
      // After six digits scale is 0, so finer digits are read but dropped. For .25 the sum is
      // 200000 + 50000.
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset_s = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om))
      return std::nullopt;
    offset_s = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    // A time without a zone is refused, not taken as UTC.
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  Time t = Time(sys_days(ymd).time_since_epoch());
  // Subtracting the offset gives UTC: 18:05:09+02:00 becomes 16:05:09Z. The int64_t cast widens
  // the whole sum, which the factor of a million needs.
  t += microseconds((int64_t(h) * 3600 + m * 60 + sec - offset_s) * 1000000 + frac_us);
  return t;
}

}  // namespace orvane

/*
 * Expands printf-like format strings by scanning them once, copying plain bytes and taking the
 * next tagged argument at each verb. The header's templates build the argument list and have
 * durations rendered by DurationString first, so the scan handles only a few plain kinds. Each
 * argument becomes a piece of text and is padded afterwards. Missing and surplus arguments leave a
 * marker in the output and do not fail.
 */
#include "base/format.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvane {

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Unsigned bytes keep values from 0x80 up out of the c < 0x20 test, so UTF-8 text passes through
  // unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding one before the negation avoids overflow for the smallest int64_t; -5 gives -(-4) + 1 =
  // 5.
  uint64_t u = ns < 0 ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  char buf[64];
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps an integer part, with decimals trimmed.
    const char* unit = "ns";
    double v = double(u);
    if (u >= 1000000ULL) {
      unit = "ms";
      v = double(u) / 1e6;
    } else if (u >= 1000ULL) {
      unit = "µs";
      v = double(u) / 1e3;
    }
    std::snprintf(buf, sizeof buf, "%.9g%s", v, unit);
    return sign + buf;
  }
  uint64_t secs = u / 1000000000ULL, frac = u % 1000000000ULL;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  std::string sec_text = std::to_string(s);
  if (frac) {
    char f[16];
    // Padding to nine digits keeps leading zeros: 50000000 ns becomes 050000000, trimmed to 05, so
    // 1.05 s prints as 1.05s.
    std::snprintf(f, sizeof f, "%09" PRIu64, frac);
    std::string fs(f);
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    sec_text += "." + fs;
  }
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Zero minutes are kept once hours are shown: 3605 s is 1h0m5s.
  if (h || m) out += std::to_string(m) + "m";
  out += sec_text + "s";
  return out;
}

Duration RoundSeconds(std::chrono::nanoseconds d) {
  // Halves round away from zero (6.5 s is 7 s), as people expect.
  int64_t ns = d.count(), half = 500'000'000, sec = 1'000'000'000;
  // Division truncates towards zero, so a negative value is rounded by its magnitude: -6.5 s gives
  // -7.
  int64_t secs = ns >= 0 ? (ns + half) / sec : -((-ns + half) / sec);
  return Duration{std::chrono::seconds(secs)};
}

namespace fmtdetail {
namespace {

// Rendered values stay in owned and are viewed only here, because a view stored beside a short
// string would dangle once the Arg moves into the list. When owned is empty, text is empty too for
// those values.
std::string_view TextOf(const Arg& a) { return a.owned.empty() ? a.text : a.owned; }

std::string Default(const Arg& a) {
  switch (a.kind) {
    case Arg::kInt:
      return std::to_string(a.i);
    case Arg::kUint:
      return std::to_string(a.u);
    case Arg::kBool:
      return a.b ? "true" : "false";
    case Arg::kText:
      return std::string(TextOf(a));
    case Arg::kNil:
      return "<nil>";
    case Arg::kDouble: {
      // Shortest form that reads back the same, like Go's %v.
      char buf[40];
      // Seventeen significant digits restore any finite double; 0.1 already stops at one. NaN
      // equals nothing, so it runs to the end and keeps the last text.
      for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, a.d);
        if (std::strtod(buf, nullptr) == a.d) break;
      }
      return buf;
    }
  }
  return {};
}

std::string Pad(std::string s, int width, bool zero) {
  if (width <= 0 || int(s.size()) >= width) return s;
  size_t fill = size_t(width) - s.size();
  if (zero) {
    // Zeros go behind a sign: -5 at width 4 becomes -005.
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    s.insert(at, fill, '0');
    return s;
  }
  return std::string(fill, ' ') + s;
}

}  // namespace

std::string Render(std::string_view format, std::vector<Arg>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool alt = false, zero = false;
    int width = 0, prec = -1;
    // A leading 0 is a flag, so %02d sets zero and leaves 2 for the width. A + is accepted without
    // effect.
    for (; i < format.size() && (format[i] == '#' || format[i] == '0' || format[i] == '+'); ++i) {
      if (format[i] == '#') alt = true;
      if (format[i] == '0') zero = true;
    }
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
      width = width * 10 + (format[i] - '0');
    if (i < format.size() && format[i] == '.') {
      prec = 0;
      for (++i; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
        prec = prec * 10 + (format[i] - '0');
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    // Handled before an argument is taken, so %% does not shift the later ones.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    std::string piece;
    switch (verb) {
      case 'd':
        if (a.kind == Arg::kDouble)
          piece = "%!d(" + Default(a) + ")";
        else
          piece = Default(a);
        break;
      case 'x':
      case 'X': {
        char buf[40];
        if (a.kind == Arg::kInt || a.kind == Arg::kUint) {
          bool neg = a.kind == Arg::kInt && a.i < 0;
          // Negative numbers print as sign and magnitude, not two's complement: -255 is -ff, or
          // -0xff with #.
          uint64_t v =
              a.kind == Arg::kUint ? a.u : (neg ? uint64_t(-(a.i + 1)) + 1 : uint64_t(a.i));
          std::snprintf(buf, sizeof buf, verb == 'x' ? "%" PRIx64 : "%" PRIX64, v);
          piece = std::string(neg ? "-" : "") + (alt ? "0x" : "") + buf;
        } else {
          std::string_view t = a.kind == Arg::kText ? TextOf(a) : std::string_view();
          for (unsigned char ch : t) {
            std::snprintf(buf, sizeof buf, verb == 'x' ? "%02x" : "%02X", ch);
            piece += buf;
          }
        }
        break;
      }
      case 'q':
        piece = Quote(a.kind == Arg::kText ? std::string(TextOf(a)) : Default(a));
        break;
      case 'f': {
        char buf[64];
        double v = a.kind == Arg::kDouble ? a.d : a.kind == Arg::kInt ? double(a.i) : double(a.u);
        std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 6 : prec, v);
        piece = buf;
        break;
      }
      default:
        piece = Default(a);
        break;  // v, s, w and anything else
    }
    out += Pad(std::move(piece), width, zero && verb != 's' && verb != 'q');
  }
  // Format("a", 1, 2) gives a%!(EXTRA 1, 2).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += Default(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace fmtdetail
}  // namespace orvane

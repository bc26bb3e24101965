// app/answers.h: the local API's answer forms and small request readers, shared by the route
// files of the application core (app.cpp, account.cpp, local_host.cpp).
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/local_server.h"
#include "base/json.h"

namespace orvane::app::api {

inline constexpr std::string_view kJSONType = "application/json";

inline LocalResponse Text(int status, std::string_view text) {
  LocalResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
  return r;
}

template <class J>
inline LocalResponse JSONAnswer(const J& v, int status = 200) {
  LocalResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::string(kJSONType));
  r.body = v.dump() + "\n";
  return r;
}

inline LocalResponse Ok() { return JSONAnswer(OrderedJson{{"status", "ok"}}); }
inline LocalResponse JSONError(int status, std::string_view text) {
  return JSONAnswer(OrderedJson{{"error", text}}, status);
}

// A request body cut to its limit, as a reader limited to n bytes hands it on.
inline std::string_view Limited(const std::string& body, size_t n) {
  return std::string_view(body).substr(0, std::min(body.size(), n));
}

// One text field of a small JSON body; errors leave it empty.
inline std::string TextField(std::string_view body, std::string_view key) {
  auto v = json::ParseObject(body);
  std::string out;
  if (!v || !json::Read(*v, key, out)) return "";
  return out;
}

inline std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace orvane::app::api

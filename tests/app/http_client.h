// A plain HTTP/1.1 client for the local API's tests: one request per connection, every header
// as the test writes it (the Host header included), the answer parsed far enough to check it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace orvane::app::testing {

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, name)) return v;
    }
    return "";
  }
};

// Sends the request text as it stands to 127.0.0.1:port and reads until the server closes.
inline Answer Exchange(int port, const std::string& request) {
  Answer a;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return a;
  }
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, size_t(n));
  }
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.body = raw.substr(end + 4);
  std::string head = raw.substr(0, end);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  if (status_line.size() >= 12) a.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      a.headers.emplace_back(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
    }
    pos = e + 2;
  }
  return a;
}

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::string host;    // the Host header; empty: none
  std::string cookie;  // the Cookie header; empty: none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline Answer Do(int port, const Call& c) {
  std::string req = c.method + " " + c.target + " HTTP/1.1\r\n";
  if (!c.host.empty()) req += "Host: " + c.host + "\r\n";
  if (!c.cookie.empty()) req += "Cookie: " + c.cookie + "\r\n";
  for (const auto& [k, v] : c.headers) req += k + ": " + v + "\r\n";
  req += "Connection: close\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
  req += c.body;
  return Exchange(port, req);
}

}  // namespace orvane::app::testing

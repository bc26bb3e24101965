// A small TURN client (RFC 8656) for tests: allocates a relay with long-term credentials and
// asks for permissions, over UDP, and reports what the server answered.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/crypto.h"

namespace orvane::testing::turn {

// Requests are built as raw bytes: Attr encodes each attribute, Send adds the header and, for
// signed requests, the credentials and an HMAC, then resends until Parse can fill a Reply from a
// matching answer. Allocate must run before Permit, since it stores the user, password, realm and
// nonce that Permit signs with. The two also share one socket, because a TURN server ties an
// allocation to the address and port it came from.
constexpr uint32_t kCookie = 0x2112A442;

struct Reply {
  int type = 0;   // message type, 0 when nothing came
  int error = 0;  // ERROR-CODE, 0 when none
  std::string realm, nonce;
};

class Client {
 public:
  // server: an IPv4 or IPv6 address text.
  Client(const std::string& server, int port) {
    // Text that is neither an IPv4 nor an IPv6 address leaves fd_ at -1; requests then run out
    // their waits and give a Reply of type 0.
    if (inet_pton(AF_INET, server.c_str(), &v4_.sin_addr) == 1) {
      v4_.sin_family = AF_INET;
      v4_.sin_port = htons(uint16_t(port));
      fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    } else if (inet_pton(AF_INET6, server.c_str(), &v6_.sin6_addr) == 1) {
      v6_.sin6_family = AF_INET6;
      v6_.sin6_port = htons(uint16_t(port));
      fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Allocate with user and password: the unauthenticated request first (for realm and nonce),
  // then the signed one. Answers the last reply; type 0x0103 is success. family6 asks for an
  // IPv6 relay address.
  Reply Allocate(const std::string& user, const std::string& pass, bool family6 = false) {
    user_ = user;
    pass_ = pass;
    // The value is protocol 17 (UDP) and three reserved zero bytes. The explicit length 4 is
    // needed because a plain C string would end at the first zero.
    std::vector<uint8_t> attrs = Attr(0x0019, std::string("\x11\0\0\0", 4));
    if (family6) Append(attrs, Attr(0x0017, std::string("\x02\0\0\0", 4)));
    Reply first = Send(0x0003, attrs, false);
    // Anything but 401 ends here, including a timeout or a success without credentials, and realm_
    // and nonce_ keep their earlier values.
    if (first.error != 401) return first;
    realm_ = first.realm;
    nonce_ = first.nonce;
    return Send(0x0003, attrs, true);
  }
  // CreatePermission for peer (IPv4 or IPv6 text); type 0x0108 is success.
  Reply Permit(const std::string& peer) {
    std::string value;
    in_addr a4{};
    in6_addr a6{};
    // The port is XORed with the cookie's upper half: 9 ^ 0x2112 = 0x211B. Permissions go by IP
    // address, so the port itself doesn't matter.
    uint16_t xport = uint16_t(9 ^ (kCookie >> 16));
    if (inet_pton(AF_INET, peer.c_str(), &a4) == 1) {
      uint32_t x = ntohl(a4.s_addr) ^ kCookie;
      value = std::string("\0\x01", 2) + Be16(xport) + Be32(x);
    } else if (inet_pton(AF_INET6, peer.c_str(), &a6) == 1) {
      // An IPv6 address is XORed with the cookie followed by the transaction id. The id must
      // therefore be settled before the value is built, and fresh_id=false keeps Send from
      // replacing it.
      uint8_t key[16];
      Put32(key, kCookie);
      std::memcpy(key + 4, txid_, 12);
      std::string addr(16, '\0');
      for (int i = 0; i < 16; ++i) addr[i] = char(a6.s6_addr[i] ^ key[i]);
      value = std::string("\0\x02", 2) + Be16(xport) + addr;
    }
    return Send(0x0008, Attr(0x0012, value), true, /*fresh_id=*/false);
  }

 private:
  static std::string Be16(uint16_t v) { return {char(v >> 8), char(v)}; }
  static std::string Be32(uint32_t v) { return Be16(uint16_t(v >> 16)) + Be16(uint16_t(v)); }
  static void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
  }
  // The length field counts the value without its padding: a 5-byte value says 5 but takes 12
  // bytes with header and zeros.
  static std::vector<uint8_t> Attr(uint16_t type, const std::string& value) {
    std::vector<uint8_t> a;
    std::string head = Be16(type) + Be16(uint16_t(value.size()));
    a.insert(a.end(), head.begin(), head.end());
    a.insert(a.end(), value.begin(), value.end());
    while (a.size() % 4) a.push_back(0);
    return a;
  }
  static void Append(std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
  }

  Reply Send(uint16_t type, std::vector<uint8_t> attrs, bool sign, bool fresh_id = true) {
    if (fresh_id) crypto::RandomBytes(txid_, sizeof txid_);
    if (sign) {
      Append(attrs, Attr(0x0006, user_));
      Append(attrs, Attr(0x0014, realm_));
      Append(attrs, Attr(0x0015, nonce_));
    }
    std::vector<uint8_t> msg;
    auto header = [&](size_t body_len) {
      std::string h = Be16(type) + Be16(uint16_t(body_len)) + Be32(kCookie) +
                      std::string(reinterpret_cast<char*>(txid_), 12);
      return std::vector<uint8_t>(h.begin(), h.end());
    };
    // The HMAC covers the header, so its length must already count the 24 bytes (4 of header, 20
    // of digest) appended after signing.
    msg = header(attrs.size() + (sign ? 24 : 0));
    Append(msg, attrs);
    if (sign) {
      // The long-term key is the MD5 of user:realm:password, so signing needs the realm from the
      // 401.
      std::string k = user_ + ":" + realm_ + ":" + pass_;
      unsigned char key[16];
      unsigned int kl = 0;
      EVP_Digest(k.data(), k.size(), key, &kl, EVP_md5(), nullptr);
      unsigned char mac[20];
      unsigned int ml = 0;
      HMAC(EVP_sha1(), key, int(kl), msg.data(), msg.size(), mac, &ml);
      Append(msg, Attr(0x0008, std::string(reinterpret_cast<char*>(mac), 20)));
    }
    Reply r;
    // Each attempt sends the same bytes and id, so a late answer to an earlier one still counts.
    // Silence costs about five seconds.
    for (int attempt = 0; attempt < 5 && r.type == 0; ++attempt) {
      if (v4_.sin_family == AF_INET) {
        ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&v4_), sizeof v4_);
      } else {
        ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&v6_), sizeof v6_);
      }
      pollfd p{fd_, POLLIN, 0};
      while (::poll(&p, 1, 1000) == 1) {
        uint8_t buf[2048];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Short datagrams, failed reads (n is -1) and answers to other transactions are skipped,
        // and the one-second wait starts again.
        if (n < 20 || std::memcmp(buf + 8, txid_, 12) != 0) continue;
        r = Parse(buf, size_t(n));
        break;
      }
    }
    return r;
  }

  static Reply Parse(const uint8_t* b, size_t n) {
    Reply r;
    r.type = (b[0] << 8) | b[1];
    for (size_t i = 20; i + 4 <= n;) {
      int t = (b[i] << 8) | b[i + 1];
      size_t len = size_t((b[i + 2] << 8) | b[i + 3]);
      // An attribute claiming more bytes than arrived ends the parse; what was read before it
      // stays.
      if (i + 4 + len > n) break;
      const char* v = reinterpret_cast<const char*>(b + i + 4);
      // The hundreds digit and the rest come in separate bytes: 4 and 1 give 401.
      if (t == 0x0009 && len >= 4) r.error = (v[2] & 7) * 100 + uint8_t(v[3]);
      if (t == 0x0014) r.realm.assign(v, len);
      if (t == 0x0015) r.nonce.assign(v, len);
      i += 4 + ((len + 3) & ~size_t(3));
    }
    return r;
  }

  int fd_ = -1;
  sockaddr_in v4_{};
  sockaddr_in6 v6_{};
  uint8_t txid_[12]{};
  std::string user_, pass_, realm_, nonce_;
};

}  // namespace orvane::testing::turn

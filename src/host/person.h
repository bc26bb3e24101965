// host/person.h: whether a request to the local admin API comes from the person at this PC.
//
// The loopback rule alone lets every local process steer the host: another user's program on
// the same PC could approve guests, read the pairing code or point the host at another
// account. The admin guard therefore also asks who owns the client end of the connection. The
// answer comes from the operating system's socket table, read afresh per request (logins
// change while the host runs):
//   Linux: the owning uid must be the user the host runs as, root, or the user logged in at
//          the X display the host shares (linux/person.cpp says how that one is found);
//   Windows: the owning process must run in the active console session, or as an
//            administrator (win/person.cpp).
// A connection whose owner cannot be found is refused: it is gone, or not from this PC.
//
// Threads: any request thread; implementations keep no state between calls.
#pragma once

#include <memory>

#include "host/http.h"

namespace orvane::host {

inline constexpr char kNotThePerson[] = "host controls work only for the person at this PC";

class PersonCheck {
 public:
  virtual ~PersonCheck() = default;
  // True when the client end of r's connection belongs to the person at this PC.
  virtual bool AtThisPC(const Request& r) = 0;
};

// The platform's check (linux/person.cpp, win/person.cpp).
std::unique_ptr<PersonCheck> NewPersonCheck();

}  // namespace orvane::host

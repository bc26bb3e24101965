// host/linux/person.h: the pieces of the Linux person check, apart from the files they read.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/ip.h"

namespace orvane::host::linux_person {

// One TCP socket as a line of /proc/net/tcp or /proc/net/tcp6 gives it.
struct SocketRow {
  IP local;
  int local_port = 0;
  IP remote;
  int remote_port = 0;
  uid_t uid = 0;
};

// The rows of one such file (its header line and malformed lines are skipped).
std::vector<SocketRow> ParseSocketTable(std::string_view text);

// The uid owning the socket whose own end is from:from_port and whose other end is
// to:to_port, among rows; none when no row matches.
std::optional<uid_t> OwnerOf(const std::vector<SocketRow>& rows, const IP& from, int from_port,
                             const IP& to, int to_port);

// The display number of an X display name (":0", ":1.0", "unix:2"); none for a remote display
// ("host:0") or an empty name.
std::optional<int> DisplayNumber(std::string_view display);

// The uid of the active logind session on display number n, from the session files of
// sessions_dir (/run/systemd/sessions: lines "UID=", "DISPLAY=", "ACTIVE="); none when no such
// session is listed.
std::optional<uid_t> LogindDisplayUser(const std::string& sessions_dir, int n);

// The user at display number n: its active logind session's user, else the owner of the X
// server's socket (x11_dir + "/X<n>"), which a display started by its user (a rootless X
// server, Xvfb, Xwayland) belongs to; none when neither says.
std::optional<uid_t> DisplayUser(const std::string& sessions_dir, const std::string& x11_dir,
                                 int n);

// The uids whose connections are the person at this PC: the host's own user, root and, when
// known, the display's user.
std::set<uid_t> PersonUids(uid_t self, std::optional<uid_t> display_user);

}  // namespace orvane::host::linux_person

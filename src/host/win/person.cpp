// The person check on Windows: the TCP table names the process that owns the client end of
// the connection (GetExtendedTcpTable with owner PIDs, IPv4 and IPv6). That process is the
// person at this PC when it runs in the active console session (the one at the screen and
// keyboard, as the host's own capture and input are), or when its token is in the
// Administrators group with the group enabled (an elevated program, which could steer the host
// by other means anyway).
#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

#include "base/ip.h"
#include "host/person.h"

namespace orvane::host {
namespace {

uint16_t PortOf(DWORD raw) { return ntohs(uint16_t(raw & 0xffff)); }

template <class Table>
std::vector<uint8_t> TcpTable(ULONG family) {
  std::vector<uint8_t> buf(16 * 1024);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD size = DWORD(buf.size());
    DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    buf.resize(size + 4096);
  }
  return {};
}

// The PID owning the socket whose own end is from:from_port and other end to:to_port.
DWORD OwnerPid(const IP& from, int from_port, const IP& to, int to_port) {
  if (from.Is4() && to.Is4()) {
    auto buf = TcpTable<MIB_TCPTABLE_OWNER_PID>(AF_INET);
    if (buf.empty()) return 0;
    auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& row = t->table[i];
      uint8_t l[4], r[4];
      std::memcpy(l, &row.dwLocalAddr, 4);
      std::memcpy(r, &row.dwRemoteAddr, 4);
      if (IP::V4(l[0], l[1], l[2], l[3]) == from && PortOf(row.dwLocalPort) == from_port &&
          IP::V4(r[0], r[1], r[2], r[3]) == to && PortOf(row.dwRemotePort) == to_port)
        return row.dwOwningPid;
    }
  }
  // A dual-stack client socket lists IPv4 ends in their mapped form.
  auto buf = TcpTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
  if (buf.empty()) return 0;
  auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const auto& row = t->table[i];
    IP l, r;
    std::memcpy(l.b.data(), row.ucLocalAddr, 16);
    std::memcpy(r.b.data(), row.ucRemoteAddr, 16);
    if (l == from && PortOf(row.dwLocalPort) == from_port && r == to &&
        PortOf(row.dwRemotePort) == to_port)
      return row.dwOwningPid;
  }
  return 0;
}

bool IsAdministrator(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  bool admin = false;
  DWORD size = 0;
  GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  std::vector<uint8_t> buf(size);
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (size > 0 && GetTokenInformation(token, TokenGroups, buf.data(), size, &size) &&
      AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                               0, 0, 0, 0, &admins)) {
    auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
    for (DWORD i = 0; i < groups->GroupCount && !admin; ++i) {
      const auto& g = groups->Groups[i];
      admin = (g.Attributes & SE_GROUP_ENABLED) && EqualSid(g.Sid, admins);
    }
    FreeSid(admins);
  }
  CloseHandle(token);
  return admin;
}

class TcpTablePersonCheck final : public PersonCheck {
 public:
  bool AtThisPC(const Request& r) override {
    auto peer = IP::ParseHost(r.peer);
    auto local = IP::ParseHost(r.ends.local);
    if (!peer || !local || r.ends.peer_port == 0 || r.ends.local_port == 0) return false;
    DWORD pid = OwnerPid(*peer, r.ends.peer_port, *local, r.ends.local_port);
    if (pid == 0) return false;
    if (pid == GetCurrentProcessId()) return true;
    DWORD session = 0;
    DWORD console = WTSGetActiveConsoleSessionId();
    if (ProcessIdToSessionId(pid, &session) && console != 0xFFFFFFFF && session == console)
      return true;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    bool admin = IsAdministrator(process);
    CloseHandle(process);
    return admin;
  }
};

}  // namespace

std::unique_ptr<PersonCheck> NewPersonCheck() { return std::make_unique<TcpTablePersonCheck>(); }

}  // namespace orvane::host

// config/config.h: the host configuration, host.json in the data folder.
//
// One Config per host process, shared by every part of the host. Every field that another task
// may change is read and written with the configuration lock held (Lock/Unlock, or lock()/
// unlock() for std::lock_guard). The lock is not re-entrant: Save and Allowed take it themselves,
// so callers release it first. It is never held across network operations.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "lan/netif.h"
#include "proto/device.h"

namespace orvane::config {

inline constexpr char kFileName[] = "host.json";
inline constexpr int kDefaultPort = 27800;
inline constexpr char kDefaultAccountURL[] = "http://127.0.0.1:8199";
inline constexpr char kDefaultGateIP[] = "192.168.2.100";
inline constexpr std::array<int, 2> kDefaultUDPPorts = {27810, 27859};

class Config {
 public:
  // The fields, in file order. Lists that were never filled are none and written as null.
  std::string HostID;
  std::string Name;
  std::string Mode;  // "local" or "remote"
  int Port = 0;
  int BitrateK = 0;
  int FPS = 0;
  std::string Codec;
  std::optional<std::vector<proto::Device>> Paired;
  std::string AccountURL;
  std::string AccountEm;
  std::string AccountTok;
  std::string AccountKey;
  std::optional<std::vector<proto::Device>> AcctTrust;
  std::optional<std::vector<proto::Invite>> Invites;
  std::optional<std::vector<proto::SupportToken>> SupportTokens;
  std::optional<std::vector<std::string>> GateIPs;
  std::array<int, 2> UDPPorts{0, 0};
  bool Paused = false;
  std::string Encoder;
  int MaxHeight = 0;
  int StartMon = 0;
  bool NoAudio = false;
  bool ShowBar = false;

  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Writes host.json atomically (temporary file, then rename); takes the lock itself.
  Result<> Save();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

  // The address rule with mode and gate addresses copied under the lock.
  bool Allowed(const std::optional<IP>& ip);

  const std::string& path() const { return path_; }

  // The file's text for the current values (the caller holds the lock).
  std::string EncodeLocked() const;

 private:
  friend Result<std::unique_ptr<Config>> LoadConfig(const std::string& dir);
  std::mutex mu_;
  std::string path_;
};

// Creates dir (0700), reads host.json (a missing file is no error), applies the defaults and
// saves the file. A file that does not parse is reported and left untouched.
Result<std::unique_ptr<Config>> LoadConfig(const std::string& dir);

// Fills the fields from a parsed host.json object (no defaults applied).
Result<> Decode(const Json& obj, Config& cfg);
// Applies the defaults, in file order, where their condition holds.
void ApplyDefaults(Config& cfg, const std::string& host_name);

// Whether requests from ip are accepted at all, first match wins: no address: no; a gate
// address: only in "remote" mode; loopback, private, link-local: yes; 100.64.0.0/10: only in
// "remote" mode; anything else: no.
bool Allowed(std::string_view mode, const std::optional<IP>& ip,
             const std::vector<std::string>& gate_ips);

// The private IPv4 addresses of ifaces, in interface order (no loopback, no link-local): every
// address that has a network mask and passes IsLANAddress, whether its interface is up or not.
std::vector<IP> lanIPs(const std::vector<lan::Interface>& ifaces);
// The same for this machine's interfaces (lan::Interfaces); none when they cannot be listed.
std::vector<IP> lanIPs();
// The rule lanIPs applies to each interface address.
bool IsLANAddress(const IP& ip);

}  // namespace orvane::config

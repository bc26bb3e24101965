// host-info.json for the viewer application on the same PC, and the sessions log view.
#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "host/host.h"
#include "proto/host_info.h"

namespace orvane::host {
namespace {

// One writer of host-info.json at a time in this process (announcements and admin actions).
std::mutex g_public_info_mu;

constexpr size_t kSessionLogLines = 300;

}  // namespace

void Host::writePublicInfo() {
  proto::HostInfo info;
  {
    std::lock_guard lock(*Cfg);
    info.ID = Cfg->HostID;
    info.Name = Cfg->Name;
    info.Port = Cfg->Port;
    info.Fingerprint = CertFP;
    info.Mode = Cfg->Mode;
    info.Paused = Cfg->Paused;
    if (!Cfg->AccountTok.empty()) info.SignedInAs = Cfg->AccountEm;
  }
  info.PID = int64_t(::getpid());
  std::string text = proto::EncodeHostInfo(info);

  std::lock_guard lock(g_public_info_mu);
  std::string dir = files::Join(Dir, "public");
  std::string path = files::Join(dir, "host-info.json");
  if (auto old = files::ReadAll(path); old && *old == text) return;
  if (!files::MakeDirs(dir, 0755)) return;
  (void)files::WriteAtomic(path, text, 0644);
}

std::vector<std::string> Host::sessionLog() {
  // The newest lines are in sessions.log; after a rotation the rest come from sessions.log.1.
  std::vector<std::string> lines;
  for (const char* name : {"sessions.log", "sessions.log.1"}) {
    if (lines.size() >= kSessionLogLines) break;
    auto text = files::ReadAll(files::Join(Dir, name));
    if (!text) break;
    std::string_view all(*text);
    while (!all.empty() && all.back() == '\n') all.remove_suffix(1);
    // Walk back from the end, taking only the lines still needed.
    std::vector<std::string> older;
    while (!all.empty() && lines.size() + older.size() < kSessionLogLines) {
      size_t nl = all.rfind('\n');
      older.emplace_back(nl == std::string_view::npos ? all : all.substr(nl + 1));
      all = nl == std::string_view::npos ? std::string_view() : all.substr(0, nl);
    }
    lines.insert(lines.end(), older.begin(), older.end());
  }
  return std::vector<std::string>(lines.rbegin(), lines.rend());
}

}  // namespace orvane::host

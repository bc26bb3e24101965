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
  auto text = files::ReadAll(files::Join(Dir, "sessions.log"));
  if (!text) return {};
  std::string_view all(*text);
  while (!all.empty() && all.back() == '\n') all.remove_suffix(1);
  if (all.empty()) return {};
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = all.find('\n', start);
    lines.push_back(all.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  size_t from = lines.size() > kSessionLogLines ? lines.size() - kSessionLogLines : 0;
  return std::vector<std::string>(lines.begin() + long(from), lines.end());
}

}  // namespace orvane::host

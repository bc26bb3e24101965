// GET /api/launcher: the launcher files (host/launcher_text.h) with this host's name, LAN
// address, port and certificate key hash.
#include <mutex>

#include "host/host.h"
#include "host/launcher_text.h"

namespace orvane::host {

Response Host::serveLauncher(Request& r) {
  auto kind = ParseLauncherKind(r.query);
  if (!kind) return TextError(400, "kind=deck or kind=windows");
  // Without the key hash a launcher would either warn about the certificate or trust any PC.
  if (SPKI.empty()) return TextError(500, "no certificate");
  LauncherValues v;
  int port = 0;
  {
    std::lock_guard lock(*Cfg);
    v.name = Cfg->Name;
    port = Cfg->Port;
  }
  v.url = LauncherURL(lanIPStrings(), port);
  if (v.url.empty()) return TextError(500, "no LAN address");
  v.spki = SPKI;
  LauncherFile file = *kind == LauncherKind::kDeck ? DeckLauncher(v) : WindowsLauncher(v);
  Response out;
  out.headers.Set("Content-Type", file.content_type);
  out.headers.Set("Content-Disposition", "attachment; filename=\"" + file.file_name + "\"");
  out.body = std::move(file.body);
  return out;
}

}  // namespace orvane::host

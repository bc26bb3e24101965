/*
 * Maps a request path onto a name in a set of embedded files and answers with the file, a redirect
 * or a 404. A folder is served only under its trailing-slash address, so relative links in its
 * page resolve inside it; the other two spellings are redirected there with their query kept.
 */
#include "host/static_files.h"

#include <array>
#include <utility>

#include "base/strings.h"

namespace orvane::embed {
extern const Set kWebFiles;
}

namespace orvane::host {

const embed::Set& WebFiles() { return embed::kWebFiles; }

std::string_view ContentType(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has its dot at 2 and its slash
  // at 4, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (EqualFold(e, ext)) return type;
  }
  return "application/octet-stream";
}

Response ServeFiles(const embed::Set& files, const Request& r) {
  std::string_view path = r.path;
  std::string query = r.query.empty() ? "" : "?" + r.query;
  constexpr std::string_view kIndex = "/index.html";
  if (path.size() >= kIndex.size() && path.substr(path.size() - kIndex.size()) == kIndex) {
    // Relative to the requested page: "/a/index.html?x=1" gets "./?x=1", which a browser resolves
    // to "/a/?x=1".
    return Redirect(301, "./" + query);
  }
  // The path must start with a slash, since its first character is dropped unseen; "/" leaves an
  // empty name and becomes "index.html".
  std::string name(path.substr(1));
  if (name.empty() || name.back() == '/') name += "index.html";
  if (const embed::File* f = files.Find(name)) {
    Response res;
    res.headers.Set("Content-Type", std::string(ContentType(name)));
    res.headers.Set("Cache-Control", "no-cache");
    res.body.assign(f->data);
    return res;
  }
  if (!name.empty() && name.back() != '/' && files.HasFolder(name)) {
    // A folder named without its slash: relative to the folder's parent, as browsers resolve it.
    auto slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // "/docs/guide" gets "guide/", which resolves to "/docs/guide/"; the whole name would give
    // "/docs/docs/guide/".
    return Redirect(301, EncodePath(base) + "/" + query);
  }
  return TextError(404, "not found");
}

}  // namespace orvane::host

// host/static_files.h: answers GET requests from a set of embedded files.
#pragma once

#include <string_view>

#include "base/embed.h"
#include "host/http.h"

namespace orvane::host {

// The embedded web folder.
const embed::Set& WebFiles();

// Serves r.path (already cleaned: no "." or ".." segments) from files: a folder path by its
// index.html, a path ending in "/index.html" redirected to its folder, content type by the
// extension, "Cache-Control: no-cache" on every file. Lookups only ever match names in files.
Response ServeFiles(const embed::Set& files, const Request& r);

// The content type for a file name by its extension.
std::string_view ContentType(std::string_view name);

}  // namespace orvane::host

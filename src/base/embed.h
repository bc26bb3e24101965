// base/embed.h: files built into the program (the pages the host serves, the app's interface).
//
// A folder is turned into one generated source file at build time (cmake/embed.cmake); its
// files are found by their path relative to that folder, with '/' separators.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::embed {

struct File {
  std::string_view path;  // "index.html", "js/viewer.js"
  std::string_view data;
};

struct Set {
  const File* files = nullptr;
  size_t count = 0;

  const File* Find(std::string_view path) const {
    for (size_t i = 0; i < count; ++i) {
      if (files[i].path == path) return &files[i];
    }
    return nullptr;
  }
  // Whether some file lies below the folder dir ("js").
  bool HasFolder(std::string_view dir) const {
    for (size_t i = 0; i < count; ++i) {
      std::string_view p = files[i].path;
      if (p.size() > dir.size() && p.substr(0, dir.size()) == dir && p[dir.size()] == '/') {
        return true;
      }
    }
    return false;
  }
};

}  // namespace orvane::embed

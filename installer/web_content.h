// The web page tree (the build folder's installer/web/dist) embedded in the executable.
#pragma once

#include <span>
#include <string_view>

namespace installer {

struct webFile {
  std::string_view path;  // relative to the tree: "index.html", "assets/index-<hash>.js"
  std::string_view body;
};

// Every file of the tree; no file is read from disk at run time.
std::span<const webFile> webContent();

}  // namespace installer

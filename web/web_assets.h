// web/web_assets.h
//
// The third-party files the console serves (jQuery, jsTree with its default
// theme), embedded in the program when it is built, each with the path and
// content type it is served under. Empty when the build found no assets
// (scripts/setup installs them).
#pragma once

#include <span>
#include <string_view>

namespace Vexlo {

struct WebAsset {
  std::string_view path;         // "/jstree.min.js"
  std::string_view content_type; // "text/javascript"
  std::string_view bytes;
};

// Every embedded asset, in a fixed order. The texts live as long as the
// program.
std::span<const WebAsset> webAssets();

} // namespace Vexlo

// web/web_assets.h
//
// What the console serves and renders, embedded in the program when it is built: the third-party
// files (jQuery, Underscore, jQuery UI, d3 and Rickshaw, jsTree with its default theme,
// normalize.css, Font Awesome, HTML5 Shiv) and the console's own style sheets, images, script and
// page texts. The tables are empty when the build found no assets (scripts/setup installs them).
#pragma once

#include <span>
#include <string_view>

namespace Vexlo {

struct WebAsset {
  std::string_view path;          // "/jstree.min.js"; the page texts' name ("page_frame")
  std::string_view content_type;  // "text/javascript"
  std::string_view bytes;
};

// Every served asset, in a fixed order. The texts live as long as the program.
std::span<const WebAsset> webAssets();

// The page text of that name ("page_frame", "login_frame"); empty when it was not embedded.
std::string_view webTemplate(std::string_view name);

}  // namespace Vexlo

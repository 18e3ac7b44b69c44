// SPDX-License-Identifier: MIT
// The web page's files, compiled into the program (page/ holds their
// sources; page/embed.cmake turns them into bytes at build time): the HTML
// at "/", its style sheet and its script. Nothing of the page is read from
// the file system, and nothing of it comes from elsewhere (no CDN, no font).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace korvane::cli::serve {

struct PageAsset {
  std::string_view route;  // the path it is served at: "/", "/page.css", "/page.js"
  std::string_view type;   // its Content-Type
  std::string_view bytes;
};

// The most the page's files may weigh together: the build refuses more.
constexpr std::size_t PageMostBytes = 100 * 1024;

// Every file of the page, in a fixed order.
const std::vector<PageAsset>& PageAssets();
// The file served at `route`, or null.
const PageAsset* FindPageAsset(std::string_view route);

}  // namespace korvane::cli::serve

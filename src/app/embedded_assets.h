#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kestrune::app {

// One file of the web interface: its key (path below the origin's root, beginning
// with "/") and one complete brotli stream of its bytes.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const unsigned char> stored;
};

// The hashes of the inline scripts of one page document.
struct EmbeddedPageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;
  // One hash source ('sha256-…') per script file: the page script first.
  std::span<const std::string_view> script_hashes;
  std::span<const EmbeddedPageHashes> page_hashes;
};

// Generated from ui/ at build time by ui/scripts/build.mjs (library kestrune_ui_assets).
const EmbeddedAssetTable& embedded_asset_table();

}  // namespace kestrune::app

#pragma once

// The embedded web interface and how the shell serves it.
//
// The store holds one brotli stream per file (see embedded_assets.h); every `get`
// decodes the file again, reading the stream in 4,096-byte chunks. A stream that does
// not decode completely (cut short, corrupt, trailing bytes) is a missing asset.
//
// Serving maps a request path of the app origin to a key: a trailing "/" is dropped,
// percent-escapes are decoded, an empty path is "/index.html". A path that is no key
// is tried with ".html", then "/index.html" appended, and last the page "/index.html"
// is served in its place. Page documents (".html") carry the content security policy
// with the script hashes added to `script-src`.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/embedded_assets.h"
#include "shell/app.h"

namespace kestrune::app {

// Decodes one complete brotli stream, or nothing when it is not one.
std::optional<std::string> decode_brotli_stream(std::span<const unsigned char> stored);

class AssetStore {
 public:
  AssetStore() = default;
  explicit AssetStore(const EmbeddedAssetTable& table) : table_(&table) {}

  // The plain bytes of the file under exactly this key, or nothing.
  std::optional<std::string> get(std::string_view key) const;
  // The script hash sources followed by the page's own inline-script hashes.
  std::vector<std::string> csp_hashes(std::string_view page_key) const;
  // Every key with its plain bytes (undecodable entries are skipped).
  void for_each(const std::function<void(std::string_view key, const std::string& bytes)>& visit) const;
  std::vector<std::string_view> keys() const;

 private:
  const EmbeddedAssetTable* table_ = nullptr;
};

// The key a request path names before any fallback.
std::string asset_key_for_path(std::string_view request_path);

// The content type of a response: from the bytes' signature (PNG, WOFF2, an HTML
// document; never for ".svg"), else from the last extension of the path.
std::string content_type_for(std::string_view path, std::string_view bytes);

// The policy header value: `policy` with `hashes` appended to `script-src`.
std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// The response to one request path of the app origin.
shell::AssetResponse serve_asset(const AssetStore& store, std::string_view policy, std::string_view request_path);

}  // namespace kestrune::app

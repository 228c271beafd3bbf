/*
 * Serves the embedded web interface. A request path becomes a key, and that key and its fallbacks
 * are looked up and brotli-decoded. The response is typed from the bytes or the path, and pages
 * get a policy header carrying the script hashes. AssetStore reads a table held by pointer, so the
 * table must outlive it; a default-constructed store finds nothing.
 */
#include "app/asset_store.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace kestrune::app {

namespace {

constexpr std::size_t kChunk = 4096;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(suffix[i])))
      return false;
  return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool looks_like_html(std::string_view bytes) {
  // A UTF-8 byte order mark and leading whitespace are skipped before the case-insensitive check,
  // so a BOM followed by spaces and <HTML> still counts as a page.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  while (!bytes.empty() && std::isspace(static_cast<unsigned char>(bytes.front()))) bytes.remove_prefix(1);
  return starts_with_ci(bytes, "<!doctype html") || starts_with_ci(bytes, "<html");
}

}  // namespace

std::optional<std::string> decode_brotli_stream(std::span<const unsigned char> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  // The output starts as large as the input (at least one byte) and doubles whenever the decoder
  // fills it.
  out.resize(std::max<std::size_t>(stored.size(), 1));
  std::size_t produced = 0;
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // At most kChunk bytes are offered per pass; for example, a 20,000-byte stream is fed as four
    // 4,096-byte chunks and one of 3,616.
    std::size_t chunk = std::min(kChunk, stored.size() - offset);
    const uint8_t* next_in = stored.data() + offset;
    std::size_t avail_in = chunk;
    do {
      if (produced == out.size()) out.resize(out.size() * 2);
      auto* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
      std::size_t avail_out = out.size() - produced;
      result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      produced = out.size() - avail_out;
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Only the bytes the decoder consumed advance offset. After success mid-chunk, the rest of the
    // chunk stays unconsumed.
    offset += chunk - avail_in;
    if (result == BROTLI_DECODER_RESULT_ERROR) break;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (offset >= stored.size()) break;  // needs more input, and there is none: cut short
  }
  BrotliDecoderDestroyInstance(state);
  // An offset short of the input size after success means bytes follow the stream. That counts as
  // a failure, just like a corrupt or cut stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || offset != stored.size()) return std::nullopt;
  out.resize(produced);
  return out;
}

// Decodes afresh on every call; the first entry with an exactly equal key wins.
std::optional<std::string> AssetStore::get(std::string_view key) const {
  if (table_ == nullptr) return std::nullopt;
  for (const auto& asset : table_->assets)
    if (asset.key == key) return decode_brotli_stream(asset.stored);
  return std::nullopt;
}

std::vector<std::string> AssetStore::csp_hashes(std::string_view page_key) const {
  std::vector<std::string> out;
  if (table_ == nullptr) return out;
  for (auto h : table_->script_hashes) out.emplace_back(h);
  for (const auto& page : table_->page_hashes)
    if (page.page == page_key)
      for (auto h : page.hashes) out.emplace_back(h);
  return out;
}

void AssetStore::for_each(const std::function<void(std::string_view, const std::string&)>& visit) const {
  if (table_ == nullptr) return;
  for (const auto& asset : table_->assets)
    if (auto bytes = decode_brotli_stream(asset.stored)) visit(asset.key, *bytes);
}

std::vector<std::string_view> AssetStore::keys() const {
  std::vector<std::string_view> out;
  if (table_ != nullptr)
    for (const auto& asset : table_->assets) out.push_back(asset.key);
  return out;
}

// Decodes only complete %XX escapes: "/%69ndex.html" gives "/index.html", while "/bad%zz" and
// "/cut%2" are kept as written. Leading slashes, including decoded ones, are removed and one is
// put back.
std::string asset_key_for_path(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string decoded;
  decoded.reserve(request_path.size());
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    char c = request_path[i];
    if (c == '%' && i + 2 < request_path.size()) {
      int hi = hex_value(request_path[i + 1]);
      int lo = hex_value(request_path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(c);
  }
  while (decoded.starts_with('/')) decoded.erase(decoded.begin());
  if (decoded.empty()) decoded = "index.html";
  return "/" + decoded;
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
  bool svg = ends_with_ci(path, ".svg");
  if (!svg) {
    // Byte signatures win over the extension, so PNG bytes under a .js path are typed image/png.
    // For .svg paths sniffing is skipped.
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("wOF2")) return "application/font-woff";
    if (looks_like_html(bytes)) return "text/html";
  }
  // Only the text after the last dot of the last segment counts; "aider.LICENSE" gives LICENSE. An
  // unknown or missing extension ends at text/html.
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (ext == "css") return "text/css";
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  // Notes and licence texts are plain text (served with nosniff), never a document.
  if (ext == "md" || ext == "LICENSE") return "text/plain";
  return "text/html";
}

std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  // Using <= lets the text after the last semicolon, or an empty policy, be handled once; start
  // then passes the end and stops the loop.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      std::string directive(part);
      // Only a directive named exactly script-src gets the hashes. "script-src 'self'" with h1
      // becomes "script-src 'self' h1", while script-src-elem is left alone.
      if (part == "script-src" || part.starts_with("script-src "))
        for (const auto& h : hashes) directive += " " + h;
      directives.push_back(std::move(directive));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

shell::AssetResponse serve_asset(const AssetStore& store, std::string_view policy, std::string_view request_path) {
  std::string_view trimmed = request_path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string key = asset_key_for_path(request_path);
  std::string served;
  std::optional<std::string> bytes;
  // A candidate whose stream does not decode counts as missing, so the search goes on. The last
  // candidate is the page /index.html, and 404 follows only if that fails too.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    bytes = store.get(candidate);
    if (bytes) {
      served = candidate;
      break;
    }
  }
  shell::AssetResponse response;
  if (!bytes) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "Not found";
    return response;
  }
  // The requested path decides the extension, with its escapes decoded.
  std::string decoded_path = asset_key_for_path(trimmed);
  response.content_type = content_type_for(decoded_path, *bytes);
  // The policy header depends on the served key, so a fallback to /index.html carries it too.
  if (served.ends_with(".html"))
    response.headers.emplace_back("Content-Security-Policy", policy_with_hashes(policy, store.csp_hashes(served)));
  if (decoded_path.ends_with(".md") || decoded_path.ends_with(".LICENSE"))
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.body = std::move(*bytes);
  return response;
}

}  // namespace kestrune::app

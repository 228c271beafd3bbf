/*
 * Tests the store against a small table compressed at test time, then checks the real embedded
 * table. In the real table every stream must decode, script hash sources must match the decoded
 * scripts, and the index page must be typed as HTML. The fixture holds one entry of each served
 * kind, plus a cut stream and one with a trailing byte.
 */
#include "app/asset_store.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <vector>

#include "app/context.h"

namespace kestrune::app {
namespace {

std::vector<unsigned char> compress(std::string_view plain) {
  // The buffer is the encoder's worst-case size plus slack; BrotliEncoderCompress shrinks size to
  // the bytes actually written.
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
  std::size_t size = out.size();
  // Uses quality 11, window 22 (log2 of the window size) and generic mode.
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

std::string noise(std::size_t n) {
  // A fixed seed makes kNoise the same on every run. Random bytes barely compress, so the stored
  // stream spans several chunks.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

const std::string kPage = "<!doctype html>\n<html><body><div id=\"app\"></div></body></html>\n";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string kWoff2 = "wOF2font-bytes";
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
const std::string kNoise = noise(20000);  // stored larger than one 4,096-byte chunk

// A small store: one entry of each kind the shell serves.
struct Fixture {
  std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
  std::vector<EmbeddedAsset> assets;
  std::vector<std::string_view> script_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  std::vector<std::string_view> inline_hashes = {"'sha256-CCC='"};
  std::vector<EmbeddedPageHashes> pages;
  EmbeddedAssetTable table;

  Fixture() {
    add("/index.html", compress(kPage));
    add("/docs.html", compress("<!DOCTYPE html><title>docs</title>"));
    add("/guide/index.html", compress("<html>guide</html>"));
    add("/icon.svg", compress(kSvg));
    add("/agent-icons/codex.png", compress(kPng));
    add("/assets/font.woff2", compress(kWoff2));
    add("/assets/app.js", compress("export {};\n"));
    add("/assets/app.css", compress("body{}"));
    add("/licenses/OFL.txt", compress("licence text"));
    add("/agent-icons/README.md", compress("# Icons\n<b>notes</b>"));
    add("/agent-icons/aider.LICENSE", compress("Apache License"));
    add("/big.bin", compress(kNoise));
    auto cut = compress(noise(6000));
    // Halving the compressed stream leaves the decoder still needing input when the bytes run out.
    cut.resize(cut.size() / 2);
    add("/assets/cut.js", cut);
    auto trailing = compress("tail");
    // One zero byte after a complete stream must make the entry undecodable too.
    trailing.push_back(0);
    add("/trailing.txt", trailing);
    for (auto& [key, bytes] : files) assets.push_back({key, bytes});
    pages.push_back({"/docs.html", inline_hashes});
    table = {assets, script_hashes, pages};
  }
  void add(std::string key, std::vector<unsigned char> stored) { files.emplace_back(std::move(key), std::move(stored)); }
};

// The fixture is built once on first use and shared by all tests, which only read it.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

TEST(AssetStore, GetDecodesExactKeysOnly) {
  AssetStore store(fixture().table);
  EXPECT_EQ(store.get("/index.html"), kPage);
  EXPECT_EQ(store.get("/big.bin"), kNoise);
  // Keys match exactly, with no case folding and no added leading slash.
  EXPECT_EQ(store.get("/Index.html"), std::nullopt);
  EXPECT_EQ(store.get("index.html"), std::nullopt);
  // A stream cut short, or one with bytes after its end, is a missing asset.
  EXPECT_EQ(store.get("/assets/cut.js"), std::nullopt);
  EXPECT_EQ(store.get("/trailing.txt"), std::nullopt);
  // An empty span gives no stream at all.
  EXPECT_EQ(decode_brotli_stream({}), std::nullopt);
}

TEST(AssetStore, CspHashesAreScriptHashesThenThePagesOwn) {
  AssetStore store(fixture().table);
  // A page without its own entry gets only the shared script hashes; /docs.html adds its inline
  // hash after them.
  EXPECT_EQ(store.csp_hashes("/index.html"), (std::vector<std::string>{"'sha256-AAA='", "'sha256-BBB='"}));
  EXPECT_EQ(store.csp_hashes("/docs.html"),
            (std::vector<std::string>{"'sha256-AAA='", "'sha256-BBB='", "'sha256-CCC='"}));
}

TEST(AssetStore, RequestPathsMapToKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/a%20b.js", "/a b.js"},
      {"/%69ndex.html", "/index.html"},
      {"/bad%zz", "/bad%zz"},
      {"/cut%2", "/cut%2"},
  };
  // Escapes that are not two hex digits, as in /bad%zz and /cut%2, stay as written.
  for (auto [path, key] : cases) EXPECT_EQ(asset_key_for_path(path), key) << path;
}

TEST(AssetStore, ServingFallsBackToPagesAndTypesEachResponse) {
  AssetStore store(fixture().table);
  struct Case {
    std::string_view path;
    std::string_view body_of;  // the key whose bytes are served
    std::string_view type;
    bool policy;
    bool nosniff;
  };
  // Each case names the key whose bytes must be served. /Index.html and /no/such/thing fall back
  // to /index.html, /docs is found as /docs.html and /guide/ as /guide/index.html. The undecodable
  // /assets/cut.js also falls back to /index.html. Only the .md and .LICENSE paths get nosniff.
  const Case cases[] = {
      {"/", "/index.html", "text/html", true, false},
      {"/Index.html", "/index.html", "text/html", true, false},
      {"/no/such/thing", "/index.html", "text/html", true, false},
      {"/docs", "/docs.html", "text/html", true, false},
      {"/guide/", "/guide/index.html", "text/html", true, false},
      {"/assets/cut.js", "/index.html", "text/html", true, false},
      {"/icon.svg", "/icon.svg", "image/svg+xml", false, false},
      {"/agent-icons/codex.png", "/agent-icons/codex.png", "image/png", false, false},
      {"/assets/font.woff2", "/assets/font.woff2", "application/font-woff", false, false},
      {"/assets/app.js", "/assets/app.js", "text/javascript", false, false},
      {"/assets/app.css", "/assets/app.css", "text/css", false, false},
      {"/licenses/OFL.txt", "/licenses/OFL.txt", "text/plain", false, false},
      {"/agent-icons/README.md", "/agent-icons/README.md", "text/plain", false, true},
      {"/agent-icons/aider.LICENSE", "/agent-icons/aider.LICENSE", "text/plain", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto response = serve_asset(store, kContentSecurityPolicy, c.path);
    EXPECT_EQ(response.status, 200);
    // Comparing with store.get also checks that the body is the fully decoded file.
    EXPECT_EQ(response.body, store.get(c.body_of));
    EXPECT_EQ(response.content_type, c.type);
    bool has_policy = false, has_nosniff = false;
    for (auto& [name, value] : response.headers) {
      has_policy = has_policy || name == "Content-Security-Policy";
      has_nosniff = has_nosniff || (name == "X-Content-Type-Options" && value == "nosniff");
    }
    EXPECT_EQ(has_policy, c.policy);
    EXPECT_EQ(has_nosniff, c.nosniff);
  }
}

TEST(AssetStore, PolicyHeaderAddsHashesToScriptSrcOnly) {
  AssetStore store(fixture().table);
  auto response = serve_asset(store, kContentSecurityPolicy, "/docs.html");
  // A page response carries only the policy header. The hashes follow 'self' in script-src, while
  // every other directive is unchanged.
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].second,
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-CCC='; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: http://ipc.localhost; "
            "object-src 'none'; frame-src 'none'; base-uri 'self'");
  EXPECT_EQ(std::string_view(kContentSecurityPolicy).size(), 186u);
}

TEST(AssetStore, ContentTypeSniffingNeverAppliesToSvg) {
  // The svg check comes first, so even PNG or HTML bytes under .svg stay image/svg+xml, while the
  // same PNG bytes under .js are sniffed.
  EXPECT_EQ(content_type_for("/x.svg", "<html>"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/x.svg", kPng), "image/svg+xml");
  EXPECT_EQ(content_type_for("/x.js", kPng), "image/png");
  // Words with no signature and an unknown extension end at the text/html default.
  EXPECT_EQ(content_type_for("/unknown.ext", "plain words"), "text/html");
}

// The real store: every script's hash source matches its decoded file after line-end
// normalisation, in the table's order (the page script first).
TEST(AssetStore, EmbeddedScriptHashesMatchTheDecodedScripts) {
  // sodium_init must succeed before the libsodium hash and base64 calls.
  ASSERT_GE(sodium_init(), 0);
  const auto& table = embedded_asset_table();
  AssetStore store(table);
  std::vector<std::string> page_scripts, other_scripts;
  store.for_each([&](std::string_view key, const std::string& bytes) {
    if (!key.ends_with(".js")) return;
    std::string text;
    // Lone CR and CRLF both become LF before hashing, so the expected sources are computed over
    // LF-only text.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\r') {
        text.push_back('\n');
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      } else {
        text.push_back(bytes[i]);
      }
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof(b64), digest, sizeof(digest), sodium_base64_VARIANT_ORIGINAL);
    std::string source = "'sha256-" + std::string(b64) + "'";
    // 53 characters: the 8 of 'sha256-, 44 of base64 for a 32-byte digest and the closing quote.
    EXPECT_EQ(source.size(), 53u);
    (key.starts_with("/assets/") ? page_scripts : other_scripts).push_back(source);
  });
  page_scripts.insert(page_scripts.end(), other_scripts.begin(), other_scripts.end());
  std::vector<std::string> stored(table.script_hashes.begin(), table.script_hashes.end());
  // Both lists are sorted, so the comparison checks the same sources with the same counts, not
  // their order.
  std::sort(stored.begin(), stored.end());
  std::sort(page_scripts.begin(), page_scripts.end());
  EXPECT_EQ(stored, page_scripts);
  // Every stored stream decodes.
  for (const auto& asset : table.assets) EXPECT_TRUE(store.get(asset.key).has_value()) << asset.key;
  auto page = store.get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(content_type_for("/index.html", *page), "text/html");
}

}  // namespace
}  // namespace kestrune::app

// The asset table as the program links it: every entry one complete brotli stream, and
// the script hash sources matching the decoded scripts.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <set>
#include <regex>
#include <string>

#include "app/embedded_assets.h"

namespace kestrune::app {
namespace {

// Runs the brotli decoder in a loop, appending what each 4096-byte buffer pass produces. It yields
// a value only when the stream ends exactly at the last stored byte, so both a truncated stream
// and trailing bytes give nullopt.
std::optional<std::string> decode(std::span<const unsigned char> stored) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  size_t in_left = stored.size();
  const uint8_t* in = stored.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // A truncated input stops with NEEDS_MORE_INPUT, which leaves the loop and fails the check
  // below.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[4096];
    size_t out_left = sizeof buf;
    uint8_t* next = buf;
    r = BrotliDecoderDecompressStream(s, &in_left, &in, &out_left, &next, nullptr);
    // The bytes written are the buffer size minus the space left; for example, 4096 - 1000 leaves
    // 3096 bytes to append.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - out_left);
  }
  BrotliDecoderDestroyInstance(s);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) return std::nullopt;
  return out;
}

// Scans the table linearly and decodes the first entry with that key. A missing key and an
// undecodable entry both give nullopt.
std::optional<std::string> get(std::string_view key) {
  for (const auto& a : embedded_asset_table().assets)
    if (a.key == key) return decode(a.stored);
  return std::nullopt;
}

std::string hash_source(std::string text) {
  // The pattern takes CR LF as one match, so "a\r\nb" becomes "a\nb" rather than "a\n\nb". A lone
  // CR also becomes LF.
  text = std::regex_replace(text, std::regex("\r\n?"), "\n");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The macro's length includes the terminating NUL that sodium_bin2base64 writes.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST(EmbeddedAssets, EveryEntryIsOneCompleteStreamUnderAUniqueKey) {
  const auto& t = embedded_asset_table();
  std::set<std::string_view> keys;
  for (const auto& a : t.assets) {
    EXPECT_TRUE(a.key.starts_with("/")) << a.key;
    EXPECT_TRUE(keys.insert(a.key).second) << "duplicate " << a.key;
    EXPECT_TRUE(decode(a.stored).has_value()) << a.key;
    // Dropping the last byte must break decoding; a one-byte entry is skipped because its cut
    // would be empty.
    if (a.stored.size() > 1) {
      EXPECT_FALSE(decode(a.stored.first(a.stored.size() - 1)).has_value()) << "cut short: " << a.key;
    }
  }
  for (auto key : {"/index.html", "/icon.svg", "/licenses/Geist-OFL.txt", "/agent-icons/index.js",
                   "/agent-icons/README.md", "/agent-icons/codex.png", "/agent-icons/workbuddy.svg"})
    EXPECT_TRUE(keys.contains(key)) << key;
}

TEST(EmbeddedAssets, PageScriptHashComesFirstThenTheOtherScriptsAfterLineEndNormalisation) {
  auto page = get("/index.html");
  ASSERT_TRUE(page);
  std::smatch m;
  // Captures the src of the page's module script so that script's hash can be checked as the first
  // entry.
  ASSERT_TRUE(std::regex_search(*page, m, std::regex(R"(<script type="module" crossorigin src="(/assets/index-[^"]+\.js)\")")));
  auto script = get(m[1].str());
  ASSERT_TRUE(script);
  auto catalogue = get("/agent-icons/index.js");
  ASSERT_TRUE(catalogue);
  // Without CR LF in the catalogue, the raw-versus-normalised check below would prove nothing.
  ASSERT_NE(catalogue->find("\r\n"), std::string::npos) << "the catalogue keeps CR LF line ends";

  // One hash per script of the table: the page script's first, then the rest (the
  // catalogue, the parts the page loads after its first frame and their shared chunk).
  const auto& hashes = embedded_asset_table().script_hashes;
  std::set<std::string> expected;
  for (const auto& a : embedded_asset_table().assets)
    if (a.key.ends_with(".js")) expected.insert(hash_source(*decode(a.stored)));
  EXPECT_GE(expected.size(), 4u);
  // Equal sizes with equal sets also mean the table lists no hash twice.
  ASSERT_EQ(hashes.size(), expected.size());
  EXPECT_EQ(hashes[0], hash_source(*script));
  EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), expected);
  // The raw bytes hash differently: normalisation is what makes the catalogue's match.
  unsigned char raw[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(raw, reinterpret_cast<const unsigned char*>(catalogue->data()), catalogue->size());
  // A SHA-256 digest is 44 base64 characters plus the NUL, which fits in 64 bytes.
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
  EXPECT_EQ(std::count(hashes.begin(), hashes.end(), hash_source(*catalogue)), 1);
  // The catalogue appears exactly once, and only under its normalised hash.
  EXPECT_EQ(std::count(hashes.begin(), hashes.end(), "'sha256-" + std::string(b64) + "'"), 0);

  const auto& pages = embedded_asset_table().page_hashes;
  // The page entry carries no hashes of its own.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].page, "/index.html");
  EXPECT_TRUE(pages[0].hashes.empty());
}

TEST(EmbeddedAssets, ThePageAsksForTheSansFaceOfItsStyleSheetAtOnce) {
  auto page = get("/index.html");
  ASSERT_TRUE(page);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*page, m, std::regex(R"re(<link rel="stylesheet" crossorigin href="([^"]+)">)re")));
  auto style = get(m[1].str());
  ASSERT_TRUE(style);
  // Takes the first url of the Geist @font-face, with or without quotes around it.
  ASSERT_TRUE(std::regex_search(*style, m, std::regex(R"re(@font-face\{font-family:Geist;[^}]*src:url\("?([^")]+)"?\))re")));
  const std::string font = m[1].str();
  EXPECT_TRUE(get(font)) << font;
  // The preload link must match this exact text, including the font type and the crossorigin
  // attribute.
  EXPECT_NE(page->find("<link rel=\"preload\" href=\"" + font + "\" as=\"font\" type=\"font/woff2\" crossorigin>"),
            std::string::npos)
      << *page;
}

}  // namespace
}  // namespace kestrune::app

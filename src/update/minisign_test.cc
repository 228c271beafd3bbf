/*
 * Checks the minisign text parsers and the strict base64 codec against hand-built inputs: valid
 * texts in each line-end style, and refused texts that each break one detail. Key and signature
 * lines are built from raw bytes and encoded with encode_base64, so these cases also rely on the
 * encoder producing padded standard base64.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

namespace kestrune::update {
namespace {

TEST(Minisign, StrictBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/8=", "\xfb\xff"},
      {"QQ", std::nullopt},       // padding missing
      {"QR==", std::nullopt},     // trailing bits set
      {"Q===", std::nullopt},
      {"QQ==\n", std::nullopt},   // nothing after the padding
      {" QQ==", std::nullopt},
      {"-_8=", std::nullopt},     // the URL alphabet
      {"QQ==QQ==", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64(c.text), c.bytes) << '"' << c.text << '"';
  }
  EXPECT_EQ(encode_base64("AB"), "QUI=");
}

TEST(Minisign, KeyAndSignatureTexts) {
  // A key line: "Ed", key id 1..8, 32 key bytes.
  std::string raw = "Ed";
  // raw is 42 bytes: the two letters Ed, key id bytes 1 to 8, then 32 key bytes of 0x42. Its
  // prefixes and slices build every key and signature line below.
  for (int i = 1; i <= 8; ++i) raw += static_cast<char>(i);
  raw += std::string(32, '\x42');
  const std::string line = encode_base64(raw);
  struct Case {
    std::string label;
    std::string text;
    bool parses;
  };
  // The text after the untrusted comment prefix is not checked, as the bare comment k parses. An
  // ED tag or a 41-byte line is refused as a public key.
  const std::vector<Case> keys = {
      {"LF lines", "untrusted comment: minisign public key 0807060504030201\n" + line + "\n",
       true},
      {"CR LF lines", "untrusted comment: minisign public key: 0807060504030201\r\n" + line + "\r\n",
       true},
      {"no final line end", "untrusted comment: k\n" + line, true},
      {"comment missing", line + "\n", false},
      {"other comment prefix", "comment: k\n" + line + "\n", false},
      {"extra line", "untrusted comment: k\n" + line + "\nmore\n", false},
      {"signature algorithm", "untrusted comment: k\n" + encode_base64("ED" + raw.substr(2)) + "\n",
       false},
      {"short key", "untrusted comment: k\n" + encode_base64(raw.substr(0, 41)) + "\n", false},
  };
  for (const auto& c : keys) {
    const auto key = parse_public_key(c.text);
    EXPECT_EQ(key.has_value(), c.parses) << c.label;
    if (key) {
      EXPECT_EQ(key->key_id[0], 1) << c.label;
      EXPECT_EQ(key->key[31], 0x42) << c.label;
    }
  }

  // A prehashed signature line is ED, the same eight key id bytes and 64 signature bytes, 74 bytes
  // in all. The global signature must decode to exactly 64 bytes, so 63 is refused.
  const std::string sig_line = encode_base64("ED" + raw.substr(2, 8) + std::string(64, 's'));
  const std::string global = encode_base64(std::string(64, 'g'));
  const std::vector<Case> signatures = {
      {"prehashed", "untrusted comment: s\n" + sig_line + "\ntrusted comment: t\tx\n" + global + "\n",
       true},
      {"legacy",
       "untrusted comment: s\n" + encode_base64("Ed" + raw.substr(2, 8) + std::string(64, 's')) +
           "\ntrusted comment: t\n" + global,
       true},
      {"unknown algorithm",
       "untrusted comment: s\n" + encode_base64("EX" + raw.substr(2, 8) + std::string(64, 's')) +
           "\ntrusted comment: t\n" + global,
       false},
      {"trusted comment missing", "untrusted comment: s\n" + sig_line + "\n" + global + "\n",
       false},
      {"global signature short",
       "untrusted comment: s\n" + sig_line + "\ntrusted comment: t\n" +
           encode_base64(std::string(63, 'g')),
       false},
  };
  for (const auto& c : signatures) {
    EXPECT_EQ(parse_signature(c.text).has_value(), c.parses) << c.label;
  }
  // CR LF lines with no final line end parse too, and the trusted comment loses only its prefix
  // and keeps its tab.
  const auto parsed =
      parse_signature("untrusted comment: s\r\n" + sig_line + "\r\ntrusted comment: t\tx\r\n" + global);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, SignatureKind::Prehashed);
  EXPECT_EQ(parsed->trusted_comment, "t\tx");
}

}  // namespace
}  // namespace kestrune::update

#pragma once

// minisign public keys and signatures over libsodium: Ed25519 over the content
// (legacy "Ed") or over its BLAKE2b-512 digest (prehashed "ED"), plus the global
// signature over the signature and the trusted comment. The streaming check of large
// files takes its BLAKE2b-512 from OpenSSL's libcrypto, about twice the speed of
// libsodium's here on a 256 MiB installer.

#include <openssl/types.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace kestrune::update {

// Standard base64 (RFC 4648, `+` and `/`), padding required, no trailing bits.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

using KeyId = std::array<unsigned char, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

enum class SignatureKind { Legacy, Prehashed };

struct MinisignSignature {
  SignatureKind kind = SignatureKind::Prehashed;
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// A public key text: an untrusted-comment line and the base64 key line (LF or
// CR LF line ends). Nothing when it is not one.
std::optional<MinisignPublicKey> parse_public_key(std::string_view text);

// A signature text: untrusted comment, signature line, trusted comment, global
// signature. Nothing when it is not one.
std::optional<MinisignSignature> parse_signature(std::string_view text);

// Verifies a whole buffer: key ids agree, the signature holds for the content
// (either kind) and the global signature for signature and trusted comment.
bool verify_buffer(const MinisignPublicKey& key, const MinisignSignature& signature,
                   std::string_view content);

// Verifies a prehashed signature over content fed in pieces.
class StreamingVerifier {
 public:
  // Nothing when the key ids differ or the signature is not prehashed.
  static std::optional<StreamingVerifier> start(const MinisignPublicKey& key,
                                                const MinisignSignature& signature);
  void update(std::string_view bytes);
  // True when the signature and the global signature hold for all that was fed.
  bool finish();

 private:
  struct DigestFree {
    void operator()(EVP_MD_CTX* context) const;
  };
  StreamingVerifier() = default;
  MinisignPublicKey key_;
  MinisignSignature signature_;
  std::unique_ptr<EVP_MD_CTX, DigestFree> blake2b_;  // BLAKE2b-512 of the content fed so far
  bool digest_failed_ = false;
};

}  // namespace kestrune::update

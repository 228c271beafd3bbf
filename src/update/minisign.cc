/*
 * Parses minisign public-key and signature texts and checks their Ed25519 signatures with
 * libsodium, using OpenSSL for a streamed BLAKE2b-512 digest. A key text is a comment line plus a
 * base64 line holding an algorithm tag, key id and key; a signature text adds a trusted comment
 * and a global signature. verify_buffer checks a whole buffer, whose signature covers either the
 * content itself (legacy) or its BLAKE2b digest (prehashed). StreamingVerifier accepts only
 * prehashed signatures: it takes the content in pieces through update and decides in finish. Both
 * also require the global signature.
 */
#include "update/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace kestrune::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void ensure_sodium() {
  // A function-local static, so sodium_init runs once even with concurrent callers; its result is
  // not checked.
  static const int ready = sodium_init();
  (void)ready;
}

// Splits into lines at LF, dropping one CR before each LF and the empty piece after
// a final line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  // For example, "a\r\nb\n" gives a and b, "a\n\nb" keeps the empty middle line, and empty text
  // gives no lines. The callers' exact line counts therefore reject extra blank lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes, so bytes must hold at least N; every caller passes a slice of a decoded
// buffer whose size was checked first.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The global signature covers the 64 signature bytes followed by the trusted comment text, so
// changing the comment breaks verification even when the content signature holds.
bool verify_global(const MinisignPublicKey& key, const MinisignSignature& signature) {
  std::string signed_part(reinterpret_cast<const char*>(signature.signature.data()),
                          signature.signature.size());
  signed_part += signature.trusted_comment;
  return crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(signed_part),
                                     signed_part.size(), key.key.data()) == 0;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  ensure_sodium();
  // An upper bound on the decoded size: a 56-character key line gives 56 / 4 * 3 + 3 = 45 bytes of
  // room for its 42 decoded bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Decoding must consume the whole text. A stop at an invalid character such as % leaves end
  // short of the text's end and is refused, since no characters are set to be ignored.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  ensure_sodium();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::optional<MinisignPublicKey> parse_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::nullopt;
  }
  const auto raw = decode_base64(lines[1]);
  // 42 bytes: the tag Ed, an 8-byte key id at offset 2 and the 32-byte Ed25519 key at offset 10.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return std::nullopt;
  }
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::optional<MinisignSignature> parse_signature(std::string_view text) {
  const auto lines = split_lines(text);
  // Exactly four lines: untrusted comment, signature, trusted comment, global signature. A final
  // line end adds no fifth line.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  const auto raw = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  // 74 bytes are a 2-byte tag, an 8-byte key id and a 64-byte signature; the global signature
  // alone is 64 bytes.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) {
    return std::nullopt;
  }
  MinisignSignature signature;
  // The tag decides what was signed: Ed means the content itself and ED its BLAKE2b-512 digest, as
  // verify_buffer shows.
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm == "Ed") {
    signature.kind = SignatureKind::Legacy;
  } else if (algorithm == "ED") {
    signature.kind = SignatureKind::Prehashed;
  } else {
    return std::nullopt;
  }
  copy_into(signature.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(signature.signature, std::string_view(*raw).substr(10, 64));
  // Kept verbatim after the prefix, because these exact bytes are part of what the global
  // signature covers.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(signature.global_signature, *global);
  return signature;
}

bool verify_buffer(const MinisignPublicKey& key, const MinisignSignature& signature,
                   std::string_view content) {
  ensure_sodium();
  // A different key id fails before any signature is checked.
  if (key.key_id != signature.key_id) {
    return false;
  }
  bool holds = false;
  if (signature.kind == SignatureKind::Legacy) {
    holds = crypto_sign_verify_detached(signature.signature.data(), bytes_of(content),
                                        content.size(), key.key.data()) == 0;
  } else {
    // Unkeyed crypto_generichash is BLAKE2b, and at BYTES_MAX it yields 64 bytes, the same digest
    // StreamingVerifier computes through OpenSSL.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes_of(content), content.size(), nullptr,
                       0);
    holds = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                        key.key.data()) == 0;
  }
  return holds && verify_global(key, signature);
}

void StreamingVerifier::DigestFree::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

std::optional<StreamingVerifier> StreamingVerifier::start(const MinisignPublicKey& key,
                                                          const MinisignSignature& signature) {
  ensure_sodium();
  // Only prehashed signatures can be streamed, since a legacy one is checked over the whole
  // content at once. A key id mismatch is also refused here.
  if (key.key_id != signature.key_id || signature.kind != SignatureKind::Prehashed) {
    return std::nullopt;
  }
  StreamingVerifier verifier;
  verifier.key_ = key;
  verifier.signature_ = signature;
  verifier.blake2b_.reset(EVP_MD_CTX_new());
  if (!verifier.blake2b_ || EVP_DigestInit_ex(verifier.blake2b_.get(), EVP_blake2b512(), nullptr) != 1) {
    return std::nullopt;
  }
  return verifier;
}

void StreamingVerifier::update(std::string_view bytes) {
  // A failed update is remembered rather than reported, so finish refuses the whole input.
  if (!bytes.empty() && EVP_DigestUpdate(blake2b_.get(), bytes.data(), bytes.size()) != 1) {
    digest_failed_ = true;
  }
}

bool StreamingVerifier::finish() {
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  unsigned int length = 0;
  // The length check ties OpenSSL's BLAKE2b-512 output to the 64-byte digest that the signature
  // covers.
  if (digest_failed_ || EVP_DigestFinal_ex(blake2b_.get(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    return false;
  }
  return crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(),
                                     key_.key.data()) == 0 &&
         verify_global(key_, signature_);
}

}  // namespace kestrune::update

#pragma once

// The signature block appended to a signed program or installer:
//
//   <the signed bytes> <CMS signature (DER)> <time-stamp token (DER)> <trailer>
//
// The CMS signature is a detached signature over the signed bytes by a code-signing
// certificate; the time-stamp token is an RFC 3161 token over the CMS signature's
// DER bytes. The trailer is the text "\nkestrune-signature-1 %010u %010u\n" with the
// sizes of the two DER parts. A program keeps running with the block appended, and
// a copy of the file keeps its signature.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::install {

inline constexpr std::string_view kSignatureMagic = "\nkestrune-signature-1 ";
inline constexpr std::size_t kSignatureTrailerSize = kSignatureMagic.size() + 22;
// Neither DER part of a block may be larger than this.
inline constexpr std::size_t kSignaturePartLimit = 1 << 20;

// The block for a CMS signature and a time-stamp token (either may be empty, which
// the check refuses).
std::string signature_block(std::string_view cms_der, std::string_view token_der);

// The settings of the maker's time-stamping authority for `openssl ts -reply`; the
// text SERIAL stands for the path of its serial-number file.
inline constexpr std::string_view kTimeStampAuthorityConfig = R"(
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = SERIAL
crypto_device = builtin
digests = sha256
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
)";

}  // namespace kestrune::install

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

}  // namespace kestrune::install

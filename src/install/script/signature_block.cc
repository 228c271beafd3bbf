/*
 * Builds a signature block: the CMS signature, then the time-stamp token, then a trailer of the
 * magic text and both sizes.
 */
#include "install/script/signature_block.h"

#include <cstdio>

namespace kestrune::install {

std::string signature_block(std::string_view cms_der, std::string_view token_der) {
  std::string block;
  block.reserve(cms_der.size() + token_der.size() + kSignatureTrailerSize);
  block.append(cms_der);
  block.append(token_der);
  block.append(kSignatureMagic);
  char sizes[32];
  // Sizes of 1234 and 567 give "0000001234 0000000567\n", the 22 characters that
  // kSignatureTrailerSize counts after the magic.
  std::snprintf(sizes, sizeof sizes, "%010zu %010zu\n", cms_der.size(), token_der.size());
  block.append(sizes);
  return block;
}

}  // namespace kestrune::install

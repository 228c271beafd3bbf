#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrune::hook {

// The bytes of a hex argument (digit pairs, either letter case). At most 65536 digits.
Result<std::string> hex_decode_argument(std::string_view text);
// Two lowercase digits per byte, high nibble first.
std::string hex_encode(std::string_view bytes);

}  // namespace kestrune::hook

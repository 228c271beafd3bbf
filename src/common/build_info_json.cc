/*
 * Parses the compiled-in build text, giving JSON null when it does not parse.
 */
#include "common/build_info_json.h"

#include "common/build_info.h"

namespace kestrune {

nlohmann::json build_info_json() {
  auto value = nlohmann::json::parse(build_info_text(), nullptr, false);
  if (value.is_discarded()) {
    return nullptr;
  }
  return value;
}

}  // namespace kestrune

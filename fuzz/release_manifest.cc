// The release server's rollout manifest: its signed release record, checked against the
// updater's key, and its rollout policy.

#include "fuzz/fuzz.h"
#include "fuzz/outside_json.h"
#include "update/release.h"
#include "update/rollout.h"

using namespace kestrune::update;

// The public half of a key made once for the seed `signed-release` (its secret half was
// thrown away), so that the checks after the signature are reached too.
constexpr std::string_view kSeedKeyText =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTMxNDRDMjJBMkE1M0IxNQpSV1FWTzZXaUlrd1VVMGwv"
    "QXNYRU9jNFhOd0JmVzVlV21nV2JRS0dYMldZajZ5ZzlNYy9Gc3B4VAo=";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = kestrune::fuzz::outside_json(kestrune::fuzz::text_of(data, size));
  if (!manifest) return 0;
  (void)verify_release_manifest(*manifest, kBuiltInKeyText);
  (void)verify_release_manifest(*manifest, kSeedKeyText, "https://releases.example.test/kestrune");
  auto policy = parse_rollout_policy(*manifest);
  if (!policy) return 0;
  FUZZ_CHECK(!policy->steps.empty());
  for (std::int64_t now : {std::int64_t(0), std::int64_t(1'796'000'000), INT64_MIN, INT64_MAX}) {
    FUZZ_CHECK(rollout_threshold(*policy, now) <= 10'000);
    (void)rollout_includes(*policy, "2026.11.12+6ec31af", "8b8f2c1e-0d4b-4c1e-9a51-3f7d2a6b9e10", now);
  }
  return 0;
}

// The hook's --report argument: the hex form of a receipt JSON naming the folder and
// the file to create. The input is tried both as the argument itself and as the JSON
// inside it; a receipt the hook writes must read back as itself.

#include "fuzz/fuzz.h"
#include "hook/hex.h"
#include "hook/receipt.h"

using namespace kestrune::hook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestrune::fuzz::text_of(data, size);
  (void)read_receipt(text);
  auto receipt = read_receipt(hex_encode(text));
  if (!receipt) return 0;
  FUZZ_CHECK(is_valid_receipt_name(receipt->name));
  auto again = read_receipt(hex_encode(receipt_json(receipt->directory, receipt->name)));
  FUZZ_CHECK(again && again->directory == receipt->directory && again->name == receipt->name);
  return 0;
}

// The local dashboard hand-off's outside inputs: the server address the page names,
// the request head a loopback client sends to the one-time listener, and the kernel's
// socket table read to find that client's owner. The first byte picks the reader.

#include "app/dashboard_listener.h"
#include "app/dashboard_origin.h"
#include "fuzz/fuzz.h"

using namespace kestrune::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = kestrune::fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto origin = dashboard_origin(text);
      if (!origin) return 0;
      // An origin is its own origin.
      auto again = dashboard_origin(*origin);
      FUZZ_CHECK(again && *again == *origin);
      break;
    }
    case 1:
      (void)handoff_request_allowed(text, "GET /0123456789abcdef0123456789abcdef HTTP/1.1", "localhost:43117");
      break;
    default:
      (void)tcp_socket_owner(text, "0100007F:A877", "0100007F:1F90");
      (void)tcp_socket_owner(text, "00000000000000000000000001000000:A877", "00000000000000000000000001000000:1F90");
      break;
  }
  return 0;
}

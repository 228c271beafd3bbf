// The sensor listener's HTTP reply to a hook post and the answer made of its body. The
// first input byte sets how many bytes each receive hands over (1 to 64), so that every
// split of the head, the chunk sizes and the body is tried.

#include <algorithm>
#include <cstring>

#include "fuzz/fuzz.h"
#include "hook/answer.h"
#include "hook/http_post.h"

using namespace kestrune::hook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 64 + 1;
  std::string_view rest = kestrune::fuzz::text_of(data + 1, size - 1);
  const std::size_t cap = 4096;  // small, so that the size limit is reached too
  Receive receive = [&](char* out, std::size_t room) -> kestrune::Result<std::size_t> {
    const std::size_t n = std::min({step, room, rest.size()});
    std::memcpy(out, rest.data(), n);
    rest.remove_prefix(n);
    return n;
  };
  auto body = read_hook_reply(receive, cap);
  if (!body) return 0;
  FUZZ_CHECK(body->size() <= cap);
  auto answer = reply_to_output(*body);
  if (!answer || answer->empty()) return 0;
  for (unsigned char c : *answer) FUZZ_CHECK(c >= 0x20 && c < 0x80);
  FUZZ_CHECK(read_json(*answer).has_value());
  return 0;
}

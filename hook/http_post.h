#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "hook/platform.h"

namespace kestrune::hook {

inline constexpr std::size_t kMaxReplyBody = 4 * 1024 * 1024;

// The request bytes of one hook POST (head and body).
std::string build_hook_request(const platform::Endpoint& listener, std::string_view token,
                               std::string_view path, std::string_view body);

// Reads one HTTP/1.1 reply from `receive` (which returns 0 at the end of the stream):
// informational replies are skipped, any final status but 200 fails with "hook HTTP
// error" without reading the body, the body comes by Content-Length, chunked coding or
// the end of the stream, at most 4 MiB ("oversized response").
using Receive = std::function<Result<std::size_t>(char*, std::size_t)>;
Result<std::string> read_hook_reply(const Receive& receive, std::size_t max_body = kMaxReplyBody);

// Sends the event to the sensor's loopback listener and returns the reply body. Before
// anything is sent, every socket listening where the connection can land must belong
// to one of `trusted_owners` ("untrusted loopback listener" otherwise).
Result<std::string> post_hook_event(const platform::Endpoint& listener, std::string_view token,
                                    std::string_view path, std::string_view body,
                                    const std::vector<std::uint32_t>& trusted_owners);

}  // namespace kestrune::hook

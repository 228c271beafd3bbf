#pragma once

// One HTTPS GET on libcurl for the release server: HTTPS only (redirects too),
// certificate and host-name checks on, bounded times, an optional proxy, the body
// streamed to a sink, and cancellation through a `CancelFlag` that ends the
// transfer as soon as it is signalled.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/cancel_flag.h"

namespace kestrune::update {

struct HttpsRequest {
  std::string url;
  // Extra request headers, name and value.
  std::vector<std::pair<std::string, std::string>> headers;
  // A proxy URL for every request; `no_proxy` turns every proxy off; neither: the
  // client's default proxy handling.
  std::optional<std::string> proxy;
  bool no_proxy = false;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds timeout{30000};
  // A further trusted root certificate (PEM file), beside the system's roots.
  std::optional<std::filesystem::path> extra_ca;
  // Cancels the transfer when its state is "cancel requested".
  const CancelFlag* cancel = nullptr;
  // The client's receive buffer in bytes, which bounds the body chunks handed to the
  // sink; 0 keeps the client's default (16 KiB).
  std::size_t receive_buffer = 0;
};

// The final response's status and declared length (none when it declared none).
struct HttpsHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// What ended a transfer that did not complete.
enum class HttpsFailure {
  Setup,      // the client or the request could not be built (bad URL or proxy)
  Connect,    // no connection: refused, unresolvable, TLS or certificate failure
  Timeout,    // the connection or the whole request took too long
  Send,       // the request could not be sent
  Receive,    // the response broke off or could not be received
  Redirect,   // a redirect to another scheme or too many redirects
  Other,      // any other client failure
  Stopped,    // the sink asked to stop
  Cancelled,  // the cancel flag fired
};

// Receives the final response: first `on_head` once (before any body byte; also for
// an empty body), then `on_body` per chunk. Either returns false to stop.
struct HttpsSink {
  std::function<bool(const HttpsHead&)> on_head;
  std::function<bool(std::string_view)> on_body;
};

struct HttpsOutcome {
  std::optional<HttpsFailure> failure;  // nothing: the whole response arrived
  HttpsHead head;
};

HttpsOutcome https_get(const HttpsRequest& request, const HttpsSink& sink);

}  // namespace kestrune::update

/*
 * Runs one GET through a libcurl multi handle holding a single easy handle, so the loop can check
 * the cancel flag between rounds and wake on its eventfd while polling. Transfer is the state
 * shared with the write callback: on the first chunk, or after a body-less completion, it reads
 * status and length once and offers them to the sink, then passes chunks on. Sink stops and
 * cancellation are told apart from libcurl error codes, which classify maps.
 */
#include "update/https_client.h"

#include <poll.h>

#include <memory>
#include <string_view>

#include "update/curl_library.h"

namespace kestrune::update {

namespace {

// Reached from write_body through CURLOPT_WRITEDATA; stopped records that the sink, not libcurl,
// ended the transfer.
struct Transfer {
  const CurlLibrary* curl = nullptr;
  CURL* easy = nullptr;
  const HttpsSink* sink = nullptr;
  bool head_given = false;
  bool stopped = false;
  HttpsHead head;

  bool give_head() {
    // Later calls return the stored verdict, so on_head runs at most once per transfer.
    if (head_given) return !stopped;
    head_given = true;
    curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    // libcurl reports -1 for an unknown length; only non-negative values become content_length.
    if (curl->easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    if (sink->on_head && !sink->on_head(head)) stopped = true;
    return !stopped;
  }
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Returning CURL_WRITEFUNC_ERROR makes libcurl abort with a write error, which https_get reports
  // as Stopped because of the stopped flag.
  if (!transfer->give_head()) return CURL_WRITEFUNC_ERROR;
  if (transfer->sink->on_body && !transfer->sink->on_body(std::string_view(data, length))) {
    transfer->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Maps libcurl result codes onto the coarse HttpsFailure kinds; any code not listed becomes Other.
HttpsFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpsFailure::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_PROXY:
      return HttpsFailure::Connect;
    case CURLE_SEND_ERROR:
      return HttpsFailure::Send;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpsFailure::Receive;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpsFailure::Redirect;
    case CURLE_URL_MALFORMAT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
      return HttpsFailure::Setup;
    default:
      return HttpsFailure::Other;
  }
}

// The deleters carry the table because cleanup is reachable only through the loaded library.
struct EasyDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct MultiDeleter {
  const CurlLibrary* curl;
  void operator()(CURLM* multi) const { curl->multi_cleanup(multi); }
};
struct ListDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

// `prefix` is lower-case ASCII.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return false;
  }
  return true;
}

bool cancel_requested(const CancelFlag* cancel) {
  return cancel != nullptr && cancel->state() == CancelFlag::kCancelRequested;
}

}  // namespace

HttpsOutcome https_get(const HttpsRequest& request, const HttpsSink& sink) {
  HttpsOutcome outcome;
  // A cancel requested before the call costs neither a library load nor a connection.
  if (cancel_requested(request.cancel)) {
    outcome.failure = HttpsFailure::Cancelled;
    return outcome;
  }
  const CurlLibrary* curl = curl_library();
  if (curl == nullptr) {
    outcome.failure = HttpsFailure::Setup;
    return outcome;
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl->easy_init(), EasyDeleter{curl});
  std::unique_ptr<CURLM, MultiDeleter> multi(curl->multi_init(), MultiDeleter{curl});
  if (!easy || !multi) {
    outcome.failure = HttpsFailure::Setup;
    return outcome;
  }
  Transfer transfer;
  transfer.curl = curl;
  transfer.easy = easy.get();
  transfer.sink = &sink;
  std::unique_ptr<curl_slist, ListDeleter> headers(nullptr, ListDeleter{curl});
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl->slist_append(headers.get(), line.c_str());
    if (grown == nullptr) {
      outcome.failure = HttpsFailure::Setup;
      return outcome;
    }
    (void)headers.release();
    // Release before reset: appending to a non-empty list returns the same head, and resetting
    // without releasing would free the list just grown.
    headers.reset(grown);
  }

  CURL* e = easy.get();
  bool set_up = curl->easy_setopt(e, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
  // Both the first request and every redirect are limited to https.
  set_up = set_up && curl->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  set_up = set_up && curl->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  set_up = set_up && curl->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  set_up = set_up && curl->easy_setopt(e, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
  set_up = set_up && curl->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  set_up = set_up && curl->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  // Keeps libcurl from using signals for its time-outs, which matters in a multi-threaded program.
  set_up = set_up && curl->easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  set_up = set_up && curl->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                                      static_cast<long>(request.connect_timeout.count())) == CURLE_OK;
  set_up = set_up &&
           curl->easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())) == CURLE_OK;
  set_up = set_up && curl->easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  set_up = set_up && curl->easy_setopt(e, CURLOPT_WRITEFUNCTION, write_body) == CURLE_OK;
  set_up = set_up && curl->easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  if (request.receive_buffer > 0) {
    set_up = set_up &&
             curl->easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer)) == CURLE_OK;
  }
  if (request.no_proxy) {
    // An empty proxy string turns every proxy off, including one taken from the environment.
    set_up = set_up && curl->easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
  } else if (request.proxy) {
    set_up = set_up && curl->easy_setopt(e, CURLOPT_PROXY, request.proxy->c_str()) == CURLE_OK;
    // Only the schemes the updater accepts for a proxy, written in any case.
    set_up = set_up && (starts_with_ignoring_case(*request.proxy, "http://") ||
                        starts_with_ignoring_case(*request.proxy, "https://"));
  }
  if (request.extra_ca) {
    // The system's roots stay trusted through their folder; the file adds one more.
    set_up = set_up && curl->easy_setopt(e, CURLOPT_CAINFO, request.extra_ca->c_str()) == CURLE_OK;
    set_up = set_up && curl->easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs") == CURLE_OK;
  }
  // Any failed option, including a refused proxy scheme, reports Setup before anything is sent.
  if (!set_up || curl->multi_add_handle(multi.get(), e) != CURLM_OK) {
    outcome.failure = HttpsFailure::Setup;
    return outcome;
  }

  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    // Checked every round, so a cancel ends the transfer within at most one poll wait.
    if (cancel_requested(request.cancel)) {
      curl->multi_remove_handle(multi.get(), e);
      outcome.failure = HttpsFailure::Cancelled;
      return outcome;
    }
    int running = 0;
    // A multi-level failure becomes CURLE_FAILED_INIT, which classify turns into Other.
    if (curl->multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    // Drains every queued message; only the DONE one carries the easy handle's result.
    while (CURLMsg* message = curl->multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    curl_waitfd extra{};
    unsigned extra_count = 0;
    if (request.cancel != nullptr && request.cancel->notifier_fd() >= 0) {
      extra.fd = request.cancel->notifier_fd();
      extra.events = CURL_WAIT_POLLIN;
      extra_count = 1;
    }
    // Waits up to 1000 ms for socket activity or the cancel eventfd; the wake-up is not consumed
    // here, and the flag's state, not the descriptor, decides cancellation.
    curl->multi_poll(multi.get(), extra_count ? &extra : nullptr, extra_count, 1000, nullptr);
  }
  curl->multi_remove_handle(multi.get(), e);

  // A cancel arriving just as the transfer ends still wins over its result.
  if (cancel_requested(request.cancel)) {
    outcome.failure = HttpsFailure::Cancelled;
    return outcome;
  }
  if (result == CURLE_OK) {
    // A complete response with no body never reached write_body, so the head is offered here and
    // the sink may still refuse it.
    if (!transfer.give_head()) outcome.failure = HttpsFailure::Stopped;
  } else if (transfer.stopped) {
    outcome.failure = HttpsFailure::Stopped;
  } else {
    outcome.failure = classify(result);
  }
  outcome.head = transfer.head;
  return outcome;
}

}  // namespace kestrune::update

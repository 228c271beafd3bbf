/*
 * Checks the release server once: builds an HTTPS GET for the manifest URL of the app's endpoint,
 * sends it through the proxy the sensor names, caps and parses the JSON manifest, and uses the
 * running build's version and publication time to decide whether the release is offered.
 * url_scheme validates the endpoint, proxy and download URLs through the loaded curl URL API.
 * Transport outcomes map to two user-facing failure texts. state.check_health.unreachable_since
 * holds the earliest start of an unreachable streak and is cleared when a reply shows the server
 * is reachable.
 */
#include "update/release_server.h"

#include <memory>
#include <string>

#include "bridge/bridge_call.h"
#include "common/json_reader.h"
#include "common/text.h"
#include "update/curl_library.h"
#include "update/https_client.h"
#include "update/timestamps.h"

namespace kestrune::update {

using nlohmann::json;

namespace {

std::optional<json> parse_document(std::string_view text) {
  auto value = read_json(text);
  // A parse failure gives no document, and the caller turns that into the unreadable-release text.
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, which is all a URL scheme can hold.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Keeps the library pointer so that the handle is released through the same loaded library that
// created it.
struct UrlDeleter {
  const CurlLibrary* curl;
  void operator()(CURLU* url) const { curl->url_cleanup(url); }
};

// The URL's scheme in lower case, when the text parses as an absolute URL with a host.
std::optional<std::string> url_scheme(std::string_view text) {
  if (text.empty() || text.find_first_of(std::string_view("\0 \t\r\n", 5)) != std::string_view::npos) {
    return std::nullopt;
  }
  const CurlLibrary* curl = curl_library();
  if (curl == nullptr) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl->url(), UrlDeleter{curl});
  if (!url) return std::nullopt;
  const std::string copy(text);
  // CURLU_NON_SUPPORT_SCHEME lets curl parse schemes it cannot fetch, such as socks5, so the
  // callers choose which schemes they accept.
  if (curl->url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  const bool parts = curl->url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                     curl->url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  std::optional<std::string> result;
  // A URL without a non-empty host gives nothing even when the scheme parsed.
  if (parts && host != nullptr && *host != '\0') result = lower(scheme);
  // Both are freed on every path; a part that could not be read stays null.
  curl->free(scheme);
  curl->free(host);
  return result;
}

// For an unreachable failure the earliest start is kept: with since 1000 and started 1500 it stays
// 1000, and with started 900 it becomes 900. An unreadable reply clears it because the server did
// answer. Other texts leave it as it is.
void keep_reachability(State& state, const std::string& failure, std::int64_t started) {
  if (failure == kServerUnreachableText) {
    const auto at = static_cast<std::uint64_t>(started);
    auto& since = state.check_health.unreachable_since;
    since = since ? std::min(*since, at) : at;
  } else if (failure == kUnreadableReleaseText) {
    state.check_health.unreachable_since.reset();
  }
}

// Only failures before a usable reply count as unreachable; every other kind, Stopped included,
// reads as unreadable.
const char* describe_check_error(HttpsFailure failure) {
  switch (failure) {
    case HttpsFailure::Timeout:
    case HttpsFailure::Connect:
    case HttpsFailure::Send:
    case HttpsFailure::Receive:
      return kServerUnreachableText.data();
    default:
      return kUnreadableReleaseText.data();
  }
}

}  // namespace

OfferReference offer_reference(std::string_view own_version, const json& build_info) {
  OfferReference reference;
  reference.version = parse_semantic_version(own_version);
  if (build_info.is_object()) {
    const auto found = build_info.find("publication_timestamp");
    if (found != build_info.end()) {
      // nlohmann stores non-negative parsed integers as unsigned, so both branches are needed. The
      // signed branch takes negatives; the unsigned branch takes values up to INT64_MAX only, so
      // 18446744073709551615 leaves 0.
      if (found->is_number_integer() && !found->is_number_unsigned()) {
        reference.published = found->get<std::int64_t>();
      } else if (found->is_number_unsigned() &&
                 found->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        reference.published = static_cast<std::int64_t>(found->get<std::uint64_t>());
      }
    }
  }
  return reference;
}

bool is_release_offered(const OfferReference& reference, const SemanticVersion& candidate,
                        const std::optional<std::string>& pub_date) {
  // Equality covers build metadata, so the same numbers with another build can still be offered.
  if (reference.version && *reference.version == candidate) return false;
  if (candidate.build.empty() || !pub_date) return false;
  const auto instant = parse_rfc3339(*pub_date);
  // The comparison is strict: with published 1800000000 a date that parses to 1800000001 is
  // offered, while the same instant is not.
  return instant && instant->seconds > reference.published;
}

std::optional<std::string> proxy_from_route(const json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto found = data.find("proxy");
  if (found == data.end() || !found->is_string()) return std::nullopt;
  const std::string& text = found->get_ref<const std::string&>();
  const auto scheme = url_scheme(text);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  return text;
}

std::optional<std::string> lookup_update_proxy(const UpdateApp& app, std::string_view url) {
  // The sensor path hook is optional; when it is missing, when it yields nothing, or when the
  // bridge call fails, the check goes without a proxy.
  if (!app.sensor_path) return std::nullopt;
  auto sensor = app.sensor_path();
  if (!sensor) return std::nullopt;
  json request = {{"action", "proxy.route"}, {"params", {{"url", std::string(url)}}}};
  auto data = bridge::call_sensor_bridge(*sensor, std::move(request), std::nullopt);
  if (!data) return std::nullopt;
  return proxy_from_route(*data);
}

Result<OfferedUpdate> read_offered_update(std::string_view body) {
  // Every rejection gives the same text, so callers cannot tell which field failed.
  const auto unreadable = [] { return fail(std::string(kUnreadableReleaseText)); };
  auto document = parse_document(body);
  if (!document || !document->is_object()) return unreadable();
  const json& manifest = *document;
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string() ||
      !parse_semantic_version(version->get_ref<const std::string&>())) {
    return unreadable();
  }
  OfferedUpdate offered;
  offered.version = version->get<std::string>();
  // A null pub_date counts as absent; a present one must be an RFC 3339 string.
  if (const auto date = manifest.find("pub_date"); date != manifest.end() && !date->is_null()) {
    if (!date->is_string() || !parse_rfc3339(date->get_ref<const std::string&>())) return unreadable();
    offered.pub_date = date->get<std::string>();
  }
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return unreadable();
  const auto entry = platforms->find(std::string(kPlatformKey));
  if (entry == platforms->end() || !entry->is_object()) return unreadable();
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  // The download URL only needs to parse with a host; its scheme is not restricted here.
  if (url == entry->end() || !url->is_string() || !url_scheme(url->get_ref<const std::string&>()) ||
      signature == entry->end() || !signature->is_string()) {
    return unreadable();
  }
  offered.download_url = url->get<std::string>();
  offered.signature = signature->get<std::string>();
  // Moved last because the iterators used above point into the document.
  offered.manifest = std::move(*document);
  return offered;
}

CheckResult check_release_server(const UpdateApp& app, const json& build_info, State& state,
                                 const CancelFlag* cancel) {
  // A missing or non-string version becomes an empty view, which leaves reference.version empty.
  const auto* version = build_info.is_object() && build_info.contains("version") &&
                                build_info["version"].is_string()
                            ? &build_info["version"].get_ref<const std::string&>()
                            : nullptr;
  const OfferReference reference = offer_reference(version ? *version : std::string_view(), build_info);
  const std::string url = manifest_url(app.endpoint);
  // Looked up before the scheme check, and reused on an offered update.
  const std::optional<std::string> proxy = lookup_update_proxy(app, url);

  // Comparing optionals means an unparsable URL and any scheme other than https both give the
  // invalid-endpoint text.
  if (url_scheme(url) != std::optional<std::string>("https")) return fail(std::string(kEndpointInvalidText));

  // A negative clock is clamped to 0 so that the unsigned cast in keep_reachability cannot wrap.
  const std::int64_t started = std::max<std::int64_t>(app.now ? app.now() : unix_now(), 0);
  if (cancel != nullptr && cancel->state() == CancelFlag::kCancelRequested) {
    return fail(std::string(kCancelledText));
  }

  HttpsRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", "kestrune-desktop-updater"}};
  request.proxy = proxy;
  request.timeout = app.check_timeout;
  request.connect_timeout = std::chrono::seconds(15);
  request.extra_ca = app.endpoint.extra_ca;
  request.cancel = cancel;

  std::string body;
  bool oversized = false;
  HttpsSink sink;
  // The status decides before the body: an answer outside 200 to 299 is not read.
  sink.on_head = [](const HttpsHead& head) { return head.status >= 200 && head.status <= 299; };
  sink.on_body = [&](std::string_view chunk) {
    // With the 1048576-byte limit, a body of 1048000 bytes plus a 1000-byte chunk stops the
    // transfer without appending, so body never exceeds the limit.
    if (body.size() + chunk.size() > kManifestLimit) {
      oversized = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  const HttpsOutcome outcome = https_get(request, sink);

  std::string failure;
  // Checked first, so a cancellation wins over every other outcome.
  if (outcome.failure == HttpsFailure::Cancelled) return fail(std::string(kCancelledText));
  const bool answered = outcome.head.status != 0;
  const bool successful = outcome.head.status >= 200 && outcome.head.status <= 299;
  // A Stopped outcome is held back so that an answered non-2xx status or the size limit decides
  // the text first; a Stopped left over reads as unreadable below.
  if (outcome.failure && outcome.failure != HttpsFailure::Stopped) {
    failure = describe_check_error(*outcome.failure);
  } else if (answered && !successful) {
    // Any answered non-2xx status, whether 3xx, 4xx or 5xx, counts as unreachable and starts or
    // keeps unreachable_since.
    failure = kServerUnreachableText;
  } else if (oversized) {
    failure = kUnreadableReleaseText;
  } else if (outcome.failure) {
    failure = describe_check_error(*outcome.failure);
  } else if (outcome.head.status == 204) {
    state.check_health.unreachable_since.reset();
    return std::optional<OfferedUpdate>{};
  } else {
    auto offered = read_offered_update(body);
    if (!offered) {
      failure = offered.error();
    } else {
      state.check_health.unreachable_since.reset();
      // read_offered_update already parsed this version, so candidate holds a value.
      const auto candidate = parse_semantic_version(offered->version);
      if (!is_release_offered(reference, *candidate,
                              offered->pub_date.empty() ? std::nullopt : std::optional(offered->pub_date))) {
        return std::optional<OfferedUpdate>{};
      }
      // The proxy rides along so that the download takes the same route as the check.
      offered->proxy = proxy;
      return std::optional<OfferedUpdate>(std::move(*offered));
    }
  }
  keep_reachability(state, failure, started);
  return fail(failure);
}

}  // namespace kestrune::update

#pragma once

// The web interface's `sensor_request` command: everything the page asks of the
// sensor and of the program's own desktop actions.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/bridge_app.h"
#include "bridge/request.h"

namespace kestrune::bridge {

// The body of `sensor_request` for a request the router has decoded. `window_label`
// is the label of the calling window; `progress` is the page's `onProgress` channel,
// when it passed one. Blocks while the request runs: the shell calls it on its task
// pool.
Result<Json> sensor_request(BridgeApp& app, std::string_view window_label, const Request& request,
                            ProgressSink progress);

// A page request past every step that comes before the gate, ready to run.
struct PreparedRequest {
  std::string action;
  Json bridge_request;
  std::optional<std::uint64_t> generation;
  std::unique_ptr<TrashProgress> trash;
  std::chrono::steady_clock::time_point started;
};

// The steps of `sensor_request` that never wait for the gate: the window check, the
// desktop-only actions, the preview invalidation and generation check, the builder
// and the capability query. Either the answer, or the request prepared to run.
std::variant<Result<Json>, PreparedRequest> prepare_sensor_request(BridgeApp& app, std::string_view window_label,
                                                                   const Request& request, ProgressSink progress);

// Whether the prepared request takes the gate (device simulation never does).
bool takes_sensor_gate(const PreparedRequest& request);

// The rest of `sensor_request`: the run (through the gate when it takes it) and its
// action-log line.
Result<Json> run_prepared_request(BridgeApp& app, PreparedRequest request);

}  // namespace kestrune::bridge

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

// The body of `sensor_request` for a request the router has decoded, run to its end on
// this thread. `window_label` is the label of the calling window; `progress` is the
// page's `onProgress` channel, when it passed one. The program's command does not call
// it: it runs the steps below so that no command thread waits.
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

// The steps of `sensor_request` that never wait: the window check, the desktop-only
// actions that answer at once, the preview invalidation and generation check, the
// builder and the capability query. Either the answer, the request prepared to run, or
// the blocking work of a desktop-only action (mail, browser, update status, the manual
// update), whose steps refer to `app`.
using Prepared = std::variant<Result<Json>, PreparedRequest, BlockingWork>;
Prepared prepare_sensor_request(BridgeApp& app, std::string_view window_label, const Request& request,
                                ProgressSink progress);

// The steps of blocking work, each as a task: one that throws ends the work with its
// failed-task text. `gated_step` gives that answer, or nothing when the work goes on
// with `final_step` (also when it has no gated step).
std::optional<Result<Json>> gated_step(BlockingWork& work);
Result<Json> final_step(BlockingWork& work);

// Whether the prepared request takes the gate (device simulation never does).
bool takes_sensor_gate(const PreparedRequest& request);

// The rest of `sensor_request`: the run (through the gate when it takes it) and its
// action-log line.
Result<Json> run_prepared_request(BridgeApp& app, PreparedRequest request);

}  // namespace kestrune::bridge

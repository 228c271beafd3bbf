#pragma once

// The web interface's `sensor_request` command: everything the page asks of the
// sensor and of the program's own desktop actions.

#include <string_view>

#include "bridge/bridge_app.h"
#include "bridge/request.h"

namespace kestrune::bridge {

// The body of `sensor_request` for a request the router has decoded. `window_label`
// is the label of the calling window; `progress` is the page's `onProgress` channel,
// when it passed one. Blocks while the request runs: the shell calls it on its task
// pool.
Result<Json> sensor_request(BridgeApp& app, std::string_view window_label, const Request& request,
                            ProgressSink progress);

}  // namespace kestrune::bridge

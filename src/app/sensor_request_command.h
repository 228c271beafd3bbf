#pragma once

// The `sensor_request` command: the page's road to the sensor.
//
// Arguments: `request` (required; the request object), `onProgress` (optional page
// channel; absent or null: none). Injected: the app, the calling window and the
// managed `SensorRequestGate`. The request is read by the bridge's request reader;
// until the bridge provides the body, a readable request from the window `main` is
// answered with "The sensor bridge is not available in this build.".

#include <mutex>

#include "app/command_router.h"

namespace kestrune::app {

// The sensor-request gate: admits one request of the page at a time. Registered as
// managed state at start-up; the command resolves it and never locks it itself.
struct SensorRequestGate {
  std::mutex mutex;
};

Command sensor_request_command();

}  // namespace kestrune::app

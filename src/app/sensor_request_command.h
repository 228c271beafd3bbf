#pragma once

// The `sensor_request` command: the page's road to the sensor.
//
// Arguments: `request` (required; the request object), `onProgress` (optional page
// channel; absent or null: none). Injected: the app, the calling window and the
// managed `bridge::BridgeApp`, which holds the sensor-request gate.

#include "app/command_router.h"

namespace kestrune::app {

Command sensor_request_command();

}  // namespace kestrune::app

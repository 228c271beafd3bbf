#pragma once

// The sensor request bridge as the desktop program runs it: its shared objects and the
// program's own services (sensor identity, action log, links, update storage) wired in.

#include <functional>
#include <memory>
#include <string>

#include "bridge/bridge_app.h"

namespace kestrune::app {

// What only the running shell can do; the request console records these instead.
struct WindowServices {
  std::function<Status()> show_main_window;
  std::function<void(int)> request_exit;
  std::function<Status(const std::string& server_url)> open_dashboard;
};

// A bridge whose services are the program's own. Signed updates are disabled in this
// build, so the update services answer their disabled forms.
std::shared_ptr<bridge::BridgeApp> make_bridge_app(WindowServices window);

}  // namespace kestrune::app

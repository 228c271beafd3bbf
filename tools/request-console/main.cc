// request-console: tries the sensor request bridge without the window.
//
//   request-console --resources DIR --data DIR
//
// Reads one request per line on standard input,
//   {"window":"main","request":{"action":"status"},"progress":true}
// and runs it down the same `sensor_request` path the program runs, with the sensor
// executable below DIR (`runtime/` or `sensor/`, as beside the program) and the
// program's data (update directory, action log) below the data DIR. Prints one JSON
// line per progress event ({"progress":…}), per window operation ({"window":…}, recorded
// instead of performed) and per result ({"ok":…} or {"error":"…"}).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge_host.h"
#include "app/sensor_identity.h"
#include "bridge/request.h"
#include "bridge/sensor_request.h"
#include "common/build_info.h"
#include "common/json_reader.h"

namespace {

using nlohmann::json;
std::mutex out_mutex;

void print(const json& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

int usage() {
  std::fputs("usage: request-console --resources DIR --data DIR\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string resources;
  std::string data;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--resources") {
      resources = argv[i + 1];
    } else if (flag == "--data") {
      data = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (resources.empty() || data.empty() || argc != 5) return usage();
  // The program keeps its data below Local AppData, which is this folder here.
  ::setenv("XDG_DATA_HOME", std::filesystem::absolute(data).c_str(), 1);

  kestrune::app::WindowServices window;
  window.show_main_window = []() -> kestrune::Status {
    print(json{{"window", "show_main_window"}});
    return {};
  };
  window.request_exit = [](int code) { print(json{{"window", "exit"}, {"code", code}}); };
  window.open_dashboard = [](const std::string& url) -> kestrune::Status {
    print(json{{"window", "open_dashboard"}, {"server_url", url}});
    return {};
  };
  auto bridge_app = kestrune::app::make_bridge_app(std::move(window));
  bridge_app->host.verified_sensor = [resources] {
    return kestrune::app::verified_sensor_in(std::filesystem::absolute(resources), kestrune::app_version());
  };

  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    // Read as the program reads the page's messages.
    json input = kestrune::read_json(line, {.keep_wide_integers = true}).value_or(json());
    if (!input.is_object()) {
      print(json{{"error", "Each line must be one JSON object."}});
      continue;
    }
    const std::string label = input.value("window", std::string("main"));
    auto request = kestrune::bridge::read_request_argument(json{{"request", input.value("request", json())}});
    if (!request) {
      print(json{{"error", request.error()}});
      continue;
    }
    kestrune::bridge::ProgressSink sink;
    if (input.value("progress", false)) {
      sink = std::make_shared<std::function<void(std::string)>>(
          [](std::string text) { print(json{{"progress", json::parse(text, nullptr, false)}}); });
    }
    auto result = kestrune::bridge::sensor_request(*bridge_app, label, *request, std::move(sink));
    print(result ? json{{"ok", *result}} : json{{"error", result.error()}});
  }
  kestrune::bridge::stop_usage_helper(bridge_app->usage);
  return 0;
}

// request-console: tries the sensor request bridge without the window.
//
//   request-console --resources DIR --data DIR [--program FILE]
//
// Reads one request per line on standard input,
//   {"window":"main","request":{"action":"status"},"progress":true}
// and runs it down the same `sensor_request` path the program runs, with the sensor
// executable below DIR (`runtime/` or `sensor/`, as beside the program) and the
// program's data (update directory, action log) below the data DIR. Prints one JSON
// line per progress event ({"progress":…}), per window operation ({"window":…}, recorded
// instead of performed) and per result ({"ok":…} or {"error":"…"}).
//
// A line with "background": true runs while the next lines are read (a cancel may
// then reach a running update); a line's "id" is repeated in the lines it prints.
// The update actions act for the installed program FILE (default: this tool); once
// an update worker runs, the console ends with {"window":"exit","code":0} as the
// program would.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge_host.h"
#include "app/sensor_identity.h"
#include "app/update_actions.h"
#include "bridge/request.h"
#include "bridge/sensor_path.h"
#include "bridge/sensor_request.h"
#include "common/build_info.h"
#include "common/json_reader.h"
#include "install/flow/launch_mode.h"
#include "update/update_app.h"

namespace {

using nlohmann::json;
std::mutex out_mutex;

void print(const json& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

int usage() {
  std::fputs("usage: request-console --resources DIR --data DIR [--program FILE]\n", stderr);
  return 2;
}

// A member that is exactly true.
bool flag(const json& input, const char* name) {
  const auto it = input.find(name);
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

// The line with the request's "id", when it had one.
json tagged(json line, const json& id) {
  if (!id.is_null()) line["id"] = id;
  return line;
}

void run_line(kestrune::bridge::BridgeApp& app, const std::string& label, const kestrune::bridge::Request& request,
              bool progress, const json& id) {
  kestrune::bridge::ProgressSink sink;
  if (progress) {
    sink = std::make_shared<std::function<void(std::string)>>(
        [id](std::string text) { print(tagged(json{{"progress", json::parse(text, nullptr, false)}}, id)); });
  }
  auto result = kestrune::bridge::sensor_request(app, label, request, std::move(sink));
  print(tagged(result ? json{{"ok", *result}} : json{{"error", result.error()}}, id));
}

}  // namespace

int main(int argc, char** argv) {
  std::string resources;
  std::string data;
  std::string program;
  if (argc % 2 == 0) return usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--resources") {
      resources = argv[i + 1];
    } else if (flag == "--data") {
      data = argv[i + 1];
    } else if (flag == "--program") {
      program = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (resources.empty() || data.empty()) return usage();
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
  kestrune::app::UpdateWiring updates;
  updates.signed_updates = kestrune::install::signed_updates_enabled(kestrune::update::updater_plugin_settings());
  updates.exit_application = [app = bridge_app.get()](int code) {
    print(json{{"window", "exit"}, {"code", code}});
    kestrune::bridge::stop_usage_helper(app->usage);
    std::_Exit(code);
  };
  if (!program.empty()) {
    updates.running_program = [path = std::filesystem::absolute(program)]() -> kestrune::Result<std::filesystem::path> {
      return path;
    };
  }
  updates.sensor_path = [resources]() -> kestrune::Result<std::filesystem::path> {
    return kestrune::bridge::sensor_path_in(std::filesystem::absolute(resources));
  };
  kestrune::app::wire_update_services(*bridge_app, std::move(updates));

  std::vector<std::thread> background;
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
    const bool progress = flag(input, "progress");
    const json id = input.contains("id") ? input["id"] : json();
    if (flag(input, "background")) {
      background.emplace_back([&app = *bridge_app, label, request = std::move(*request), progress, id] {
        run_line(app, label, request, progress, id);
      });
    } else {
      run_line(*bridge_app, label, *request, progress, id);
    }
  }
  for (auto& thread : background) thread.join();
  kestrune::bridge::stop_usage_helper(bridge_app->usage);
  return 0;
}

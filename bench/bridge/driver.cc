// One `status` round trip through the program's request path (gate, operation.lock,
// the sensor's build check and the `desktop-bridge` child), against starting the
// fake sensor alone with the same request. Prints the medians and their ratio.
//
//   bench-bridge <resource dir holding sensor/kestrune.exe> <data dir> <runs>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/bridge_host.h"
#include "app/sensor_identity.h"
#include "bridge/request.h"
#include "bridge/sensor_request.h"
#include "common/build_info.h"
#include "os/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
std::vector<double> time_runs(int runs, F&& body) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!body()) {
      std::fprintf(stderr, "bench-bridge: a run failed\n");
      std::exit(1);
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: bench-bridge RESOURCES DATA RUNS\n", stderr);
    return 2;
  }
  const std::filesystem::path resources = std::filesystem::absolute(argv[1]);
  ::setenv("XDG_DATA_HOME", std::filesystem::absolute(argv[2]).c_str(), 1);
  const int runs = std::max(1, std::atoi(argv[3]));
  kestrune::os::ignore_sigpipe();

  auto bridge_app = kestrune::app::make_bridge_app({});
  bridge_app->host.verified_sensor = [resources] {
    return kestrune::app::verified_sensor_in(resources, kestrune::app_version());
  };
  const auto request = kestrune::bridge::read_request(nlohmann::json{{"action", "status"}}).value();
  const auto through_bridge = time_runs(runs, [&] {
    return kestrune::bridge::sensor_request(*bridge_app, "main", request, nullptr).has_value();
  });

  const std::string sensor = (resources / "sensor" / "kestrune.exe").string();
  const std::string line = "{\"action\":\"status\"}\n";
  const auto alone = time_runs(runs, [&] {
    kestrune::os::SpawnOptions options;
    options.program = sensor;
    options.args = {"desktop-bridge"};
    options.stdin_mode = kestrune::os::Stdio::Pipe;
    options.stdout_mode = kestrune::os::Stdio::Pipe;
    auto child = kestrune::os::spawn(options);
    if (!child || !kestrune::os::write_all(child->stdin_pipe.get(), line)) return false;
    child->stdin_pipe.reset();
    char buffer[65536];
    while (::read(child->stdout_pipe.get(), buffer, sizeof buffer) > 0) {
    }
    auto code = kestrune::os::wait_exit(*child);
    return code.has_value() && *code == 0;
  });

  const double bridge_ms = median_ms(through_bridge);
  const double alone_ms = median_ms(alone);
  std::printf("status through the request path (median of %d): %8.3f ms\n", runs, bridge_ms);
  std::printf("fake sensor started alone          (median of %d): %8.3f ms\n", runs, alone_ms);
  std::printf("ratio request path / sensor alone: %.2f (the path starts two sensor processes:\n"
              "the build check and the bridge child)\n",
              bridge_ms / alone_ms);
  return 0;
}

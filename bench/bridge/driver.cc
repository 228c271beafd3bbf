// One `status` round trip through the program's request path (gate, operation.lock,
// the sensor's build check and the `desktop-bridge` child), against starting the
// fake sensor alone with the same request, the two taking turns. Prints the medians
// and their ratio.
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
double time_one(F&& body) {
  const auto start = Clock::now();
  if (!body()) {
    std::fprintf(stderr, "bench-bridge: a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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
  auto through_bridge = [&] {
    return kestrune::bridge::sensor_request(*bridge_app, "main", request, nullptr).has_value();
  };

  const std::string sensor = (resources / "sensor" / "kestrune.exe").string();
  const std::string line = "{\"action\":\"status\"}\n";
  auto alone = [&] {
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
  };

  // One unrecorded run of each first (the update directory is chosen on the first
  // request), then the two in turns, alternating which goes first, so that a change in
  // the machine's load meets both alike.
  time_one(through_bridge);
  time_one(alone);
  std::vector<double> bridge_runs, alone_runs, ratios;
  for (int i = 0; i < runs; ++i) {
    double b = 0, a = 0;
    if (i % 2 == 0) {
      b = time_one(through_bridge);
      a = time_one(alone);
    } else {
      a = time_one(alone);
      b = time_one(through_bridge);
    }
    bridge_runs.push_back(b);
    alone_runs.push_back(a);
    ratios.push_back(b / a);
  }

  const double bridge_ms = median_ms(bridge_runs);
  const double alone_ms = median_ms(alone_runs);
  std::printf("status through the request path (median of %d): %8.3f ms\n", runs, bridge_ms);
  std::printf("fake sensor started alone          (median of %d): %8.3f ms\n", runs, alone_ms);
  std::printf("ratio request path / sensor alone: %.2f (median of the pairs' ratios %.2f; the path starts\n"
              "two sensor processes: the build check and the bridge child)\n",
              bridge_ms / alone_ms, median_ms(ratios));
  return 0;
}

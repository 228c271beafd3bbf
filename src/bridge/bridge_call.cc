#include "bridge/bridge_call.h"
#include "common/json_reader.h"

#include <array>
#include <string>
#include <system_error>

#include "bridge/bridge_state.h"

namespace kestrune::bridge {
namespace {

using nlohmann::json;

bool cancelled(const std::optional<os::PreviewGuard>& guard) { return guard && preview_cancelled(*guard); }

// "Cannot start the sensor: " with the system's message and its error number. The
// process layer reports the message; its number is found again from it.
std::string start_failure(const std::string& message) {
  for (int e = 1; e < 4096; ++e) {
    if (std::system_category().message(e) == message) {
      return "Cannot start the sensor: " + message + " (os error " + std::to_string(e) + ")";
    }
  }
  return "Cannot start the sensor: " + message;
}

}  // namespace

std::chrono::seconds bridge_time_limit(std::string_view action) {
  static constexpr std::array<std::string_view, 7> k180 = {
      "proxy.save",      "free.connect",       "desktop.purge",        "desktop.remove",
      "api-key.connect", "enrollment.connect", "local-runtime.connect"};
  for (auto a : k180) {
    if (a == action) return std::chrono::seconds(180);
  }
  if (action == "desktop.resume" || action == "local-runtime.start") return std::chrono::seconds(300);
  if (action == "local-runtime.prepare" || action == "local-runtime.docker-setup") return std::chrono::seconds(1860);
  return std::chrono::seconds(60);
}

std::size_t bridge_output_cap(std::string_view action) {
  if (action == "usage.summary" || action == "alerts.list") return 0x800000;
  return 0x100000;
}

Result<json> call_sensor_bridge(const std::filesystem::path& sensor, json request, std::optional<os::PreviewGuard> guard) {
  if (cancelled(guard)) return fail(std::string(kPreviewCancelled));

  std::string action;
  if (const auto it = request.find("action"); it != request.end() && it->is_string()) action = it->get<std::string>();
  const auto limit = bridge_time_limit(action);
  const auto cap = bridge_output_cap(action);

  os::SpawnOptions options;
  options.program = sensor.string();
  options.args = {"desktop-bridge"};
  options.stdin_mode = os::Stdio::Pipe;
  options.stdout_mode = os::Stdio::Pipe;
  options.stderr_mode = os::Stdio::Null;
  options.ends_with_program = true;

  if (cancelled(guard)) return fail(std::string(kPreviewCancelled));
  auto child = os::spawn(options);
  if (!child) return fail(start_failure(child.error()));
  if (!child->stdin_pipe) return fail("Cannot open sensor input.");

  // Without a preview guard the request is written here, before the wait. A line
  // that the empty pipe takes whole is written at once; a longer one goes to a writer
  // thread as well, so that a child that never reads cannot hold the call past its
  // time limit.
  std::optional<os::RequestWriter> writer;
  const std::optional<std::string> line = guard ? std::nullopt : os::request_line(request);
  if (line && line->size() <= os::pipe_capacity(child->stdin_pipe.get())) {
    const bool sent = os::write_all(child->stdin_pipe.get(), *line).has_value();
    child->stdin_pipe.reset();
    if (!sent) {
      os::kill_process_tree(*child);
      return fail("Cannot send the sensor request.");
    }
  } else {
    writer = os::start_request_writer(*child, std::move(request));
  }
  auto output = os::collect_child_output(*child, limit, cap, guard, std::move(writer));
  if (!output) return fail(output.error());
  if (cancelled(guard)) return fail(std::string(kPreviewCancelled));

  return judge_bridge_reply(*output);
}

Result<json> judge_bridge_reply(const os::ChildOutput& output) {
  auto read = read_json(output.bytes);
  if (!read) return fail("Sensor returned an invalid response.");
  json reply = std::move(*read);
  if (output.exit_code == 0 && reply.is_object()) {
    const auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
      const auto data = reply.find("data");
      return data == reply.end() ? json(nullptr) : *data;
    }
  }
  if (reply.is_object()) {
    const auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) return fail(error->get<std::string>());
  }
  return fail("The sensor operation failed.");
}

}  // namespace kestrune::bridge

#include "app/sensor_request_command.h"

#include "app/command_args.h"

namespace kestrune::app {

namespace {

// The outer form of a request: an object whose `action` is a string. The full reading
// of the kinds and their fields belongs to the sensor bridge's request reader.
Result<Json> read_request_form(const Json& value) {
  if (!value.is_object()) return fail(invalid_type(value, "internally tagged enum Request"));
  auto action = value.find("action");
  if (action == value.end()) return fail("missing field `action`");
  if (!action->is_string()) return fail(invalid_type(*action, "variant identifier"));
  return value;
}

}  // namespace

Command sensor_request_command() {
  Command command;
  command.name = "sensor_request";
  command.asynchronous = true;
  command.run = [](shell::App& app, shell::Invocation& inv) {
    auto request = decode_arg(inv, "request", read_request_form);
    if (!request) return inv.responder.reject(request.error());
    auto progress = optional_arg(inv, "onProgress");
    if (!progress) return inv.responder.reject(invalid_args("onProgress", inv.command, progress.error()));
    std::optional<shell::Channel> channel;
    if (*progress != nullptr) {
      channel = inv.channel_from ? inv.channel_from(**progress) : std::nullopt;
      if (!channel)
        return inv.responder.reject(invalid_args("onProgress", inv.command, invalid_type(**progress, "a channel")));
    }
    auto gate = app.state<SensorRequestGate>();
    if (!gate) return inv.responder.reject("The sensor request gate is not registered.");
    if (refuse_unknown_window(inv)) return;
    inv.responder.reject("The sensor bridge is not available in this build.");
  };
  return command;
}

}  // namespace kestrune::app

#include "app/sensor_request_command.h"

#include "app/command_args.h"
#include "bridge/request.h"

namespace kestrune::app {

Command sensor_request_command() {
  Command command;
  command.name = "sensor_request";
  command.asynchronous = true;
  command.run = [](shell::App& app, shell::Invocation& inv) {
    auto request = decode_arg(inv, "request", bridge::read_request);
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

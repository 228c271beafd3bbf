#include "app/sensor_request_command.h"

#include <variant>

#include "app/command_args.h"
#include "bridge/bridge_app.h"
#include "bridge/request.h"
#include "bridge/sensor_request.h"

namespace kestrune::app {
namespace {

// Hands work to the blocking pool: a command thread never waits for the gate, a lock or
// a child.
bridge::GateLine::Start on_blocking_pool(shell::App app) {
  return [app](bridge::GateLine::Work work) {
    app.spawn_blocking([work = std::move(work)]() mutable {
      work();
      return true;
    });
  };
}

// A desktop-only action's blocking work: its gated step waits for its turn in the gate
// line as queued work, like a bridged request, so that any number of them hold no
// thread; the rest runs on the blocking pool and answers.
struct PendingWork {
  std::shared_ptr<bridge::BridgeApp> bridge_app;  // what the work's steps refer to
  bridge::BlockingWork work;
  shell::Responder responder;

  void finish() { responder.answer(bridge::final_step(work)); }
};

void run_blocking_work(shell::App app, std::shared_ptr<bridge::BridgeApp> bridge_app, bridge::BlockingWork work,
                       shell::Responder responder) {
  const bool gated = static_cast<bool>(work.gated);
  PendingWork pending{bridge_app, std::move(work), std::move(responder)};
  auto start = on_blocking_pool(app);
  if (!gated) return start([pending = std::move(pending)]() mutable { pending.finish(); });
  bridge::GateLine::enter(
      bridge_app->gate_line,
      [start, pending = std::move(pending)]() mutable {
        if (auto failed = bridge::gated_step(pending.work)) return pending.responder.answer(std::move(*failed));
        start([pending = std::move(pending)]() mutable { pending.finish(); });
      },
      start);
}

}  // namespace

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
    auto bridge_app = app.state<bridge::BridgeApp>();
    if (!bridge_app) return inv.responder.reject("The sensor request gate is not registered.");

    bridge::ProgressSink sink;
    if (channel) {
      sink = std::make_shared<std::function<void(std::string)>>([channel = *channel](std::string text) {
        auto event = nlohmann::json::parse(text, nullptr, false);
        if (!event.is_discarded()) (void)channel.send(event);
      });
    }
    auto prepared = bridge::prepare_sensor_request(*bridge_app, inv.window.label, *request, std::move(sink));
    if (auto* answered = std::get_if<Result<Json>>(&prepared)) return inv.responder.answer(std::move(*answered));
    if (auto* work = std::get_if<bridge::BlockingWork>(&prepared)) {
      return run_blocking_work(app, bridge_app, std::move(*work), std::move(inv.responder));
    }
    auto& ready = std::get<bridge::PreparedRequest>(prepared);
    // Device simulation takes no gate: it runs, and is logged, on the blocking pool.
    if (!bridge::takes_sensor_gate(ready)) {
      return on_blocking_pool(app)([bridge_app, ready = std::move(ready), responder = std::move(inv.responder)]() mutable {
        responder.answer(bridge::run_prepared_request(*bridge_app, std::move(ready)));
      });
    }
    // The request waits for the gate in the bridge's line, holding no thread; its run
    // then goes to the blocking pool.
    bridge::GateLine::enter(
        bridge_app->gate_line,
        [bridge_app, ready = std::move(ready), responder = std::move(inv.responder)]() mutable {
          responder.answer(bridge::run_prepared_request(*bridge_app, std::move(ready)));
        },
        on_blocking_pool(app));
  };
  return command;
}

}  // namespace kestrune::app

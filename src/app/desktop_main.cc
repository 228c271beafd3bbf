#include "app/desktop_main.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include <glib.h>

#include "app/bridge_host.h"
#include "app/command_router.h"
#include "app/dashboard_handoff.h"
#include "app/tray.h"
#include "app/update_actions.h"
#include "shell/notification_plugin.h"
#include "app/main_window.h"
#include "app/sensor_request_command.h"
#include "os/end_signals.h"
#include "os/inherited_state.h"
#include "os/process.h"
#include "shell/single_instance.h"
#include "os/program_output.h"

namespace kestrune::app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<Context> context;
  std::string error;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = generate_context(embedded_asset_table());
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

// The program ends in order with the code; the calling task waits for that end, so
// nothing it would answer reaches the page.
[[noreturn]] void exit_after_update(const std::shared_ptr<bridge::BridgeApp>& bridge_app, int code) {
  if (bridge_app && bridge_app->host.request_exit) bridge_app->host.request_exit(code);
  for (;;) ::pause();
}

// GLib ends the process with a trap when it cannot make the descriptor that wakes a
// main loop. The program's own main loop is made first, on a descriptor just proven
// free: a start without one ends with its reason instead.
Status make_main_loop_first() {
  const int probe = ::eventfd(0, EFD_CLOEXEC);
  if (probe < 0) return fail(std::strerror(errno));
  ::close(probe);
  (void)g_main_context_default();
  return {};
}

// The program holds about thirty descriptors once its window shows, each of the web
// engine's processes about twenty (they inherit the limit), and every request adds its
// child's pipes. GLib ends the process with a trap when it runs out of them while it
// starts a child: under a lower limit the program does not start, and says why.
constexpr std::uint64_t kDescriptorsNeeded = 128;

Status enough_descriptors() {
  const auto limit = os::descriptor_limit();
  if (!limit || *limit >= kDescriptorsNeeded) return {};
  return fail("the limit of open files is " + std::to_string(*limit) + "; Kestrune needs at least " +
              std::to_string(kDescriptorsNeeded) + ".");
}

}  // namespace

Result<Context> context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // At the account's limit of processes the system's text alone does not say which limit.
    const auto limit = rc == EAGAIN ? os::process_limit() : std::nullopt;
    const std::string which = limit ? " (the limit of processes is " + std::to_string(*limit) + ")" : "";
    os::print_error("unable to create thread with 8MiB stack: %s%s\n", std::strerror(rc), which.c_str());
    return fail("unable to create thread with 8MiB stack");
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    os::print_error("kestrune: the generated application context failed during creation: %s\n",
                    job.error.c_str());
    return fail("the generated application context failed during creation");
  }
  return std::move(*job.context);
}

Status setup_app(shell::App& app, const std::optional<shell::WindowConfig>& main_entry, LaunchMode mode,
                 bool signed_updates) {
  if (mode != LaunchMode::Normal || !main_entry) {
    start_background_updater(app, mode, signed_updates);
    return {};
  }
  if (Status tray = init_menu_bar(app, *main_entry); !tray) return tray;
  start_background_updater(app, LaunchMode::Normal, signed_updates);
  return {};
}

void on_second_instance(shell::App& app, std::vector<std::string>, std::string) {
  (void)show_main_window(app);
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  if (auto bridge_app = app.state<bridge::BridgeApp>()) bridge::stop_usage_helper(bridge_app->usage);
  // The sensor children of requests still running end with the program.
  os::end_program_children();
}

int desktop_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // 1. Process modes.
  ProcessModeOutcome mode_run = run_process_mode(args);
  if (mode_run.exit_requested) return static_cast<int>(mode_run.exit_code);

  Status loop = enough_descriptors();
  if (loop) loop = make_main_loop_first();
  if (!loop) {
    os::print_error("Cannot start Kestrune: %s\n", loop.error().c_str());
    return 101;
  }

  // From here the program ends in order on a request from the system to end (the
  // shell's run turns it into an exit request), whenever it comes.
  os::catch_end_signals();

  // 2. Launch mode.
  const LaunchMode mode = install::launch_mode_of(args);

  // 3. Context.
  auto context = context_on_large_stack();
  if (!context) return 101;

  // 4. The `main` window entry, kept for the set-up.
  std::optional<shell::WindowConfig> main_entry;
  for (const auto& w : context->windows) {
    if (w.label == "main") {
      main_entry = w;
      break;
    }
  }
  // 5. A launch mode creates no window.
  if (mode != LaunchMode::Normal) context->windows.clear();

  const bool signed_updates = install::signed_updates_enabled(context->plugin_settings);

  // 6. Registration.
  shell::Builder builder;
  builder.plugin(shell::notification_plugin(context->product_name));
  // The bridge's state: the gate, SensorSnapshot, EnrollmentPreviews, Usage, and the
  // update services (ManualUpdate among them, empty).
  auto bridge_app = make_bridge_app({});
  UpdateWiring updates;
  updates.signed_updates = signed_updates;
  updates.exit_application = [weak = std::weak_ptr(bridge_app)](int code) { exit_after_update(weak.lock(), code); };
  wire_update_services(*bridge_app, std::move(updates));
  builder.manage(bridge_app);
  builder.invoke_handler(invoke_handler(program_commands()));
  builder.on_window_event(on_main_window_event);
  if (mode == LaunchMode::Normal) {
    builder.plugin(shell::single_instance_plugin(context->identifier, args, on_second_instance));
    builder.plugin(update_window_plugin(signed_updates));
  }
  builder.setup([main_entry, mode, signed_updates](shell::App& app) {
    return setup_app(app, main_entry, mode, signed_updates);
  });

  // 7. Build.
  shell::BuildOutcome built = builder.build(shell_config(*context));
  if (auto* exit = std::get_if<shell::BuildExit>(&built)) {
    // A start-up that ends early ends with the code of a request to end that came meanwhile.
    if (const int signal = os::first_end_signal(); signal != 0) return 128 + signal;
    return exit->code;
  }
  if (auto* error = std::get_if<shell::BuildError>(&built)) {
    os::print_error("Cannot start Kestrune: %s\n", error->error.c_str());
    return 101;
  }

  // 8. The event loop.
  shell::App app = std::get<shell::App>(built);
  bridge_app->host.show_main_window = [app]() mutable { return show_main_window(app); };
  bridge_app->host.request_exit = [app](int code) mutable { app.request_exit(code); };
  use_program_dashboard(bridge_app);
  return shell::run(app, on_run_event);
}

}  // namespace kestrune::app

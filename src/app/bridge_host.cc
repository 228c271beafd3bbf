/*
 * Builds the desktop program's bridge by filling each host service slot of a new BridgeApp with
 * one of the program's own services, plus the Windows uninstaller in its update services. The log
 * directory lookup is shared: action recording captures a copy of it as it is at this point. The
 * caller's window services are moved in as they are, except open_dashboard, which is wrapped so
 * that it runs as blocking bridge work. The operation lock is type-erased, so the bridge holds it
 * without knowing the lock file type.
 */
#include "app/bridge_host.h"

#include "app/action_log.h"
#include "app/context.h"
#include "app/links.h"
#include "app/sensor_identity.h"
#include "install/storage/locks.h"
#include "install/flow/uninstaller.h"

namespace kestrune::app {

std::shared_ptr<bridge::BridgeApp> make_bridge_app(WindowServices window) {
  auto app = std::make_shared<bridge::BridgeApp>();
  bridge::BridgeHost& host = app->host;
  host.verified_sensor = [] { return verified_bundled_sensor(); };
  host.log_dir = []() -> std::optional<std::filesystem::path> {
    auto dir = desktop_log_dir(kIdentifier);
    if (!dir) return std::nullopt;
    return *dir;
  };
  host.append_log = [](const std::filesystem::path& dir, std::string_view action, nlohmann::json fields) {
    append_desktop_log(dir, action, std::move(fields));
  };
  // Captures a copy of log_dir as it is now, so assigning a new host.log_dir later does not change
  // where actions are recorded.
  host.record_action = [log_dir = host.log_dir](std::string_view action, std::chrono::steady_clock::time_point started,
                                                const Status& outcome) {
    record_desktop_action(log_dir(), action, started, outcome);
  };
  host.open_google_sign_in = [](const std::string& url) { return open_google_sign_in(url); };
  host.open_config_folder = [](const std::string& path) { return open_config_folder(path); };
  host.open_support_mail = [] { return open_support_mail(); };
  host.open_operation_lock = []() -> Result<std::shared_ptr<void>> {
    auto lock = install::open_operation_lock();
    if (!lock) return fail(lock.error());
    // The lock file lives inside the returned shared_ptr<void>, so the lock stays held until the
    // last copy of that pointer is released.
    return std::static_pointer_cast<void>(std::make_shared<install::LockFile>(std::move(*lock)));
  };
  host.show_main_window = std::move(window.show_main_window);
  host.request_exit = std::move(window.request_exit);
  host.open_dashboard = [open = std::move(window.open_dashboard)](const std::string& url) {
    return bridge::BlockingWork::of([open, url]() -> Result<nlohmann::json> {
      // An empty shell callback is reported as a browser failure instead of being called; success
      // answers JSON null.
      const Status opened = open ? open(url) : Status(fail("Could not open your browser."));
      if (!opened) return fail(opened.error());
      return nlohmann::json(nullptr);
    });
  };
  app->updates.run_windows_uninstaller = [] { return install::run_windows_uninstaller(); };
  return app;
}

}  // namespace kestrune::app

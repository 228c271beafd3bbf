/*
 * Builds the program's fixed application context and derives from it the configuration the shell
 * starts with. main_window_entry describes the single window, which is 580 by 227 and not
 * resizable; generate_context fills every context field from program constants and the given asset
 * table. shell_config copies the windows and captures the asset store and content security policy
 * by value in the asset-serving function, so serving does not depend on the context staying alive.
 */
#include "app/context.h"

#include "app/access_rules.h"
#include "common/build_info.h"
#include "update/update_app.h"

namespace kestrune::app {

shell::WindowConfig main_window_entry() {
  shell::WindowConfig w;
  // The label must stay "main": refuse_unknown_window rejects commands from any window with
  // another label.
  w.label = kMainWindowLabel;
  w.url = "index.html";
  w.title = kProductName;
  w.width = 580.0;
  w.height = 227.0;
  w.resizable = false;
  w.create = true;
  w.visible = true;
  w.focus = true;
  w.center = false;
  w.decorations = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.fullscreen = false;
  w.maximized = false;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.drag_drop_enabled = true;
  w.zoom_hotkeys_enabled = false;
  w.incognito = false;
  return w;
}

Context generate_context(const EmbeddedAssetTable& assets) {
  Context c;
  c.product_name = kProductName;
  // Set before package, which copies c.version, so both report the same version.
  c.version = std::string(app_version());
  c.identifier = kIdentifier;
  c.windows.push_back(main_window_entry());
  c.content_security_policy = kContentSecurityPolicy;
  // Only the "main" capability is enabled.
  c.capabilities = {"main"};
  c.plugin_settings = update::updater_plugin_settings();
  c.package = PackageInfo{kProductName, c.version, "Marrowgate",
                          "Optional local setup and health console for the Kestrune sensor", "kestrune-desktop"};
  c.assets = AssetStore(assets);
  return c;
}

shell::ShellConfig shell_config(const Context& context) {
  shell::ShellConfig config;
  config.product_name = context.product_name;
  config.identifier = context.identifier;
  config.windows = context.windows;
  // Each served asset gets the same policy string as the context.
  config.serve_asset = [store = context.assets, policy = context.content_security_policy](std::string_view path) {
    return serve_asset(store, policy, path);
  };
  config.check_access = check_command_access;
  return config;
}

}  // namespace kestrune::app

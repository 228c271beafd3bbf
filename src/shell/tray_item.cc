/*
 * Turns a PNG and a menu description into a tray item: the image is decoded and saved under the
 * icon folder, a GTK menu is built whose entries report their id to one `on_menu` callback, and
 * both are given to an app indicator. `TrayItemCore` owns the indicator and the menu, so removing
 * the item only drops a shared pointer, and the destructor does the teardown. Menu handlers hold
 * weak pointers, so one that fires after the core is gone calls nothing. Entries are kept by id so
 * their labels can be changed later.
 */
#include "shell/tray_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <system_error>

#include "shell/session_bus.h"

namespace kestrune::shell {

struct TrayItemCore {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Only entries with a non-empty id are here; with a repeated id the later widget replaces the
  // earlier one, though both stay connected.
  std::map<std::string, GtkWidget*> entries;
  std::function<void(const std::string&)> on_menu;
  std::vector<std::unique_ptr<std::string>> ids;  // handed to the "activate" handlers

  // Sets the indicator passive before releasing it; the menu is destroyed and then unreferenced,
  // matching the reference taken by `g_object_ref_sink` at creation.
  ~TrayItemCore() {
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

namespace {

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Decodes the PNG (a broken image fails here) and writes it where the tray host can read
// it by path.
Result<std::filesystem::path> store_icon(const TrayItemOptions& options) {
  GError* error = nullptr;
  // A loader fixed to PNG, so data in any other format fails to decode.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) return fail(take_error(error, "Cannot decode the tray icon."));
  // Closing the loader is part of the check, since it is where an image cut short is reported.
  const bool written = gdk_pixbuf_loader_write(loader, options.icon_png.data(),
                                               options.icon_png.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    // A loader whose write failed is still closed; its error is dropped because `error` already
    // holds the first one.
    if (!written) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return fail(take_error(error, "Cannot decode the tray icon."));
  }
  std::error_code ec;
  std::filesystem::create_directories(options.icon_folder, ec);
  if (ec) {
    g_object_unref(loader);
    return fail(ec.message());
  }
  const std::filesystem::path path = options.icon_folder / (options.id + ".png");
  // The image is saved under a `.tmp` name and renamed into place, so a reader of the final path
  // never sees a half-written file; for id `app` that is `app.png.tmp`, then `app.png`.
  const std::filesystem::path temporary = options.icon_folder / (options.id + ".png.tmp");
  const bool saved =
      gdk_pixbuf_save(pixbuf, temporary.c_str(), "png", &error, nullptr) &&
      std::rename(temporary.c_str(), path.c_str()) == 0;
  g_object_unref(loader);
  if (!saved) {
    // Any leftover temporary is removed, ignoring a failure to remove it.
    std::filesystem::remove(temporary, ec);
    return fail(take_error(error, "Cannot store the tray icon."));
  }
  return path;
}

void on_activate(GtkMenuItem*, gpointer data) {
  auto* pair = static_cast<std::pair<std::weak_ptr<TrayItemCore>, std::string>*>(data);
  // The lock fails once the core is gone, and the callback is then skipped.
  if (std::shared_ptr<TrayItemCore> core = pair->first.lock(); core && core->on_menu) {
    // The handler may remove the item; keep it alive until the call returns.
    core->on_menu(pair->second);
  }
}

void free_pair(gpointer data, GClosure*) {
  delete static_cast<std::pair<std::weak_ptr<TrayItemCore>, std::string>*>(data);
}

}  // namespace

Result<TrayItem> create_tray_item(TrayItemOptions options) {
  const Result<std::filesystem::path> icon = store_icon(options);
  if (!icon) return fail(icon.error());

  auto core = std::make_shared<TrayItemCore>();
  core->on_menu = std::move(options.on_menu);
  core->menu = gtk_menu_new();
  // Takes ownership of the menu's floating reference, which the destructor later releases.
  g_object_ref_sink(core->menu);
  for (const TrayMenuEntry& entry : options.menu) {
    // An empty id makes a separator, which has no handler and cannot be relabelled.
    GtkWidget* widget = entry.id.empty() ? gtk_separator_menu_item_new()
                                         : gtk_menu_item_new_with_label(entry.label.c_str());
    gtk_widget_set_sensitive(widget, entry.enabled);
    if (!entry.id.empty()) {
      core->entries[entry.id] = widget;
      auto* data = new std::pair<std::weak_ptr<TrayItemCore>, std::string>(core, entry.id);
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), data, free_pair,
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(core->menu), widget);
  }
  gtk_widget_show_all(core->menu);

  // The tray library looks the session bus up asynchronously: the shared connection is
  // got (and held) here first, with exit-on-close off (session_bus.h).
  if (GDBusConnection* bus = session_bus_sync()) g_object_unref(bus);
  core->indicator = app_indicator_new(options.id.c_str(), icon->c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Returning here drops `core`, and its destructor destroys the menu already built.
  if (!core->indicator) return fail("Cannot create the tray item.");
  app_indicator_set_title(core->indicator, options.title.c_str());
  app_indicator_set_menu(core->indicator, GTK_MENU(core->menu));
  app_indicator_set_status(core->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return TrayItem{std::move(core)};
}

Status set_tray_item_title(const TrayItem& item, const std::string& title) {
  if (!item.core || !item.core->indicator) return fail("The tray item no longer exists.");
  app_indicator_set_title(item.core->indicator, title.c_str());
  return {};
}

Status set_tray_menu_label(const TrayItem& item, const std::string& entry_id,
                           const std::string& label) {
  if (!item.core) return fail("The tray item no longer exists.");
  const auto it = item.core->entries.find(entry_id);
  if (it == item.core->entries.end()) return fail("The tray menu has no such entry.");
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
  return {};
}

// Drops this handle's reference; the core is torn down when the last holder, including a handler
// still running, lets go.
void remove_tray_item(TrayItem& item) { item.core.reset(); }

}  // namespace kestrune::shell

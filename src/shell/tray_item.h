#pragma once

// A tray item: an AppIndicator (StatusNotifierItem) with a title and a menu. The protocol
// has no tooltip, so the title carries what a tooltip would say. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace kestrune::shell {

struct TrayMenuEntry {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
};

struct TrayItemCore;  // tray_item.cc

// A handle to one tray item; copies share it. The item leaves the tray when
// `remove_tray_item` is called or the last handle goes.
struct TrayItem {
  std::shared_ptr<TrayItemCore> core;
};

struct TrayItemOptions {
  std::string id;
  std::span<const unsigned char> icon_png;  // decoded here, then written to `icon_folder`
  std::filesystem::path icon_folder;        // the protocol takes icons by file path
  std::string title;
  std::vector<TrayMenuEntry> menu;
  // Called on the main thread with the entry's id when an enabled entry is chosen.
  std::function<void(const std::string& id)> on_menu;
};

// Builds the menu, decodes and stores the icon, and shows the item. The failure is the
// failing system's error text.
Result<TrayItem> create_tray_item(TrayItemOptions options);

Status set_tray_item_title(const TrayItem& item, const std::string& title);
Status set_tray_menu_label(const TrayItem& item, const std::string& entry_id,
                           const std::string& label);

// Takes the item out of the tray; the handle is empty afterwards.
void remove_tray_item(TrayItem& item);

}  // namespace kestrune::shell

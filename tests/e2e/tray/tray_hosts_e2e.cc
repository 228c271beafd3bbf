// The tray item where the tray is not a StatusNotifier host: a real XEmbed system tray
// (trayer) that runs from the start, comes late and goes, and a session bus that ends
// while the program runs.
#include "tray_e2e_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macros that clash with names below.
#undef Status
#undef Bool

namespace tray_e2e {

// What the X server shows of the XEmbed tray and the item docked in it, asked over a
// connection of the test's own.
class XView {
 public:
  XView() : display_(XOpenDisplay(nullptr)) {
    // Windows come and go while they are walked: an error about one that went is no fault.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XView() {
    if (display_) XCloseDisplay(display_);
  }
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;

  bool open() const { return display_ != nullptr; }

  // Whether a window owns the screen's system-tray selection.
  bool tray_owned() const {
    return XGetSelectionOwner(display_, XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False)) != 0;
  }

  // Whether the item's window (named by the item's id) is shown inside the tray's
  // window: the tray reparented it there, which is what docking is.
  bool item_docked() const {
    for (const Window top : children(DefaultRootWindow(display_))) {
      if (wm_class(top).second != "trayer") continue;
      std::vector<Window> pending = children(top);
      while (!pending.empty()) {
        const Window w = pending.back();
        pending.pop_back();
        XWindowAttributes attributes{};
        if (wm_class(w).first == "kestrune-menu-bar" && XGetWindowAttributes(display_, w, &attributes) &&
            attributes.map_state == IsViewable) {
          return true;
        }
        const std::vector<Window> below = children(w);
        pending.insert(pending.end(), below.begin(), below.end());
      }
    }
    return false;
  }

  // The middle of the docked item on the screen, when it is docked.
  std::optional<std::pair<int, int>> item_middle() const {
    for (const Window top : children(DefaultRootWindow(display_))) {
      if (wm_class(top).second != "trayer") continue;
      std::vector<Window> pending = children(top);
      while (!pending.empty()) {
        const Window w = pending.back();
        pending.pop_back();
        XWindowAttributes attributes{};
        if (wm_class(w).first == "kestrune-menu-bar" && XGetWindowAttributes(display_, w, &attributes) &&
            attributes.map_state == IsViewable) {
          int x = 0, y = 0;
          Window child = 0;
          XTranslateCoordinates(display_, w, DefaultRootWindow(display_), attributes.width / 2, attributes.height / 2,
                                &x, &y, &child);
          return std::make_pair(x, y);
        }
        const std::vector<Window> below = children(w);
        pending.insert(pending.end(), below.begin(), below.end());
      }
    }
    return std::nullopt;
  }

  // How many pop-up windows (menus) are shown.
  std::size_t popups_shown() const {
    std::size_t count = 0;
    for (const Window top : children(DefaultRootWindow(display_))) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_, top, &attributes) && attributes.override_redirect &&
          attributes.map_state == IsViewable && attributes.width > 1) {
        ++count;
      }
    }
    return count;
  }

 private:
  std::vector<Window> children(Window w) const {
    Window root = 0, parent = 0;
    Window* list = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (XQueryTree(display_, w, &root, &parent, &list, &count) && list) {
      out.assign(list, list + count);
      XFree(list);
    }
    return out;
  }

  std::pair<std::string, std::string> wm_class(Window w) const {
    XClassHint hint{};
    std::pair<std::string, std::string> out;
    if (XGetClassHint(display_, w, &hint)) {
      if (hint.res_name) out.first = hint.res_name;
      if (hint.res_class) out.second = hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    return out;
  }

  Display* display_;
};

class TrayHostsE2e : public TrayE2e {
 protected:
  void TearDown() override {
    stop(desktop_);
    stop(xembed_tray_);
    stop(bus_);
    TrayE2e::TearDown();
  }

  // A real XEmbed tray, as a panel without StatusNotifier support gives.
  void start_xembed_tray() {
    xembed_tray_ = spawn({"trayer", "--edge", "top", "--widthtype", "request"}, {}, false);
    ASSERT_GT(xembed_tray_.pid, 0);
    wait_until([&] { return x_.tray_owned(); }, "the XEmbed tray to own its selection");
  }
  void stop_xembed_tray() {
    stop(xembed_tray_);
    xembed_tray_ = Child{};
  }

  // A session bus of the test's own, which the test can end; gives its address.
  std::string start_bus() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                  "--address=unix:path=" + (dir_ / "bus").string(), "--print-address=3"},
                 {}, false, fds[1]);
    close(fds[1]);
    std::string address;
    pollfd p{fds[0], POLLIN, 0};
    while (address.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0) {
      char c[256];
      const ssize_t n = read(fds[0], c, sizeof c);
      if (n <= 0) break;
      address.append(c, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    EXPECT_NE(address.find('\n'), std::string::npos) << "the bus did not start";
    return address.substr(0, address.find('\n'));
  }

  // Whether `condition` came to hold while the program kept running (the limit only
  // ends a wait that would otherwise hang).
  bool wait_running(const std::function<bool()>& condition, const char* what) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (wait_exit(desktop_, 0ms)) {
        ADD_FAILURE() << "the program ended (" << *desktop_.status << ") waiting for " << what;
        return false;
      }
      if (condition()) return true;
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "gave up waiting: " << what;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // Runs a command to its end.
  static void run(const std::vector<std::string>& args) {
    Child child = spawn(args, {}, false);
    ASSERT_EQ(wait_exit(child, 60s), std::optional<int>(0)) << args[0];
  }

  // Opens the docked item's menu with a click, as a user does, and chooses its first
  // entry that can be chosen ("Open Kestrune") with the keys.
  void open_from_docked_menu() {
    const std::optional<std::pair<int, int>> middle = x_.item_middle();
    ASSERT_TRUE(middle);
    const std::size_t before = x_.popups_shown();
    ASSERT_NO_FATAL_FAILURE(run({"xdotool", "mousemove", std::to_string(middle->first),
                                 std::to_string(middle->second), "click", "3"}));
    ASSERT_TRUE(wait_running([&] { return x_.popups_shown() > before; }, "the item's menu"));
    ASSERT_NO_FATAL_FAILURE(run({"xdotool", "key", "Down", "Return"}));
  }

  void close_and_expect_hidden() {
    ASSERT_TRUE(probe({{"op", "close-window"}, {"window", "main"}}).value("ok", false));
    ASSERT_TRUE(wait_running([&] { return !window_visible(); }, "the window to hide"));
  }

  XView x_;
  Child xembed_tray_, bus_;
};

TEST_F(TrayHostsE2e, AnXEmbedTrayShowsTheItemAndTheWindowClosesToIt) {
  // Sessions whose only tray is an XEmbed one: the tray library docks the item there,
  // with the session bus or without one. The item is the tray's, and closing the window
  // hides it.
  ASSERT_TRUE(x_.open());
  struct Session {
    const char* name;
    std::vector<std::string> env;
  };
  const std::vector<Session> sessions = {
      {"a session bus without a watcher", {}},
      {"no session bus", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string()}},
  };
  for (const Session& session : sessions) {
    SCOPED_TRACE(session.name);
    write_preference(R"({"show_in_menu_bar":true})");
    ASSERT_NO_FATAL_FAILURE(start_xembed_tray());
    ASSERT_NO_FATAL_FAILURE(start_desktop(fs::path(KESTRUNE_BUILD_DIR) / "kestrune-desktop", session.env));
    ASSERT_TRUE(wait_running([&] { return x_.item_docked(); }, "the item to dock in the XEmbed tray"));
    ASSERT_TRUE(wait_running([&] { return tray_settings() == settings_reply(true, true); }, "the tray to count"));
    ASSERT_EQ(eval("document.getElementById('settings-button').click(); return true"), true);
    ASSERT_NO_FATAL_FAILURE(wait_tray_setting(true, true));

    ASSERT_NO_FATAL_FAILURE(close_and_expect_hidden());
    wait_until([&] { return seen() == json::array({"visibility:false"}); }, "visibility false");
    EXPECT_FALSE(wait_exit(desktop_, 300ms));
    stop(desktop_);
    stop_xembed_tray();
    desktop_ = Child{};
  }
}

TEST_F(TrayHostsE2e, TheItemFollowsAnXEmbedTrayThatComesLateAndGoes) {
  ASSERT_TRUE(x_.open());
  write_preference(R"({"show_in_menu_bar":true})");
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  ASSERT_EQ(eval("document.getElementById('settings-button').click(); return true"), true);
  ASSERT_NO_FATAL_FAILURE(wait_tray_setting(true, false));
  EXPECT_EQ(tray_settings(), settings_reply(true, false));

  // The tray starts after the program: the item docks, the page hears of it, and closing
  // hides the window.
  ASSERT_NO_FATAL_FAILURE(start_xembed_tray());
  ASSERT_TRUE(wait_running([&] { return x_.item_docked(); }, "the item to dock in the late tray"));
  ASSERT_NO_FATAL_FAILURE(wait_tray_setting(true, true));
  EXPECT_EQ(tray_settings(), settings_reply(true, true));
  ASSERT_NO_FATAL_FAILURE(close_and_expect_hidden());
  // The docked item's menu brings the window back.
  ASSERT_NO_FATAL_FAILURE(open_from_docked_menu());
  ASSERT_TRUE(wait_running([&] { return window_visible(); }, "the window to show from the menu"));
  ASSERT_NO_FATAL_FAILURE(close_and_expect_hidden());

  // The tray ends while the window is hidden: the window comes back, the page says that
  // there is no tray, and the next close ends the program.
  stop_xembed_tray();
  ASSERT_TRUE(wait_running([&] { return window_visible(); }, "the window to show again"));
  ASSERT_NO_FATAL_FAILURE(wait_tray_setting(true, false));
  EXPECT_EQ(tray_settings(), settings_reply(true, false));
  EXPECT_EQ(seen(), json::array({"visibility:false", "visibility:true", "visibility:false", "visibility:true"}));
  ASSERT_TRUE(probe({{"op", "close-window"}, {"window", "main"}}).value("ok", false));
  EXPECT_EQ(wait_exit(desktop_, 60s), std::optional<int>(0)) << "the close left the program running";
  EXPECT_EQ(read_text(preferences()), R"({"show_in_menu_bar":true})");
}

TEST_F(TrayHostsE2e, AWatcherWithoutAHostKeepsTheItemFromTheXEmbedTray) {
  // The tray library registers with a watcher whenever one is on the bus, and then does
  // not dock in the XEmbed tray: with no host to show it, there is no item to close to.
  ASSERT_TRUE(x_.open());
  write_preference(R"({"show_in_menu_bar":true})");
  start_tray_host(false);
  ASSERT_NO_FATAL_FAILURE(start_xembed_tray());
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  wait_record(tray_record(), [](const json& r) { return r.value("asked", 0) > 0; });
  EXPECT_EQ(tray_settings(), settings_reply(true, false));
  ASSERT_TRUE(probe({{"op", "close-window"}, {"window", "main"}}).value("ok", false));
  EXPECT_EQ(wait_exit(desktop_, 60s), std::optional<int>(0)) << "the close left the program running";
}

TEST_F(TrayHostsE2e, LosingTheSessionBusLeavesTheProgramRunning) {
  // The session bus ends while the display stays. The tray and the notifications take it
  // as "no host" and the program goes on; TERM still ends it as before.
  ASSERT_TRUE(x_.open());
  struct Session {
    const char* name;
    bool host;
    bool xembed_tray;
  };
  for (const Session& session : {Session{"a watcher with a host", true, false},
                                 Session{"a watcher without a host beside an XEmbed tray", false, true}}) {
    SCOPED_TRACE(session.name);
    const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + start_bus()};
    write_preference(R"({"show_in_menu_bar":true})");
    start_tray_host(session.host, env);
    start_notifications(env);
    if (session.xembed_tray) {
      ASSERT_NO_FATAL_FAILURE(start_xembed_tray());
    }
    ASSERT_NO_FATAL_FAILURE(start_desktop(fs::path(KESTRUNE_BUILD_DIR) / "kestrune-desktop", env));
    // Everything of ours that uses the bus has it: the tray host watch, the item (when a
    // host shows it) and the notifications.
    wait_record(tray_record(), [](const json& r) { return r.value("asked", 0) > 0; });
    if (session.host) wait_record(tray_record(), [](const json& r) { return live_item(r).is_object(); });
    EXPECT_EQ(tray_settings(), settings_reply(true, session.host));
    EXPECT_EQ(invoke("plugin:notification|is_permission_granted", json::object()), true);

    ASSERT_EQ(kill(bus_.pid, SIGTERM), 0);
    ASSERT_TRUE(wait_exit(bus_, 60s)) << "the bus did not end";
    if (session.host) {
      // The watcher went with the bus: no host; the window is visible.
      ASSERT_TRUE(wait_running([&] { return tray_settings() == settings_reply(true, false); }, "the host to leave"));
    } else {
      // Without a watcher the tray library docks in the XEmbed tray.
      ASSERT_TRUE(wait_running([&] { return x_.item_docked(); }, "the item to dock in the XEmbed tray"));
      ASSERT_TRUE(wait_running([&] { return tray_settings() == settings_reply(true, true); }, "the XEmbed tray to count"));
    }
    EXPECT_EQ(invoke("plugin:notification|is_permission_granted", json::object()), false);
    EXPECT_EQ(invoke("plugin:notification|notify", {{"options", {{"title", "x"}}}}),
              json({{"error", "Could not show the notification."}}));
    EXPECT_TRUE(window_visible());
    EXPECT_FALSE(wait_exit(desktop_, 0ms)) << "the program ended with the bus";

    ASSERT_EQ(kill(desktop_.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(desktop_, 60s), std::optional<int>(143));
    for (Child* child : {&desktop_, &tray_host_, &notifications_, &xembed_tray_, &bus_}) {
      stop(*child);
      *child = Child{};
    }
  }
}

}  // namespace tray_e2e

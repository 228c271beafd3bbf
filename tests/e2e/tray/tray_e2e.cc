// The desktop program's tray item, its preference, the status it shows and the page's
// notifications, end to end, with the fake tray host (a StatusNotifierWatcher) and the
// fake notification server.
#include "tray_e2e_support.h"

namespace tray_e2e {

TEST_F(TrayE2e, SettingShowsTheItemWhoseTitleAndMenuFollowTheStatusAndQuitEndsTheProgram) {
  start_tray_host();
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  // The program asks the session whether a tray host shows items, without waiting for
  // the answer at start-up.
  wait_until([&] { return tray_settings() == settings_reply(false, true); }, "a tray host");
  EXPECT_FALSE(fs::exists(preferences()));

  // A status reported before the item exists is shown once it appears. (The page itself
  // reports its own status too, so the record's history is what counts.)
  EXPECT_EQ(invoke("menu_bar_health", {{"label", "Protected"}, {"attention", true}}), nullptr);
  EXPECT_EQ(invoke("menu_bar_settings", {{"enabled", true}})["enabled"], true);
  EXPECT_EQ(read_text(preferences()), R"({"show_in_menu_bar":true})");
  // The page reports its own status ("Status unavailable": no sensor here) on its own
  // timer, and such a report may land between ours and the item's creation; reporting
  // once more after creation keeps the check free of that race.
  EXPECT_EQ(invoke("menu_bar_health", {{"label", "Protected"}, {"attention", true}}), nullptr);
  wait_title("Protected");
  json item = live_item(read_json(tray_record()));
  EXPECT_EQ(item["id"], "kestrune-menu-bar");
  EXPECT_TRUE(fs::exists(item.value("icon_name", ""))) << item.dump();
  // The status entry always shows what the title shows.
  const json summary = menu_summary(item);
  EXPECT_EQ("Kestrune: " + summary[0][0].get<std::string>(), item["title"]);
  EXPECT_EQ(summary[0][1], false);
  EXPECT_EQ(json(std::vector<json>(summary.begin() + 1, summary.end())),
            json::parse(R"([["Open Kestrune",true],"---",
                ["Quitting does not stop the sensor",false],["Quit Kestrune",true]])"));

  // Each valid report changes both places; a refused one changes nothing.
  EXPECT_EQ(invoke("menu_bar_health", {{"label", "Sensor stopped"}, {"attention", false}}),
            nullptr);
  wait_title("Sensor stopped");
  EXPECT_EQ(invoke("menu_bar_health", {{"label", "a\u0085b"}, {"attention", false}}),
            json({{"error", "Invalid tray status."}}));
  EXPECT_EQ(invoke("menu_bar_health", {{"label", std::string(161, 'x')}, {"attention", false}}),
            json({{"error", "Invalid tray status."}}));
  EXPECT_EQ(invoke("menu_bar_settings", {{"enabled", true}})["enabled"], true);  // no second item
  const std::string history = read_json(tray_record())["events"].dump();
  EXPECT_EQ(history.find("a\u0085b"), std::string::npos) << history;
  EXPECT_EQ(history.find("xxxxxxxxxx"), std::string::npos) << history;

  // The ticker's step reaches the page as a plain event while the item exists.
  wait_until([&] { return seen().dump().find("background:Event") != std::string::npos; },
             "the background status event");
  EXPECT_EQ(read_json(tray_record())["items"].size(), 1u);

  // Without a notification server there is nothing to grant and nothing to show.
  EXPECT_EQ(invoke("plugin:notification|is_permission_granted", json::object()), false);
  EXPECT_EQ(invoke("plugin:notification|notify", {{"options", {{"title", "x"}}}}),
            json({{"error", "Could not show the notification."}}));

  tell(tray_host_, "click Quit Kestrune");
  EXPECT_EQ(wait_exit(desktop_, 20s), 0);
  wait_record(tray_record(), [](const json& r) { return r["items"][0].value("gone", false); });
}

TEST_F(TrayE2e, WithTheTrayOnClosingHidesTheWindowAndTheMenuShowsItAgain) {
  fs::create_directories(preferences().parent_path());
  std::ofstream(preferences()) << R"( {"show_in_menu_bar": true, "other": [1]} )";
  start_tray_host();
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  json item = live_item(wait_record(tray_record(), [](const json& r) {
    return live_item(r).is_object();
  }));
  EXPECT_EQ(item["id"], "kestrune-menu-bar");
  EXPECT_EQ(item["title"], "Kestrune: " + item["menu"][0]["label"].get<std::string>());
  // Reading the preference at start-up does not rewrite it.
  EXPECT_EQ(read_text(preferences()), R"( {"show_in_menu_bar": true, "other": [1]} )");

  ASSERT_TRUE(probe({{"op", "close-window"}, {"window", "main"}}).value("ok", false));
  wait_until([&] { return !window_visible(); }, "the window to hide");
  wait_until([&] { return seen() == json::array({"visibility:false"}); }, "visibility false");
  EXPECT_FALSE(wait_exit(desktop_, 300ms));

  tell(tray_host_, "click Open Kestrune");
  wait_until([&] { return window_visible(); }, "the window to show");
  wait_until([&] { return seen() == json::array({"visibility:false", "visibility:true"}); },
             "visibility true");

  // Turning the tray off writes the file first, then the item leaves; closing ends the
  // program.
  EXPECT_EQ(invoke("menu_bar_settings", {{"enabled", false}})["enabled"], false);
  EXPECT_EQ(read_text(preferences()), R"({"show_in_menu_bar":false})");
  wait_record(tray_record(), [](const json& r) { return live_item(r).is_null(); });
  ASSERT_TRUE(probe({{"op", "close-window"}, {"window", "main"}}).value("ok", false));
  EXPECT_EQ(wait_exit(desktop_, 20s), 0);
}

TEST_F(TrayE2e, UnwritablePreferenceLeavesNoItem) {
  // The configuration folder is a file: the setting cannot be saved.
  fs::create_directories(preferences().parent_path().parent_path());
  std::ofstream(preferences().parent_path()) << "not a folder";
  start_tray_host();
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  wait_until([&] { return tray_settings() == settings_reply(false, true); }, "a tray host");
  EXPECT_EQ(invoke("menu_bar_settings", {{"enabled", true}}),
            json({{"error", "Could not save the tray setting. Try again."}}));
  EXPECT_EQ(invoke("menu_bar_settings", json::object())["enabled"], false);
  // An item that was built for the attempt has left again (the host hears of it
  // through its own signals, after the refusal has reached the page).
  wait_record(tray_record(), [](const json& r) { return live_item(r).is_null(); });
}

TEST_F(TrayE2e, WithoutAVisibleTrayTheSettingSaysSoAndClosingEndsTheProgram) {
  // Sessions in which no tray item can be seen. The setting stays on as the user chose it,
  // the page says that there is no tray, and closing the window ends the program instead
  // of leaving it running with neither a window nor an item.
  struct Session {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> env;
  };
  const std::vector<Session> sessions = {
      {"no tray host at all", [] {}, {}},
      {"a watcher without a host", [&] { start_tray_host(false); }, {}},
      // Owns the watcher's name and never answers: the program may not wait for it.
      {"a watcher that does not answer",
       [&] {
         start_tray_host(true);
         ASSERT_EQ(kill(tray_host_.pid, SIGSTOP), 0);
       },
       {}},
      {"no session bus", [] {}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string()}},
  };
  const std::string chosen = R"({"show_in_menu_bar":true})";
  for (const Session& session : sessions) {
    SCOPED_TRACE(session.name);
    write_preference(chosen);
    ASSERT_NO_FATAL_FAILURE(session.prepare());
    ASSERT_NO_FATAL_FAILURE(start_desktop(fs::path(KESTRUNE_BUILD_DIR) / "kestrune-desktop", session.env));
    EXPECT_EQ(tray_settings(), settings_reply(true, false));
    ASSERT_EQ(eval("document.getElementById('settings-button').click(); return true"), true);
    wait_tray_setting(true, false);

    ASSERT_TRUE(probe({{"op", "close-window"}, {"window", "main"}}).value("ok", false));
    EXPECT_EQ(wait_exit(desktop_, 60s), std::optional<int>(0)) << "the close left the program running";
    EXPECT_EQ(read_text(preferences()), chosen);
    stop(desktop_);
    if (tray_host_.pid > 0) kill(tray_host_.pid, SIGCONT);
    stop(tray_host_);
    desktop_ = Child{};
    tray_host_ = Child{};
  }
}

TEST_F(TrayE2e, TheItemFollowsATrayHostThatComesAndGoes) {
  start_tray_host(false);
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  ASSERT_EQ(eval("document.getElementById('settings-button').click(); return true"), true);
  wait_tray_setting(false, false);

  // Turned on without a host: the choice is saved and kept, and no item is made for
  // nobody to see.
  ASSERT_EQ(eval("document.getElementById('tray-checkbox').click(); return true"), true);
  wait_until([&] { return read_text(preferences()) == R"({"show_in_menu_bar":true})"; }, "the saved setting");
  wait_until([&] { return eval("return document.getElementById('tray-checkbox').disabled") == json(false); },
             "the change to finish");
  wait_tray_setting(true, false);
  EXPECT_EQ(tray_settings(), settings_reply(true, false));
  EXPECT_TRUE(read_json(tray_record())["items"].empty());

  // A host comes: the item shows, the page says so, and closing hides the window.
  tell(tray_host_, "host on");
  wait_record(tray_record(), [](const json& r) { return live_item(r).is_object(); });
  wait_tray_setting(true, true);
  EXPECT_EQ(tray_settings(), settings_reply(true, true));
  ASSERT_TRUE(probe({{"op", "close-window"}, {"window", "main"}}).value("ok", false));
  wait_until([&] { return !window_visible(); }, "the window to hide");
  wait_until([&] { return seen() == json::array({"visibility:false"}); }, "visibility false");
  EXPECT_FALSE(wait_exit(desktop_, 300ms));

  // The host goes while the window is hidden: the item leaves, and the window comes back
  // rather than leave the program running unseen.
  tell(tray_host_, "host off");
  wait_record(tray_record(), [](const json& r) { return live_item(r).is_null(); });
  wait_until([&] { return window_visible(); }, "the window to show again");
  wait_until([&] { return seen() == json::array({"visibility:false", "visibility:true"}); }, "visibility true");
  wait_tray_setting(true, false);
  EXPECT_EQ(tray_settings(), settings_reply(true, false));

  // The next close ends the program; the choice stays saved for a session with a tray.
  ASSERT_TRUE(probe({{"op", "close-window"}, {"window", "main"}}).value("ok", false));
  EXPECT_EQ(wait_exit(desktop_, 60s), std::optional<int>(0)) << "the close left the program running";
  EXPECT_EQ(read_text(preferences()), R"({"show_in_menu_bar":true})");
}

TEST_F(TrayE2e, AWatcherThatAnswersLateIsBelievedOnceItAnswers) {
  write_preference(R"({"show_in_menu_bar":true})");
  start_tray_host(true);
  ASSERT_EQ(kill(tray_host_.pid, SIGSTOP), 0);
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  EXPECT_EQ(tray_settings(), settings_reply(true, false));
  // Whether the program's question is still waiting or has given up, the answer that
  // comes is taken.
  ASSERT_EQ(kill(tray_host_.pid, SIGCONT), 0);
  wait_record(tray_record(), [](const json& r) { return live_item(r).is_object(); });
  wait_until([&] { return tray_settings() == settings_reply(true, true); }, "the late answer");
  ASSERT_TRUE(probe({{"op", "close-window"}, {"window", "main"}}).value("ok", false));
  wait_until([&] { return !window_visible(); }, "the window to hide");
  EXPECT_FALSE(wait_exit(desktop_, 300ms));
}

TEST_F(TrayE2e, PreferenceFileThatIsAFifoLeavesTheItemOffAndTheWindowComes) {
  // Read at start-up on the main thread: a read that waited for a writer would keep
  // the window from ever appearing.
  fs::create_directories(preferences().parent_path());
  ASSERT_EQ(mkfifo(preferences().c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  wait_until([&] { return window_visible(); }, "the window is shown");
  EXPECT_EQ(invoke("menu_bar_settings", json::object())["enabled"], false);
  struct stat st {};
  ASSERT_EQ(lstat(preferences().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the file was replaced";
}

TEST_F(TrayE2e, NotificationIsShownAndItsActionReachesThePageWhichShowsTheWindow) {
  fs::create_directories(preferences().parent_path());
  std::ofstream(preferences()) << R"({"show_in_menu_bar":true})";
  start_tray_host();
  start_notifications();
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  EXPECT_EQ(invoke("plugin:notification|is_permission_granted", json::object()), true);
  EXPECT_EQ(invoke("plugin:notification|request_permission", json::object()), "granted");
  // As the page does: on an action, bring the window forward.
  EXPECT_EQ(eval(R"(window.__actions = [];
      const channel = window.__KESTRUNE__.transformCallback(m => {
        __actions.push(m);
        window.__KESTRUNE__.invoke('sensor_request', {request: {action: 'alerts.focus'}});
      });
      window.__channel = channel;
      const id = await window.__KESTRUNE__.invoke('plugin:notification|register_listener',
          {event: 'actionPerformed', handler: '__CHANNEL__:' + channel});
      return id === channel;)"),
            true);
  EXPECT_EQ(invoke("plugin:notification|notify", {{"options", json::object()}}),
            json({{"error", "Invalid notification."}}));
  EXPECT_EQ(invoke("plugin:notification|notify",
                   {{"options",
                     {{"title", "2 new security alerts"},
                      {"body", "Your security team sent instructions."},
                      {"extra", {{"scope", "org-1"}, {"alert_id", "a-7"}}}}}}),
            nullptr);
  const json shown = wait_record(notification_record(), [](const json& r) {
    return !r["notifications"].empty();
  })["notifications"][0];
  EXPECT_EQ(shown["app_name"], "Kestrune");
  EXPECT_EQ(shown["summary"], "2 new security alerts");
  EXPECT_EQ(shown["body"], "Your security team sent instructions.");
  EXPECT_EQ(shown["actions"][0], "default");

  wait_record(tray_record(), [](const json& r) { return live_item(r).is_object(); });
  ASSERT_TRUE(probe({{"op", "close-window"}, {"window", "main"}}).value("ok", false));
  wait_until([&] { return !window_visible(); }, "the window to hide");
  tell(notifications_, "action default");
  wait_until([&] { return eval("return __actions.length") == json(1); }, "the action");
  wait_until([&] { return window_visible(); }, "the window to show");
  EXPECT_EQ(eval("return __actions[0]"), json::parse(R"({"actionId":"default",
      "notification":{"id":1,"title":"2 new security alerts",
      "body":"Your security team sent instructions.",
      "extra":{"scope":"org-1","alert_id":"a-7"}}})"));

  // A removed listener hears nothing more: a listener registered after it hears the
  // next action, and by then the removed one would have heard it too.
  EXPECT_EQ(invoke("plugin:notification|remove_listener",
                   {{"event", "actionPerformed"}, {"channelId", eval("return window.__channel")}}),
            nullptr);
  EXPECT_EQ(eval(R"(window.__later = [];
      const channel = window.__KESTRUNE__.transformCallback(m => __later.push(m));
      await window.__KESTRUNE__.invoke('plugin:notification|register_listener',
          {event: 'actionPerformed', handler: '__CHANNEL__:' + channel});
      return true;)"),
            true);
  EXPECT_EQ(invoke("plugin:notification|notify", {{"options", {{"title", "Again"}}}}), nullptr);
  wait_record(notification_record(), [](const json& r) { return r["notifications"].size() == 2; });
  tell(notifications_, "action default");
  wait_until([&] { return eval("return __later.length") == json(1); }, "the later listener");
  EXPECT_EQ(eval("return __actions.length"), json(1));
}

TEST_F(TrayE2e, LocalDashboardSignInHandsTheSessionToTheBrowserOnce) {
  const fs::path install = make_install();
  const std::string session = "kdsh_" + std::string(43, 'Z');
  const std::string nonce = "n0nce-" + std::string(37, 'x');
  std::ofstream(install / "sensor" / "scenario.json")
      << json{{"log", "calls.jsonl"},
              {"desktop-bridge",
               {{"local-runtime.dashboard",
                 {{"reply", {{"ok", true}, {"data", {{"session", session}, {"nonce", nonce}}}}}}}}}}
             .dump();
  ASSERT_NO_FATAL_FAILURE(start_desktop(install / "kestrune-desktop"));

  EXPECT_EQ(invoke("sensor_request",
                   {{"request", {{"action", "desktop.dashboard"}, {"server_url", "HTTP://LocalHost:8080"}}}}),
            nullptr);
  const std::string opened = read_text(dir_ / "opened");
  ASSERT_TRUE(opened.starts_with("http://localhost:") && opened.ends_with("/" + nonce + "\n"))
      << opened;
  const std::string answer = read_text(dir_ / "answer");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 303 See Other\r\n")) << answer;
  EXPECT_NE(answer.find("Location: http://localhost:8080/\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Set-Cookie: kestrune_session=" + session +
                        "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000\r\n"),
            std::string::npos)
      << answer;
  const std::string calls = read_text(install / "sensor" / "calls.jsonl");
  EXPECT_NE(calls.find(R"({\"action\":\"local-runtime.dashboard\"})"), std::string::npos) << calls;

  // One answer only: the port closes after it.
  const int port = std::stoi(opened.substr(17, opened.find('/', 17) - 17));
  wait_until(
      [&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool refused =
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno == ECONNREFUSED;
        close(fd);
        return refused;
      },
      "the hand-off port to close");

  // Any other origin goes to the browser as it is, normalised; a path is refused.
  EXPECT_EQ(invoke("sensor_request", {{"request", {{"action", "desktop.dashboard"},
                                                   {"server_url", "https://Dash.Example.com:443"}}}}),
            nullptr);
  EXPECT_TRUE(read_text(dir_ / "opened").ends_with("\nhttps://dash.example.com/\n"));
  EXPECT_EQ(invoke("sensor_request", {{"request", {{"action", "desktop.dashboard"},
                                                   {"server_url", "https://dash.example.com/x"}}}}),
            json({{"error", "The dashboard address must be an HTTP(S) server origin."}}));
}

TEST_F(TrayE2e, DemoAlertOpensNotifiesAndIsAcknowledged) {
  // The demo installation: the program beside the demo sensor, which lists one new and
  // one acknowledged alert.
  const fs::path install = make_install();
  json scenario = read_json(KESTRUNE_DEMO_SCENARIO);
  ASSERT_TRUE(scenario.is_object());
  scenario["log"] = "calls.jsonl";
  const json listed = scenario["desktop-bridge"]["alerts.list"]["reply"]["data"];
  const json fresh = listed["items"][0];
  ASSERT_TRUE(fresh["acknowledged_at"].is_null() && fresh["received_at"].is_null()) << fresh.dump();
  std::ofstream(install / "sensor" / "scenario.json") << scenario.dump();
  start_notifications();
  ASSERT_NO_FATAL_FAILURE(start_desktop(install / "kestrune-desktop"));

  // The new alert raises one notification and opens in its dialog at once.
  const json shown = wait_record(notification_record(), [](const json& r) {
    return !r["notifications"].empty();
  })["notifications"][0];
  EXPECT_EQ(shown["summary"], fresh["title"]);
  EXPECT_EQ(shown["body"], "Your security team sent instructions. Open Kestrune to review them.");
  const std::string dialog_state = R"(const d = document.getElementById('alert-dialog');
      return [d.open, document.getElementById('alert-title').textContent,
              document.getElementById('alerts-button').textContent,
              document.getElementById('alert-acknowledge').textContent];)";
  wait_until([&] { return eval(dialog_state) == json::array({true, fresh["title"], "Alerts (1)", "Acknowledge"}); },
             "the alert dialog");

  // Acknowledgement reaches the sensor and the page shows it.
  EXPECT_EQ(eval("document.getElementById('alert-acknowledge').click(); return true"), true);
  wait_until([&] { return eval(dialog_state) == json::array({true, fresh["title"], "Alerts", "Done"}); },
             "the acknowledgement");
  std::vector<json> requests;
  std::istringstream calls(read_text(install / "sensor" / "calls.jsonl"));
  for (std::string line; std::getline(calls, line);) {
    const json record = json::parse(line, nullptr, false);
    if (record.is_object() && record["stdin"].is_string()) {
      const json request = json::parse(record["stdin"].get<std::string>(), nullptr, false);
      if (request.value("action", "").starts_with("alerts.")) requests.push_back(request);
    }
  }
  const json receipt = {{"action", "alerts.received"},
                        {"params", {{"ids", {fresh["id"]}}, {"scope", listed["scope"]}}}};
  const json acknowledgement = {{"action", "alerts.acknowledge"},
                                {"params", {{"id", fresh["id"]}, {"scope", listed["scope"]}}}};
  EXPECT_NE(std::find(requests.begin(), requests.end(), receipt), requests.end()) << json(requests).dump();
  EXPECT_NE(std::find(requests.begin(), requests.end(), acknowledgement), requests.end()) << json(requests).dump();

  // "Done" closes the dialog; acting on the notification opens the alert again.
  EXPECT_EQ(eval("document.getElementById('alert-acknowledge').click(); return true"), true);
  wait_until([&] { return eval(dialog_state)[0] == false; }, "the dialog to close");
  tell(notifications_, "action default");
  wait_until([&] { return eval(dialog_state)[0] == true; }, "the alert to open again");
  EXPECT_EQ(read_json(notification_record())["notifications"].size(), 1u);
}

TEST_F(TrayE2e, AcknowledgementHoldsWhenAListArrivesBeforeDuringOrAfterIt) {
  // Three new alerts, each acknowledged in one order against a list the page takes in:
  // the first after a list, the second while a list is taken in (the list holds the
  // sensor gate until the acknowledgement is asked, so it is answered first), the third
  // before one. The sensor's list never carries an acknowledgement (its answer is made
  // as if before each): the page's own confirmation stands.
  const fs::path install = make_install();
  json scenario = read_json(KESTRUNE_DEMO_SCENARIO);
  ASSERT_TRUE(scenario.is_object());
  json& bridge = scenario["desktop-bridge"];
  json list = bridge["alerts.list"]["reply"];
  const json model = list["data"]["items"][0];
  list["data"]["items"] = json::array();
  for (const char* id : {"00000000-0000-4000-8000-00000000000a", "00000000-0000-4000-8000-00000000000b",
                         "00000000-0000-4000-8000-00000000000c"}) {
    json item = model;
    item["id"] = id;
    item["title"] = std::string("Alert ") + id[std::strlen(id) - 1];
    list["data"]["items"].push_back(item);
  }
  // While the file `hold-list` exists, a list tells that it began and waits for
  // `release-list`.
  bridge["alerts.list"] = {{"reply", list},
                           {"cases", {{{"exists", "hold-list"},
                                       {"behaviour", {{"started_file", "list-started"},
                                                      {"wait_for_file", "release-list"},
                                                      {"remove_files", {"hold-list", "release-list"}},
                                                      {"reply", list}}}}}}};
  bridge["alerts.received"] = {{"reply", {{"ok", true}, {"data", {{"items", json::array()}}}}}};
  std::ofstream(install / "sensor" / "scenario.json") << scenario.dump();
  start_notifications();
  ASSERT_NO_FATAL_FAILURE(start_desktop(install / "kestrune-desktop"));

  const std::string state = R"(const d = document.getElementById('alert-dialog');
      return [d.open, document.getElementById('alert-title').textContent,
              document.getElementById('alert-acknowledge').textContent,
              document.getElementById('alert-receipt').textContent,
              document.getElementById('alerts-button').textContent];)";
  const std::string acknowledged = "Receipt acknowledged. Follow the instructions above.";
  // Nothing under way: no list, no acknowledgement.
  const std::string idle = "return !document.getElementById('alerts-refresh').disabled && "
                           "!document.getElementById('alert-acknowledge').disabled";
  const auto click = [&](const std::string& selector) {
    ASSERT_EQ(eval("document.querySelector(" + json(selector).dump() + ").click(); return true"), true)
        << selector;
  };
  const auto open_from_inbox = [&](const char* letter) {
    click("#alerts-button");
    click(std::string(".alerts-row[data-id$='") + letter + "']");
  };
  wait_until([&] { return eval(state) == json::array({true, "Alert a", "Acknowledge",
                                                      "Confirms receipt only. Follow the instructions above.",
                                                      "Alerts (3)"}); },
             "the first alert's dialog");
  wait_until([&] { return eval(idle) == json(true); }, "the first list");

  // Before: a list is taken in, then the first alert is acknowledged.
  click("#alerts-refresh");
  wait_until([&] { return eval(idle) == json(true); }, "the list");
  click("#alert-acknowledge");
  wait_until([&] { return eval(idle) == json(true); }, "the first acknowledgement");
  EXPECT_EQ(eval(state), json::array({true, "Alert a", "Done", acknowledged, "Alerts (2)"}));

  // During: a list is asked and holds the gate; the second alert's acknowledgement is
  // asked behind it; the list is answered and taken in, then the acknowledgement.
  click("#alert-done");
  std::ofstream(install / "sensor" / "hold-list").flush();
  click("#alerts-refresh");
  wait_until([&] { return fs::exists(install / "sensor" / "list-started"); }, "the held list");
  open_from_inbox("b");
  click("#alert-acknowledge");
  EXPECT_EQ(eval("return document.getElementById('alert-acknowledge').disabled"), true);
  std::ofstream(install / "sensor" / "release-list").flush();
  wait_until([&] { return eval(idle) == json(true); }, "the list and the second acknowledgement");
  EXPECT_FALSE(fs::exists(install / "sensor" / "hold-list"));
  EXPECT_EQ(eval(state), json::array({true, "Alert b", "Done", acknowledged, "Alerts (1)"}));

  // After: the third alert is acknowledged, then a list comes.
  click("#alert-close");
  wait_until([&] { return eval("return document.getElementById('alerts-inbox').open") == json(true); },
             "the inbox again");
  click(".alerts-row[data-id$='c']");
  click("#alert-acknowledge");
  wait_until([&] { return eval(idle) == json(true); }, "the third acknowledgement");
  click("#alerts-refresh");
  wait_until([&] { return eval(idle) == json(true); }, "the last list");
  EXPECT_EQ(eval(state), json::array({true, "Alert c", "Done", acknowledged, "Alerts"}));
  EXPECT_EQ(eval("return [...document.querySelectorAll('.alerts-row-meta')].map((m) => m.textContent.endsWith(' · Acknowledged'))"),
            json::array({true, true, true}));
}

}  // namespace tray_e2e

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing && !std::getenv(tray_e2e::kSessionMark)) return tray_e2e::run_in_session(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The test probe: compiled in only when the program is built for tests
// (KESTRUNE_TEST_BUILD), and active only when KESTRUNE_TEST_PROBE names a socket path.
//
// A driver connects to the socket, writes one JSON object on one line and reads one
// JSON line back, {"ok":true,"value":…} or {"ok":false,"error":"…"}. Requests:
//   {"op":"eval","window":"main","script":"return document.title"}
//        runs the script as the body of an async function in the window's page
//   {"op":"eval-after-load","window":"main","script":"…"}
//        the same, once the window's first page from the program's origin has finished
//        loading: a driver that waits for the page need not poll it (every poll would
//        be work for the web process while it loads)
//   {"op":"geometry","window":"main"}   title, visibility, focus, sizes, position, url,
//        scale factor and view scale, and the notice shown in place of the page
//   {"op":"invoke","window":"main","command":"fit_window","args":{...}}
//        dispatches a command as if the access rules admitted it for that label
//   {"op":"open-window","label":"other","from":"main"}  another window, same page
//   {"op":"close-window","window":"main"}  a close request, as the close button
//   {"op":"minimize","window":"main"} / {"op":"hide-window","window":"main"}
//   {"op":"channel","window":"main","channel":"__CHANNEL__:1","messages":[…]}
//        sends the messages to a page channel from another thread
//   {"op":"windows"}                       the labels of the open windows
//   {"op":"long-answers","window":"main"}  the long answers waiting for the window's
//        page to take them: {"answers": n, "bytes": bytes of the pieces not taken}
//
// KESTRUNE_TEST_EXIT_HOLD (a FIFO) holds the program at the start of its end instead
// (hold_exit_for_test, app_core.h).

#include "shell/app_core.h"

#ifdef KESTRUNE_TEST_BUILD

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "shell/window.h"

namespace kestrune::shell {

namespace {

struct Probe {
  int fd = -1;
  std::weak_ptr<AppCore> app;
};

void reply(int client, const Json& answer) {
  std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::send(client, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(client);
}

Json ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json error(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

struct EvalCall {
  int client;
};

void eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<EvalCall*>(data);
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (value == nullptr) {
    reply(call->client, error(err ? err->message : "evaluation failed"));
    if (err) g_error_free(err);
  } else {
    Json out = nullptr;
    if (!jsc_value_is_undefined(value)) {
      if (char* text = jsc_value_to_json(value, 0)) {
        out = Json::parse(text, nullptr, false);
        if (out.is_discarded()) out = nullptr;
        g_free(text);
      }
    }
    g_object_unref(value);
    reply(call->client, ok(out));
  }
  delete call;
}

void run_eval(WebKitWebView* view, const std::string& script, int client) {
  webkit_web_view_call_async_javascript_function(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                 nullptr, nullptr, nullptr, eval_done, new EvalCall{client});
}

// Whether a view has finished loading a page from the program's origin; set from the
// view's own signal, connected when the probe starts.
constexpr const char* kLoadedKey = "kestrune-probe-loaded";

struct LoadWaiter {
  int client;
  std::string script;
  gulong handler = 0;
};

void on_load_for_waiter(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* waiter = static_cast<LoadWaiter*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !on_app_origin(webkit_web_view_get_uri(view))) return;
  run_eval(view, waiter->script, waiter->client);
  waiter->client = -1;
  g_signal_handler_disconnect(view, waiter->handler);  // frees the waiter
}

void free_waiter(gpointer data, GClosure*) {
  auto* waiter = static_cast<LoadWaiter*>(data);
  if (waiter->client >= 0) reply(waiter->client, error("the window closed before its page loaded"));
  delete waiter;
}

void mark_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED && on_app_origin(webkit_web_view_get_uri(view)))
    g_object_set_data(G_OBJECT(view), kLoadedKey, GINT_TO_POINTER(1));
}

void handle(const std::shared_ptr<AppCore>& core, int client, const Json& request) {
  App app(core);
  std::string op = request.value("op", "");
  std::string label = request.value("window", "main");
  if (op == "windows") {
    Json labels = Json::array();
    for (auto& w : app.windows()) labels.push_back(w.label);
    return reply(client, ok(labels));
  }
  if (op == "open-window") {
    std::string from = request.value("from", "main");
    for (const auto& config : core->config.windows) {
      if (config.label != from) continue;
      WindowConfig copy = config;
      copy.label = request.value("label", "other");
      auto made = app.create_window(copy);
      return reply(client, made ? ok(nullptr) : error(made.error()));
    }
    return reply(client, error("no window entry " + from));
  }
  if (op == "invoke") {
    Invocation invocation;
    invocation.command = request.value("command", "");
    if (request.contains("args")) invocation.args = request["args"];
    auto found = app.window(label);
    invocation.window = found ? *found : Window{label, nullptr};
    invocation.responder = Responder::with_callback([client](bool good, std::string text) {
      if (!good) return reply(client, error(std::move(text)));
      Json value = Json::parse(text, nullptr, false);
      reply(client, ok(value.is_discarded() ? Json(nullptr) : value));
    });
    invocation.channel_from = [](const Json&) -> std::optional<Channel> { return std::nullopt; };
    app.dispatch(std::move(invocation));
    return;
  }
  auto window = app.window(label);
  if (!window) return reply(client, error("no window " + label));
  if (op == "eval") return run_eval(window->core->view, request.value("script", ""), client);
  if (op == "eval-after-load") {
    WebKitWebView* view = window->core->view;
    if (g_object_get_data(G_OBJECT(view), kLoadedKey) != nullptr)
      return run_eval(view, request.value("script", ""), client);
    auto* waiter = new LoadWaiter{client, request.value("script", "")};
    waiter->handler = g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_for_waiter), waiter, free_waiter,
                                            GConnectFlags(0));
    return;
  }
  if (op == "channel") {
    // Sends the messages in order from another thread, as a command task does.
    auto channel = channel_for(core, window->core, request.value("channel", Json()));
    if (!channel) return reply(client, error("not a channel"));
    Json messages = request.value("messages", Json::array());
    std::thread([channel = *channel, messages, client] {
      for (const auto& m : messages) {
        if (auto sent = channel.send(m); !sent) return reply(client, error(sent.error()));
      }
      reply(client, ok(nullptr));
    }).detach();
    return;
  }
  if (op == "context-menu") {
    // The menu WebKit would offer on a link in an editable page, through the view's own
    // signal: which entries are left, and whether the menu is suppressed.
    const std::pair<WebKitContextMenuAction, const char*> offered[] = {
        {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "back"},
        {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, "forward"},
        {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "reload"},
        {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, "open-link"},
        {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, "download-link"},
        {WEBKIT_CONTEXT_MENU_ACTION_COPY, "copy"},
        {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "paste"},
        {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "select-all"},
    };
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (const auto& [action, name] : offered)
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
    auto* hit = static_cast<WebKitHitTestResult*>(g_object_new(WEBKIT_TYPE_HIT_TEST_RESULT, "context",
                                                              WEBKIT_HIT_TEST_RESULT_CONTEXT_LINK, "link-uri",
                                                              "https://sensor.invalid/file", nullptr));
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.button = 3;
    gboolean handled = FALSE;
    g_signal_emit_by_name(window->core->view, "context-menu", menu, event, hit, &handled);
    Json left = Json::array();
    for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
      auto action = webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(it->data));
      for (const auto& [known, name] : offered)
        if (known == action) left.push_back(name);
    }
    gdk_event_free(event);
    g_object_unref(hit);
    g_object_unref(menu);
    return reply(client, ok(Json{{"handled", handled == TRUE}, {"left", left}}));
  }
  if (op == "long-answers") {
    const LongAnswers& answers = window->core->answers;
    return reply(client, ok(Json{{"answers", answers.size()}, {"bytes", answers.held_bytes()}}));
  }
  if (op == "minimize") {
    gtk_window_iconify(GTK_WINDOW(window->core->window));
    return reply(client, ok(nullptr));
  }
  if (op == "hide-window") {
    auto hidden = window_hide(*window);
    return reply(client, hidden ? ok(nullptr) : error(hidden.error()));
  }
  if (op == "close-window") {
    auto closed = window_close(*window);
    return reply(client, closed ? ok(nullptr) : error(closed.error()));
  }
  if (op == "geometry") {
    Json g;
    g["label"] = window->label;
    if (auto t = window_title(*window)) g["title"] = *t;
    if (auto v = window_visible(*window)) g["visible"] = *v;
    if (auto f = window_focused(*window)) g["focused"] = *f;
    if (auto r = window_resizable(*window)) g["resizable"] = *r;
    if (auto s = window_scale_factor(*window)) g["scale"] = *s;
    if (auto v = window_view_scale(*window)) g["view_scale"] = *v;
    if (auto i = window_inner_size(*window)) g["inner"] = {{"width", i->width}, {"height", i->height}};
    if (auto o = window_outer_size(*window)) g["outer"] = {{"width", o->width}, {"height", o->height}};
    if (auto p = window_outer_position(*window)) g["position"] = {{"x", p->x}, {"y", p->y}};
    if (auto a = window_monitor_work_area(*window))
      g["work_area"] = {{"x", a->x}, {"y", a->y}, {"width", a->width}, {"height", a->height}};
    if (auto u = window_url(*window)) g["url"] = *u;
    g["opened"] = {{"width", window->core->opened_width}, {"height", window->core->opened_height}};
    if (window->core->page_notice) g["notice"] = gtk_label_get_text(GTK_LABEL(window->core->page_notice));
    if (window->core->view) {
      int w = 0, h = 0;
      gtk_widget_get_size_request(GTK_WIDGET(window->core->view), &w, &h);
      GtkAllocation alloc;
      gtk_widget_get_allocation(GTK_WIDGET(window->core->view), &alloc);
      g["view"] = {{"width", alloc.width}, {"height", alloc.height}};
    }
    return reply(client, ok(g));
  }
  reply(client, error("unknown op " + op));
}

gboolean on_probe(gint fd, GIOCondition, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  struct timeval tv {5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(client, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  Json request = Json::parse(line.substr(0, line.find('\n')), nullptr, false);
  auto core = probe->app.lock();
  if (!core || !request.is_object()) {
    reply(client, error("bad request"));
    return G_SOURCE_CONTINUE;
  }
  handle(core, client, request);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start_test_probe(App& app) {
  const char* path = std::getenv("KESTRUNE_TEST_PROBE");
  if (path == nullptr || *path == '\0') return;
  // The socket is made under a name of its own and takes the driver's name only once it
  // listens: a driver that sees the name can connect at once.
  const std::string made = std::string(path) + ".new";
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (made.size() >= sizeof(addr.sun_path)) return;
  std::strcpy(addr.sun_path, made.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::unlink(made.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0 ||
      ::rename(made.c_str(), path) != 0) {
    if (fd >= 0) ::close(fd);
    ::unlink(made.c_str());
    return;
  }
  for (const auto& window : app.windows())
    if (window.core->view) g_signal_connect(window.core->view, "load-changed", G_CALLBACK(mark_loaded), nullptr);
  auto* probe = new Probe{fd, app.core()->self};  // lives as long as the process
  g_unix_fd_add(fd, G_IO_IN, on_probe, probe);
}

void hold_exit_for_test() {
  const char* path = std::getenv("KESTRUNE_TEST_EXIT_HOLD");
  if (path == nullptr || *path == '\0') return;
  int fd = -1;
  do fd = ::open(path, O_RDONLY | O_CLOEXEC);  // until the driver opens it for writing
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;  // the driver closed it
  }
  ::close(fd);
}

}  // namespace kestrune::shell

#else

namespace kestrune::shell {
void start_test_probe(App&) {}
void hold_exit_for_test() {}
}  // namespace kestrune::shell

#endif

#include "shell/window.h"

#include <gdk/gdkx.h>
// X11 defines Status as a macro; ours is kestrune::Status.
#undef Status
#include <libsoup/soup.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "os/inherited_state.h"
#include "os/memory.h"
#include "os/paths.h"
#include "shell/app_core.h"
#include "shell/display_loss.h"
#include "os/program_output.h"

namespace kestrune::shell {

bool on_app_origin(const char* uri) {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool ours = scheme != nullptr && std::string_view(scheme) == kAppScheme && host != nullptr &&
              std::string_view(host) == "localhost" && g_uri_get_port(parsed) == -1 &&
              g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ours;
}

namespace {

const char* const kMessageHandler = "kestrune";

// ---- The app scheme ----------------------------------------------------------------

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<AppCore>*>(data);
  auto core = weak->lock();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GError* error = nullptr;
  if (!core || !core->config.serve_asset || !on_app_origin(uri)) {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  std::string path = parsed ? g_uri_get_path(parsed) : "/";
  if (parsed) g_uri_unref(parsed);

  AssetResponse answer = core->config.serve_asset(path);
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void free_weak_app(gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); }

// The web engine's script engine takes these ranges of addresses as it starts, each in
// one piece, and aborts the process when the system refuses one: 4 GiB for its
// structures (placed on a boundary of their size, for which it needs a range 32 MiB
// larger) and, with its JIT, 1 GiB for compiled code and 128 MiB beside it. They count
// against the address-space limit and the data limit alike. Where a limit leaves no
// room for them the start stops here with the limit it needs, before the engine starts.
Status room_for_the_script_engine() {
  constexpr std::uint64_t kMiB = 1024 * 1024, kGiB = 1024 * kMiB;
  const auto memory = os::process_memory();
  if (!memory) return {};  // nothing to judge by: the engine finds out for itself
  gboolean jit = TRUE;
  if (!jsc_options_get_boolean("useJIT", &jit)) jit = TRUE;
  const std::uint64_t engine = 4 * kGiB + 32 * kMiB + (jit ? 1 * kGiB + 8 * 1024 + 128 * kMiB : 0);
  const auto size = [&](std::uint64_t bytes) {
    return bytes % kGiB == 0 ? std::to_string(bytes / kGiB) + " GiB" : std::to_string(bytes / kMiB) + " MiB";
  };
  const std::pair<const char*, const os::MemoryUse*> kinds[] = {{"an address-space", &memory->address_space},
                                                                 {"a data", &memory->data}};
  for (const auto& [kind, use] : kinds) {
    if (!use->limit || use->in_use + engine <= *use->limit) continue;
    const std::uint64_t needed = (use->in_use + engine + kGiB - 1) / kGiB * kGiB;
    return fail(std::string("The web view needs ") + kind + " limit of at least " + size(needed) +
                " to start; this process has " + size(*use->limit) + ".");
  }
  return {};
}

// A size in the largest unit that holds it whole.
std::string whole_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The web engine hands the view's pixels between its processes in shared-memory files,
// four bytes a pixel and as large as the view (up to a whole monitor), and keeps the
// page's stored data in databases whose journals grow to a few MiB. Each counts against
// the file-size limit: the engine's process that meets it ends at once, or waits for
// ever for a file it could not make, and the window stays blank. Where the limit leaves
// no room for them the start stops here with the limit it needs.
Status room_for_the_web_views_files() {
  const auto limit = os::file_size_limit();
  if (!limit) return {};
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kStoredData = 16 * kMiB;
  std::uint64_t monitor = 0;
  if (GdkDisplay* display = gdk_display_get_default()) {
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* each = gdk_display_get_monitor(display, i);
      GdkRectangle area{};
      gdk_monitor_get_geometry(each, &area);
      const auto scale = static_cast<std::uint64_t>(std::max(1, gdk_monitor_get_scale_factor(each)));
      const std::uint64_t bytes =
          static_cast<std::uint64_t>(std::max(0, area.width)) * static_cast<std::uint64_t>(std::max(0, area.height)) *
          scale * scale * 4;
      monitor = std::max(monitor, bytes);
    }
  }
  const std::uint64_t needed = std::max(kStoredData, (monitor + kMiB - 1) / kMiB * kMiB);
  if (*limit >= needed) return {};
  return fail("The web view needs a file-size limit of at least " + whole_size(needed) + " to start; this process has " +
              whole_size(*limit) + ".");
}

// A window needs, besides the program's own threads, those of the web engine's processes
// (about fifty at the start on this kind of machine, its helpers for the script engine's
// collector among them). GLib and the engine end the process with a trap when the
// system refuses them one: the room is made sure of before GTK starts.
constexpr std::size_t kWindowThreads = 64;

}  // namespace

Status room_for_the_window_threads() {
  const auto limit = os::process_limit();
  if (!limit) return {};
  const std::size_t room = os::room_for_threads(kWindowThreads);
  if (room >= kWindowThreads) return {};
  return fail("the limit of processes is " + std::to_string(*limit) + " and leaves room for " + std::to_string(room) +
              " more (threads count too); Kestrune needs room for " + std::to_string(kWindowThreads) +
              " to open its window.");
}

namespace {

// The web views' context: its stored data and caches in the program's own folders of the
// account's data and cache folders; fails when either folder cannot be used. The folders
// are made here, so that one the system refuses ends the start with its reason (the web
// view's own processes would only fail to start and leave the window blank). Each is the
// account's own, as the instance folder is: in a data or cache folder shared with other
// accounts (the system's temporary folder) its name carries the account's number, and a
// folder of another account in its place is refused, naming it and its owner.
Result<WebKitWebContext*> web_context(AppCore& core) {
  if (core.web_context) return core.web_context;
  if (Status room = room_for_the_script_engine(); !room) return fail(room.error());
  if (Status room = room_for_the_web_views_files(); !room) return fail(room.error());
  auto data = os::local_app_data_dir();
  if (!data) return fail(data.error());
  auto cache = os::cache_dir();
  if (!cache) return fail(cache.error());
  std::string folders[2];
  const std::filesystem::path* bases[2] = {&*data, &*cache};
  for (int i = 0; i < 2; ++i) {
    auto program = os::own_program_folder(*bases[i], core.config.identifier);
    if (!program) return fail(program.error());
    auto webview = os::own_folder_within(*program, "webview");
    if (!webview) return fail(webview.error());
    folders[i] = webview->path().string();
  }
  const std::string& data_dir = folders[0];
  const std::string& cache_dir = folders[1];
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  core.web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(core.web_context, kAppScheme, serve_app_request,
                                         new std::weak_ptr<AppCore>(core.self), free_weak_app);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  return core.web_context;
}

// ---- Web view signals ----------------------------------------------------------------

struct ViewLink {
  std::weak_ptr<AppCore> app;
  std::weak_ptr<WindowCore> window;
};

void free_link(gpointer data, GClosure*) { delete static_cast<ViewLink*>(data); }

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
      const char* uri = webkit_uri_request_get_uri(req);
      if (on_app_origin(uri) || (uri != nullptr && std::string_view(uri) == "about:blank")) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The view's own context menu offers navigation (Back, Reload) and fetching (open or
// download a link or an image) that would go past the page's content policy. Only the
// editing entries stay, for text fields; with none left no menu opens.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it != nullptr; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// A web process that cannot work where the program runs (under a file-size or
// address-space limit it inherited, say) ends again right after every reload: after this
// many reloads in a row, each followed by an end within `kSteadyWebProcess`, the page is
// not loaded again.
constexpr int kQuickReloads = 3;
constexpr gint64 kSteadyWebProcess = 60 * G_USEC_PER_SEC;

constexpr const char* kPageNotice =
    "Kestrune cannot show its page: the web view stopped each time it was loaded. "
    "Quit Kestrune and start it again.";

// The window shows the notice in place of the view from now on.
void show_page_notice(WindowCore& window) {
  if (window.window == nullptr || window.view == nullptr || window.page_notice != nullptr) return;
  GtkWidget* notice = gtk_label_new(kPageNotice);
  gtk_label_set_line_wrap(GTK_LABEL(notice), TRUE);
  gtk_label_set_justify(GTK_LABEL(notice), GTK_JUSTIFY_CENTER);
  gtk_label_set_selectable(GTK_LABEL(notice), TRUE);
  g_object_set(notice, "margin", 24, nullptr);
  g_object_ref(window.view);
  gtk_container_remove(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
  gtk_container_add(GTK_CONTAINER(window.window), notice);
  gtk_widget_show(notice);
  window.page_notice = notice;
}

// A web process that ended leaves the view on its last frame, answering nothing: load
// the page again in a new one, unless it kept ending right after that. A termination the
// program asked for is left alone.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto window = static_cast<ViewLink*>(data)->window.lock();
  if (!window || window->page_notice != nullptr) return;
  const char* what = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  const gint64 now = g_get_monotonic_time();
  const bool soon = window->page_reloaded_at != 0 && now - window->page_reloaded_at < kSteadyWebProcess;
  window->quick_web_process_ends = soon ? window->quick_web_process_ends + 1 : 0;
  if (window->quick_web_process_ends >= kQuickReloads) {
    os::print_error("kestrune: the web process %s again right after each of %d reloads; the page is not loaded again\n",
                    what, kQuickReloads);
    show_page_notice(*window);
    return;
  }
  os::print_error("kestrune: the web process %s; reloading the page\n", what);
  window->page_reloaded_at = now;
  webkit_web_view_reload(view);
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  auto core = link->app.lock();
  auto window = link->window.lock();
  if (!core || !window || window->window == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "Unknown application window.");
    return TRUE;
  }
  handle_page_message(core, window, value, reply);
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  auto core = link->app.lock();
  auto window = link->window.lock();
  if (!core || !window || core->shutting_down || !core->window_event) return FALSE;
  App app(core);
  Window handle{window->label, window};
  WindowEvent event{WindowEventKind::CloseRequested};
  core->window_event(app, handle, event);
  return event.prevent_close ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  if (auto window = link->window.lock(); window && window->opened_width == 0) {
    window->opened_width = event->width;
    window->opened_height = event->height;
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  auto core = link->app.lock();
  auto window = link->window.lock();
  if (!window) return;
  window->window = nullptr;
  // The view set aside for the notice went with no window: it is ours to release.
  if (window->page_notice != nullptr && window->view != nullptr) g_object_unref(window->view);
  window->page_notice = nullptr;
  window->view = nullptr;
  if (window->content) {
    g_object_unref(window->content);
    window->content = nullptr;
  }
  if (!core) return;
  auto it = core->windows.find(window->label);
  if (it != core->windows.end() && it->second == window) core->windows.erase(it);
  if (core->shutting_down) return;
  App app(core);
  if (core->window_event) {
    Window handle{window->label, window};
    WindowEvent event{WindowEventKind::Destroyed};
    core->window_event(app, handle, event);
  }
  if (core->windows.empty()) app.request_exit(0);
}

void pin_size(GtkWindow* window, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

Result<GtkWindow*> live(const Window& window) {
  if (!window.core || window.core->window == nullptr) return fail("The window " + window.label + " does not exist.");
  return GTK_WINDOW(window.core->window);
}

}  // namespace

bool ensure_gtk(AppCore& core) {
  if (core.gtk_ready) return true;
  // Without a GPU render node (a virtual X server, a remote session) WebKit's DMA-BUF
  // renderer paints nothing: use its shared-memory path instead, unless told otherwise.
  bool render_node = false;
  if (GDir* dri = g_dir_open("/dev/dri", 0, nullptr)) {
    while (const char* name = g_dir_read_name(dri)) render_node = render_node || g_str_has_prefix(name, "renderD");
    g_dir_close(dri);
  }
  if (!render_node) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // From before anything uses the display: losing it while GTK opens it ends the
  // program in order too.
  watch_for_display_loss(core);
  core.gtk_ready = gtk_init_check(nullptr, nullptr);
  if (core.gtk_ready) end_in_order_when_the_display_is_lost(core);
  return core.gtk_ready;
}

Result<Window> create_window_on_main(const std::shared_ptr<AppCore>& core, const WindowConfig& config) {
  if (!ensure_gtk(*core)) return fail("Cannot open the display.");
  if (auto it = core->windows.find(config.label); it != core->windows.end() && it->second->window)
    return fail("A window labelled " + config.label + " already exists.");
  auto context = web_context(*core);
  if (!context) return fail(context.error());

  auto wc = std::make_shared<WindowCore>();
  wc->label = config.label;
  wc->app = core;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  wc->content = content;
  const char* allow[] = {"kestrune://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect_data(content, "script-message-with-reply-received::kestrune", G_CALLBACK(on_page_message),
                        new ViewLink{core, wc}, free_link, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context,
                                            "user-content-manager", content, nullptr));
  wc->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                        new ViewLink{core, wc}, free_link, GConnectFlags(0));
  // File drops are the shell's: they never reach or navigate the page.
  gtk_drag_dest_unset(GTK_WIDGET(view));

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  wc->window = win;
  GtkWindow* gw = GTK_WINDOW(win);
  int width = static_cast<int>(std::lround(config.width));
  int height = static_cast<int>(std::lround(config.height));
  gtk_window_set_title(gw, config.title.c_str());
  gtk_window_set_default_size(gw, width, height);
  wc->fixed_size = !config.resizable;
  if (wc->fixed_size) pin_size(gw, width, height);
  gtk_window_set_decorated(gw, config.decorations);
  gtk_window_set_deletable(gw, config.closable);
  gtk_window_set_keep_above(gw, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
  if (config.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect_data(win, "delete-event", G_CALLBACK(on_delete), new ViewLink{core, wc}, free_link, GConnectFlags(0));
  g_signal_connect_data(win, "configure-event", G_CALLBACK(on_configure), new ViewLink{core, wc}, free_link,
                        GConnectFlags(0));
  g_signal_connect_data(win, "destroy", G_CALLBACK(on_destroy), new ViewLink{core, wc}, free_link, GConnectFlags(0));
  core->windows[config.label] = wc;

  std::string url = config.url;
  while (!url.empty() && url.front() == '/') url.erase(url.begin());
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/" + url).c_str());

  if (config.maximized) gtk_window_maximize(gw);
  if (config.fullscreen) gtk_window_fullscreen(gw);
  gtk_widget_show(GTK_WIDGET(view));
  if (config.visible) {
    gtk_widget_show(win);
    if (config.focus) gtk_window_present(gw);
  }
  return Window{config.label, wc};
}

Status eval_script(WindowCore& window, const std::string& script) {
  if (window.view == nullptr) return fail("The window " + window.label + " does not exist.");
  webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

void destroy_all_windows(AppCore& core) {
  auto windows = core.windows;
  for (auto& [label, w] : windows)
    if (w->window) gtk_widget_destroy(w->window);
  core.windows.clear();
}

// ---- Window requests -------------------------------------------------------------------

bool window_alive(const Window& window) { return window.core && window.core->window != nullptr; }

Result<double> window_scale_factor(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(*w)));
}

Result<double> window_view_scale(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  if (window.core->view == nullptr) return fail("The window " + window.label + " has no page.");
  double zoom = webkit_web_view_get_zoom_level(window.core->view);
  double dpi = gdk_screen_get_resolution(gtk_widget_get_screen(GTK_WIDGET(*w)));
  double text = dpi > 0 ? dpi / 96.0 : 1.0;
  return zoom * text;
}

Result<PixelRect> window_monitor_work_area(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*w));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(*w));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (monitor == nullptr) return fail("The window is on no monitor.");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(*w));
  return PixelRect{area.x * s, area.y * s, area.width * s, area.height * s};
}

namespace {

// The window's frame (decorations included) in physical pixels.
Result<PixelRect> outer_frame(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*w));
  if (gdk == nullptr) return fail("The window is not realized.");
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(*w));
  return PixelRect{frame.x * s, frame.y * s, frame.width * s, frame.height * s};
}

}  // namespace

Result<PixelPoint> window_outer_position(const Window& window) {
  auto frame = outer_frame(window);
  if (!frame) return fail(frame.error());
  return PixelPoint{frame->x, frame->y};
}

Result<PixelSize> window_outer_size(const Window& window) {
  auto frame = outer_frame(window);
  if (!frame) return fail(frame.error());
  return PixelSize{frame->width, frame->height};
}

Result<PixelSize> window_inner_size(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  int width = 0, height = 0;
  gtk_window_get_size(*w, &width, &height);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(*w));
  return PixelSize{width * s, height * s};
}

Status window_move(const Window& window, PixelPoint position) {
  auto w = live(window);
  if (!w) return fail(w.error());
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(*w));
  if (s <= 0) s = 1;
  gtk_window_move(*w, position.x / s, position.y / s);
  return {};
}

Status window_set_inner_size(const Window& window, double width, double height) {
  auto w = live(window);
  if (!w) return fail(w.error());
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1)
    return fail("Invalid window size.");
  int iw = static_cast<int>(std::lround(width));
  int ih = static_cast<int>(std::lround(height));
  if (window.core->fixed_size) pin_size(*w, iw, ih);
  gtk_window_resize(*w, iw, ih);
  return {};
}

Status window_unminimize(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  gtk_window_deiconify(*w);
  return {};
}

Status window_show(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  gtk_widget_show(GTK_WIDGET(*w));
  return {};
}

Status window_focus(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*w));
  guint32 stamp = GDK_CURRENT_TIME;
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) stamp = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(*w, stamp);
  return {};
}

Status window_hide(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  gtk_widget_hide(GTK_WIDGET(*w));
  return {};
}

Status window_close(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  gtk_window_close(*w);
  return {};
}

Result<std::string> window_title(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  const char* title = gtk_window_get_title(*w);
  return std::string(title ? title : "");
}

Result<bool> window_visible(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(*w)));
}

Result<bool> window_focused(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  return static_cast<bool>(gtk_window_is_active(*w));
}

Result<bool> window_resizable(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  return !window.core->fixed_size && gtk_window_get_resizable(*w);
}

Result<std::string> window_url(const Window& window) {
  auto w = live(window);
  if (!w) return fail(w.error());
  const char* uri = window.core->view ? webkit_web_view_get_uri(window.core->view) : nullptr;
  return std::string(uri ? uri : "");
}

}  // namespace kestrune::shell

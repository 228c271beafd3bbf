// The peer: the least a GTK 3 + WebKitGTK program does to show a page. One window of the
// desktop program's opening size with a web view on a small inline page. Once the page
// has loaded and two animation frames have passed (the first frame is then on screen),
// it prints CLOCK_MONOTONIC in nanoseconds on one line and quits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>

namespace {

// The same script the driver runs in kestrune-desktop's page.
constexpr const char* kAfterPaint =
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;";

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>Peer</title>"
    "<style>body{font-family:sans-serif;margin:24px}</style></head>"
    "<body><h1>Peer</h1><p>A minimal page.</p><button>OK</button></body></html>";

void on_painted(GObject* source, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (value == nullptr) {
    std::fprintf(stderr, "desktop-peer: %s\n", err ? err->message : "script failed");
    if (err) g_error_free(err);
    gtk_main_quit();
    return;
  }
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(stdout);
  g_object_unref(value);
  gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, kAfterPaint, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_painted, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Without a GPU render node (as under Xvfb) WebKit's DMA-BUF renderer paints nothing;
  // its shared-memory path does, as in kestrune-desktop.
  bool render_node = false;
  if (GDir* dri = g_dir_open("/dev/dri", 0, nullptr)) {
    while (const char* name = g_dir_read_name(dri)) render_node = render_node || g_str_has_prefix(name, "renderD");
    g_dir_close(dri);
  }
  if (!render_node) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Peer");
  gtk_window_set_default_size(GTK_WINDOW(window), 580, 227);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

#pragma once

// Window requests and queries. Main thread only (post from other threads).
//
// Positions and sizes follow the window system's physical pixels where noted: the
// logical (device-independent) value times the window's scale factor. Every function
// fails with a text when the window no longer exists.

#include <string>

#include "common/result.h"
#include "shell/app.h"

namespace kestrune::shell {

struct PixelPoint {
  int x = 0;
  int y = 0;
};
struct PixelSize {
  int width = 0;
  int height = 0;
};
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

bool window_alive(const Window& window);

Result<double> window_scale_factor(const Window& window);
// Logical pixels per CSS pixel of the window's page: the web view's zoom level times the
// text scale (the screen's resolution over 96 dots per inch, which GDK_DPI_SCALE sets).
Result<double> window_view_scale(const Window& window);
// The work area (usable area, without panels) of the monitor nearest to the window.
Result<PixelRect> window_monitor_work_area(const Window& window);
// Outer = including the frame and title bar.
Result<PixelPoint> window_outer_position(const Window& window);
Result<PixelSize> window_outer_size(const Window& window);
Result<PixelSize> window_inner_size(const Window& window);
Status window_move(const Window& window, PixelPoint position);
// Sets the content area's size in logical pixels (also for a window the user cannot
// resize).
Status window_set_inner_size(const Window& window, double width, double height);

Status window_unminimize(const Window& window);
Status window_show(const Window& window);
Status window_focus(const Window& window);
Status window_hide(const Window& window);
// Asks the window to close, as its close button does (the window-event handler sees a
// close request and may prevent it).
Status window_close(const Window& window);

Result<std::string> window_title(const Window& window);
Result<bool> window_visible(const Window& window);
Result<bool> window_focused(const Window& window);
Result<bool> window_resizable(const Window& window);
// The page address that the window's web view shows.
Result<std::string> window_url(const Window& window);

}  // namespace kestrune::shell

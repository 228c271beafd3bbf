#pragma once

// The main window: fitting it to its content, showing it, hiding it to the tray.
//
// `show_main_window` and the close-to-tray rule need two things of the tray state: the
// saved copy of the `main` window entry (to re-create the window) and whether the tray
// item exists. The tray set-up provides them by registering a `MainWindowAccess` as
// managed state (app.manage(std::make_shared<MainWindowAccess>(...))). Without one,
// `show_main_window` fails with "The desktop window is not initialized" and closing
// the window ends the program.

#include <functional>
#include <optional>
#include <string>

#include "app/command_router.h"
#include "common/result.h"
#include "shell/app.h"

namespace kestrune::app {

// Page events: one-line scripts run in the page of the window `main`.
inline constexpr const char* kWindowShownScript =
    "window.dispatchEvent(new CustomEvent('kestrune-window-visibility', {detail:true}))";
inline constexpr const char* kWindowHiddenScript =
    "window.dispatchEvent(new CustomEvent('kestrune-window-visibility', {detail:false}))";
inline constexpr const char* kBackgroundStatusScript =
    "window.dispatchEvent(new Event('kestrune-background-status'))";
// Whether a tray host shows the tray item, each time that changes.
inline constexpr const char* kTrayAvailableScript =
    "window.dispatchEvent(new CustomEvent('kestrune-tray-availability', {detail:true}))";
inline constexpr const char* kTrayUnavailableScript =
    "window.dispatchEvent(new CustomEvent('kestrune-tray-availability', {detail:false}))";

// Runs a page-event script in the page of the window `main` (main thread).
Status dispatch_page_event(shell::App& app, const char* script);

struct MainWindowAccess {
  // The saved `main` entry; fails with "Could not read the window configuration"
  // when the tray state cannot be read.
  std::function<Result<shell::WindowConfig>()> saved_entry;
  // True exactly while the tray item exists.
  std::function<bool()> tray_enabled;
};

// ---- Fitting ----------------------------------------------------------------------

inline constexpr double kFittedWidth = 580.0;
inline constexpr double kMinContentHeight = 160.0;
inline constexpr double kMaxContentHeight = 720.0;

// What the window system reported; a query that failed is absent.
struct FitQueries {
  // Logical pixels per CSS pixel of the page: the web view's zoom level times the text
  // scale (at twice the text size the page's CSS pixels are two logical pixels each).
  // Absent or unusable: 1.
  std::optional<double> view_scale;
  std::optional<double> scale;
  std::optional<long long> work_top;      // T, physical pixels
  std::optional<long long> work_height;   // H, physical pixels
  std::optional<long long> outer_x, outer_y;
  std::optional<long long> outer_height;
  std::optional<long long> inner_height;
};

struct FitPlan {
  std::optional<int> move_to_y;  // physical; the horizontal position stays
  double content_height;         // logical
};

// The pure geometry of fitting: "Invalid window height." for a height that is not
// finite; otherwise the move (if any) and the content height. `page_height` is the
// page's content height in CSS pixels, converted to logical pixels by the view scale
// before it is rounded up and clamped. Everything is computed in floating point and
// clamped before any conversion to an integer.
Result<FitPlan> plan_fit(double page_height, const FitQueries& queries);

// The body of `fit_window`: `height` is the page's content height in its own (CSS)
// pixels, which the window fits in logical pixels.
Status fit_window_body(const shell::Window& window, double height);
Command fit_window_command();

// ---- Showing and hiding -------------------------------------------------------------

// Unminimises, shows and focuses the window `main`, re-creating it from the saved entry
// when it no longer exists, then tells the page. Any thread.
Status show_main_window(shell::App& app);

// The window-event handler: a close request of `main` while the tray item exists hides
// the window instead and tells the page.
void on_main_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);

}  // namespace kestrune::app

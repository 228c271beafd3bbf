/*
 * Fits the main window to the height its page reports, and shows, restores or hides that window.
 * The `fit_window` command decodes `height` and calls `fit_window_body`. That function collects
 * whatever the window system reports into `FitQueries` and passes them with the height to
 * `plan_fit`, which is pure arithmetic. It then applies the plan: a vertical move first, then the
 * resize. Showing and close-to-tray both read the `MainWindowAccess` state that the tray set-up
 * registers, and both tell the page about the change through one-line scripts.
 */
#include "app/main_window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/command_args.h"
#include "shell/window.h"

namespace kestrune::app {

// The script only ever reaches the window labelled `main`, whatever other windows exist.
Status dispatch_page_event(shell::App& app, const char* script) {
  return app.eval_in_window("main", script);
}

// Example from the tests: a page height of 360 at view scale 2 gives h = 720. With y = 300, a work
// area with top 0 and height 900, inner height 227, outer height 267 (frame 40) and scale 1, the
// space left is 860, so content = 720. The target is max(0, min(300, 900 − 40 − 720 = 140)) = 140.
// The plan is a move to 140 and a content height of 720.
Result<FitPlan> plan_fit(double page_height, const FitQueries& q) {
  if (!std::isfinite(page_height)) return fail("Invalid window height.");
  // A view scale that is zero, negative, NaN or infinite counts as 1, so a bad zoom report cannot
  // collapse or blow up the height.
  double view = q.view_scale && std::isfinite(*q.view_scale) && *q.view_scale > 0 ? *q.view_scale : 1.0;
  // Rounding up comes before clamping, so 300.25 × 2 = 600.5 becomes 601. A product that overflows
  // to infinity, such as 1e308 × 4, still clamps to 720.
  double h = std::clamp(std::ceil(page_height * view), kMinContentHeight, kMaxContentHeight);
  FitPlan plan{std::nullopt, h};
  // The work-area step needs every query and a positive, finite scale. Without them the plan is
  // just the clamped height with no move. `outer_x` is not used here, but requiring it guarantees
  // the caller has it for the move.
  bool all = q.scale && q.work_top && q.work_height && q.outer_x && q.outer_y && q.outer_height && q.inner_height;
  if (!all || !std::isfinite(*q.scale) || *q.scale <= 0) return plan;

  double s = *q.scale;
  double top = static_cast<double>(*q.work_top);
  // Negative sizes count as 0, so every value below stays non-negative.
  double height = static_cast<double>(std::max(0LL, *q.work_height));
  double outer = static_cast<double>(std::max(0LL, *q.outer_height));
  double inner = static_cast<double>(std::max(0LL, *q.inner_height));
  // An inner height greater than the outer height counts as no frame rather than a negative one.
  double frame = outer > inner ? outer - inner : 0.0;
  double available = std::max(0.0, height - frame);
  // The comparison happens in physical pixels. Content is capped by the space the frame leaves and
  // is 0 when the frame alone exceeds the work area.
  double content = std::min(h * s, available);
  double y = static_cast<double>(*q.outer_y);
  // The bottom of the window is kept inside the work area, then the top. When both cannot hold,
  // the outer max wins and the window's top edge sits at the top of the work area.
  double target = std::max(top, std::min(y, top + height - frame - content));
  double rounded = std::round(target);  // halves away from zero
  // The conversion saturates: NaN becomes 0 and anything outside the int range becomes the nearer
  // limit.
  int new_y = 0;
  if (std::isnan(rounded)) new_y = 0;
  else if (rounded >= static_cast<double>(std::numeric_limits<int>::max())) new_y = std::numeric_limits<int>::max();
  else if (rounded <= static_cast<double>(std::numeric_limits<int>::min())) new_y = std::numeric_limits<int>::min();
  else new_y = static_cast<int>(rounded);
  // A move is planned only when the rounded target differs from where the window already is.
  if (static_cast<long long>(new_y) != *q.outer_y) plan.move_to_y = new_y;
  // The result goes back to logical pixels. Scale 1.5 with 720 logical gives 1080 physical; capped
  // at 900 − 60 = 840, that is 560 logical.
  plan.content_height = content / s;
  return plan;
}

// A query that fails is simply left absent, so `plan_fit` falls back to no move instead of failing
// the command.
Status fit_window_body(const shell::Window& window, double height) {
  if (window.label != "main") return fail(kUnknownWindow);
  if (!std::isfinite(height)) return fail("Invalid window height.");
  FitQueries q;
  if (auto v = shell::window_view_scale(window)) q.view_scale = *v;
  if (auto s = shell::window_scale_factor(window)) q.scale = *s;
  if (auto area = shell::window_monitor_work_area(window)) {
    q.work_top = area->y;
    q.work_height = area->height;
  }
  if (auto pos = shell::window_outer_position(window)) {
    q.outer_x = pos->x;
    q.outer_y = pos->y;
  }
  if (auto outer = shell::window_outer_size(window)) q.outer_height = outer->height;
  if (auto inner = shell::window_inner_size(window)) q.inner_height = inner->height;
  auto plan = plan_fit(height, q);
  if (!plan) return fail(plan.error());
  // Moving before resizing keeps the horizontal position. `outer_x` is present here because a move
  // is only planned when every query succeeded.
  if (plan->move_to_y) {
    if (!shell::window_move(window, {static_cast<int>(*q.outer_x), *plan->move_to_y}))
      return fail("Cannot move the window.");
  }
  if (!shell::window_set_inner_size(window, kFittedWidth, plan->content_height))
    return fail("Cannot resize the window.");
  return {};
}

Command fit_window_command() {
  Command command;
  command.name = "fit_window";
  command.asynchronous = false;
  // The command either rejects with the decoding or fitting error text or resolves with null.
  command.run = [](shell::App&, shell::Invocation& inv) {
    auto height = decode_arg(inv, "height", read_f64);
    if (!height) return inv.responder.reject(height.error());
    auto fitted = fit_window_body(inv.window, *height);
    if (!fitted) return inv.responder.reject(fitted.error());
    inv.responder.resolve(nullptr);
  };
  return command;
}

namespace {

// The window is re-created from the saved entry only when no window with that label exists. Each
// following step stops at its first failure, and the page hears that the window is shown only
// after all of them succeed.
Status show_on_main(shell::App& app) {
  auto access = app.state<MainWindowAccess>();
  if (!access || !access->saved_entry) return fail("The desktop window is not initialized");
  auto entry = access->saved_entry();
  if (!entry) return fail(entry.error());
  auto window = app.window(entry->label);
  if (!window) {
    auto created = app.create_window(*entry);
    if (!created) return fail(created.error());
    window = *created;
  }
  if (auto r = shell::window_unminimize(*window); !r) return r;
  if (auto r = shell::window_show(*window); !r) return r;
  if (auto r = shell::window_focus(*window); !r) return r;
  return app.eval_in_window(window->label, kWindowShownScript);
}

}  // namespace

Status show_main_window(shell::App& app) {
  // `show_on_main` runs through `call_on_main` so callers on any thread can use it. The closure
  // holds its own copy of `app`.
  return app.call_on_main([app]() mutable { return show_on_main(app); }, shell::kMainThreadGone);
}

// The close of `main` is prevented only after hiding has succeeded. If hiding fails, or there is
// no access state or no tray item, the close goes ahead.
void on_main_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  if (window.label != "main" || event.kind != shell::WindowEventKind::CloseRequested) return;
  auto access = app.state<MainWindowAccess>();
  if (!access || !access->tray_enabled || !access->tray_enabled()) return;
  if (!shell::window_hide(window)) return;
  event.prevent_close = true;
  (void)app.eval_in_window("main", kWindowHiddenScript);
}

}  // namespace kestrune::app

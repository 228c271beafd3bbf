/*
 * Tests the pure fitting arithmetic of `plan_fit`, without any window. The cases cover rounding
 * and clamping of the content height with no queries, conversion by the view scale, refusal of
 * heights that are not finite, keeping the window inside the work area at scales 1 and 1.5, the
 * fallback when a query or the scale is unusable, and saturation of the target position.
 * `window_at` builds a complete set of queries from a position, a work area, a frame and a scale.
 */
#include "app/main_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrune::app {
namespace {

// The outer height is the inner height plus `frame`, so a negative frame makes the inner height
// the taller one. The horizontal position is fixed, since fitting never changes it.
FitQueries window_at(long long y, long long top, long long height, long long frame, double scale,
                     long long inner = 227) {
  FitQueries q;
  q.scale = scale;
  q.work_top = top;
  q.work_height = height;
  q.outer_x = 100;
  q.outer_y = y;
  q.inner_height = inner;
  q.outer_height = inner + frame;
  return q;
}

TEST(FitWindow, ContentHeightIsRoundedUpAndClamped) {
  // Each pair is the requested height and the expected result: 100.2 rounds up to 101 and then
  // clamps to 160, 300.5 becomes 301, and −5 or −1e300 clamp to 160.
  const std::pair<double, double> cases[] = {
      {100.2, 160}, {719.01, 720}, {1000, 720}, {300.5, 301}, {160, 160}, {-5, 160}, {1e300, 720}, {-1e300, 160},
  };
  for (auto [requested, expected] : cases) {
    auto plan = plan_fit(requested, FitQueries{});  // no queries: no work-area step
    ASSERT_TRUE(plan) << requested;
    EXPECT_EQ(plan->content_height, expected) << requested;
    EXPECT_FALSE(plan->move_to_y) << requested;
  }
}

TEST(FitWindow, PageHeightIsConvertedByTheViewScale) {
  struct Case {
    const char* name;
    double requested;
    std::optional<double> view_scale;
    double content;
  };
  // In the last case 1e308 × 4 overflows to infinity, which still clamps to 720.
  const Case cases[] = {
      {"twice the text size", 273, 2.0, 546},
      {"twice the text size, rounded up after converting", 300.25, 2.0, 601},
      {"twice the text size, clamped after converting", 400, 2.0, 720},
      {"twice the text size, small page", 60, 2.0, 160},
      {"zoom times text scale", 200, 1.5 * 2.0, 600},
      {"one and a half", 300.5, 1.5, 451},
      {"no view scale", 300, std::nullopt, 300},
      {"zero view scale counts as 1", 300, 0.0, 300},
      {"negative view scale counts as 1", 300, -2.0, 300},
      {"view scale that is not a number counts as 1", 300, std::numeric_limits<double>::quiet_NaN(), 300},
      {"infinite view scale counts as 1", 300, std::numeric_limits<double>::infinity(), 300},
      {"huge height times the scale", 1e308, 4.0, 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FitQueries q;
    q.view_scale = c.view_scale;
    auto plan = plan_fit(c.requested, q);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->content_height, c.content);
  }
  // The work-area step works on the converted height: 360 CSS px at a view scale of 2 are
  // 720 logical pixels, which a window at y = 300 on a 900-px work area with a 40-px frame
  // only holds when it moves up to y = 140; at a view scale of 1 it stays.
  auto q = window_at(300, 0, 900, 40, 1);
  q.view_scale = 2.0;
  auto plan = plan_fit(360, q);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->content_height, 720);
  EXPECT_EQ(plan->move_to_y, 140);
  q.view_scale = 1.0;
  plan = plan_fit(360, q);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->content_height, 360);
  EXPECT_FALSE(plan->move_to_y);
}

TEST(FitWindow, HeightThatIsNotFiniteIsRefused) {
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    auto plan = plan_fit(bad, window_at(0, 0, 1040, 40, 1));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), "Invalid window height.");
  }
}

TEST(FitWindow, KeepsTheWindowInsideTheWorkAreaVertically) {
  struct Case {
    const char* name;
    double requested;
    FitQueries q;
    std::optional<int> move_to;
    double content;
  };
  // Traces: at scale 1.5, 500 becomes 750 physical and the target is min(900, 1500 − 60 − 750 =
  // 690). With a 600-high work area, content is capped at 560 and the target is 0. A −10 frame
  // counts as 0, giving a target of 1040 − 300 = 740. With a 30-high work area under a 40 frame,
  // content is 0 and the window moves from 20 to 0.
  const Case cases[] = {
      {"bottom below the work area moves up", 500, window_at(700, 0, 1040, 40, 1), 500, 500},
      {"work area lower than content plus frame", 720, window_at(700, 0, 600, 40, 1), 0, 560},
      {"top above the work area moves down", 300, window_at(-50, 30, 1040, 40, 1), 30, 300},
      {"inside the work area stays", 300, window_at(100, 0, 1040, 40, 1), std::nullopt, 300},
      {"scale 1.5 compares physical pixels", 500, window_at(900, 0, 1500, 60, 1.5), 690, 500},
      {"scale 1.5 with a short work area", 720, window_at(900, 0, 900, 60, 1.5), 0, 560},
      {"inner taller than outer means no frame", 300, window_at(800, 0, 1040, -10, 1), 740, 300},
      {"work area lower than the frame", 400, window_at(20, 0, 30, 40, 1), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_fit(c.requested, c.q);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->move_to_y, c.move_to);
    // The content height comes from a division by the scale, such as 750 / 1.5, so the comparison
    // allows rounding error.
    EXPECT_DOUBLE_EQ(plan->content_height, c.content);
  }
}

TEST(FitWindow, MissingQueryOrBadScaleSkipsTheWorkAreaStep) {
  // With every query present, this window would move to 60. Removing one query, or using a bad
  // scale, shows that the step is skipped.
  auto q = window_at(900, 0, 600, 40, 1);
  q.work_top.reset();
  auto plan = plan_fit(500, q);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->move_to_y);
  EXPECT_EQ(plan->content_height, 500);
  for (double scale : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    auto bad = plan_fit(500, window_at(900, 0, 600, 40, scale));
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->move_to_y);
    EXPECT_EQ(bad->content_height, 500);
  }
}

TEST(FitWindow, TargetPositionSaturatesToTheIntegerRange) {
  // The target is 4e9 + 1040 − 40 − 300 = 4000000700, which is above the largest int, so the move
  // saturates.
  auto plan = plan_fit(300, window_at(std::numeric_limits<long long>::max() / 2, 4'000'000'000LL, 1040, 40, 1));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->move_to_y, std::numeric_limits<int>::max());
}

}  // namespace
}  // namespace kestrune::app

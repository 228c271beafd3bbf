#include "app/main_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrune::app {
namespace {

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
    EXPECT_DOUBLE_EQ(plan->content_height, c.content);
  }
}

TEST(FitWindow, MissingQueryOrBadScaleSkipsTheWorkAreaStep) {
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
  auto plan = plan_fit(300, window_at(std::numeric_limits<long long>::max() / 2, 4'000'000'000LL, 1040, 40, 1));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->move_to_y, std::numeric_limits<int>::max());
}

}  // namespace
}  // namespace kestrune::app

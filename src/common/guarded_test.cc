/*
 * Checks that a holder unwound by an exception marks the Guarded broken for later holders, while
 * ordinary holders leave it unbroken.
 */
#include "common/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace kestrune {
namespace {

TEST(Guarded, HolderThatUnwindsBreaksTheMutex) {
  Guarded<int> g(1);
  try {
    auto l = g.lock();
    *l = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto l = g.lock();
  EXPECT_TRUE(l.broken());
}

TEST(Guarded, OrdinaryHoldersLeaveItUsableAndTryLockSeesContention) {
  Guarded<int> g(0);
  {
    auto l = g.lock();
    *l = 5;
    // While this thread holds the lock, try_lock from another thread must give none.
    std::thread other([&] { EXPECT_FALSE(g.try_lock().has_value()); });
    other.join();
  }
  auto l = g.try_lock();
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(l->broken());
  EXPECT_EQ(**l, 5);
}

}  // namespace
}  // namespace kestrune

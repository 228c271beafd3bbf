/*
 * Checks the hand-over to the main thread, with the test thread as the main one because it builds
 * the queue: answers coming back, work dropped or refused at close, and direct calls on the main
 * thread. It also checks `TaskPool` waiters seeing failures, nested waits and bursts, and that
 * `Responder` answers exactly once.
 */
#include "shell/main_thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/task_pool.h"

namespace kestrune::shell {
namespace {

// Waits (on the queue's own thread) until `n` closures are queued.
void wait_for_pending(MainQueue& queue, std::size_t n) {
  while (queue.pending() < n) std::this_thread::yield();
}

// The worker blocks in `call_on_main` until the test thread drains, so the answer carries the test
// thread's id.
TEST(MainQueue, AnswersComeBackFromTheMainThread) {
  MainQueue queue;
  Result<std::thread::id> answer;
  std::thread worker([&] {
    answer = call_on_main(queue, [] { return Result<std::thread::id>(std::this_thread::get_id()); }, "dropped");
  });
  // Draining before the post arrives would run nothing and leave the worker waiting.
  wait_for_pending(queue, 1);
  EXPECT_EQ(queue.drain(), 1u);
  worker.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::this_thread::get_id());
}

// The first call is queued, then destroyed unrun by `close`, and its sender reports the dropped
// text. The second call is refused by `post` itself.
TEST(MainQueue, ClosingDropsQueuedWorkAndRefusesLaterWork) {
  MainQueue queue;
  Status first, later;
  bool ran = false;
  std::thread worker([&] {
    first = call_on_main(queue, [&]() -> Status { ran = true; return {}; }, "Could not read menu bar settings.");
    later = call_on_main(queue, [&]() -> Status { ran = true; return {}; }, "Could not read menu bar settings.");
  });
  // Without this wait the first call could reach a closed queue and get `kMainThreadGone` instead
  // of the dropped text.
  wait_for_pending(queue, 1);
  queue.close();
  worker.join();
  EXPECT_FALSE(ran);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Could not read menu bar settings.");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), kMainThreadGone);
}

// The queue was built on this thread, so `fn` runs inline and no drain is needed.
TEST(MainQueue, OnTheMainThreadTheWorkRunsAtOnce) {
  MainQueue queue;
  auto r = call_on_main(queue, [] { return Result<int>(7); }, "dropped");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

// A throwing task gives its waiter nullopt instead of a value.
TEST(TaskPool, FailedTasksAreSeenByTheirWaiters) {
  TaskPool pool("test", 4);
  auto good = spawn_task(pool, [] { return 42; });
  auto bad = spawn_task(pool, []() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(good.wait(), 42);
  EXPECT_EQ(bad.wait(), std::nullopt);
}

// With two threads, the outer task holds one while it waits for the inner task; the result is 1 +
// 1 = 2.
TEST(TaskPool, ATaskMayWaitForAnotherWithoutStarvingThePool) {
  TaskPool pool("test", 2);
  auto outer = spawn_task(pool, [&pool] {
    auto inner = spawn_task(pool, [] { return 1; });
    return inner.wait().value_or(0) + 1;
  });
  EXPECT_EQ(outer.wait(), 2);
}

// Each of the 8 jobs waits until all 8 run, so the test passes only if the pool gives every job a
// thread, beyond the idle ones.
TEST(TaskPool, ABurstWhileWorkersAreIdleGetsAThreadForEveryJob) {
  TaskPool pool("test", 16);
  // Leave two workers idle.
  auto first = spawn_task(pool, [] { return 1; });
  auto second = spawn_task(pool, [] { return 2; });
  ASSERT_EQ(first.wait(), 1);
  ASSERT_EQ(second.wait(), 2);
  while (pool.idle_threads() == 0) std::this_thread::yield();

  // Jobs that can only finish together: each waits until all of them run.
  constexpr int kJobs = 8;
  std::mutex mu;
  std::condition_variable all_running;
  int running = 0;
  std::vector<Task<bool>> tasks;
  for (int i = 0; i < kJobs; ++i) {
    tasks.push_back(spawn_task(pool, [&] {
      std::unique_lock lock(mu);
      ++running;
      all_running.notify_all();
      // A safety net only: without a thread for each job this never holds.
      return all_running.wait_for(lock, std::chrono::seconds(30), [&] { return running == kJobs; });
    }));
  }
  for (auto& task : tasks) EXPECT_EQ(task.wait(), true);
}

TEST(Responder, AnswersOnceAndNeverLeavesACallWaiting) {
  std::vector<std::pair<bool, std::string>> answers;
  auto sink = [&](bool ok, std::string text) { answers.emplace_back(ok, std::move(text)); };
  {
    Responder r = Responder::with_callback(sink);
    r.resolve(Json{{"a", 1}});
    // Ignored: only the first answer reaches the sink.
    r.reject("late");
  }
  { Responder dropped = Responder::with_callback(sink); }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::make_pair(true, std::string(R"({"a":1})")));
  EXPECT_FALSE(answers[1].first);
  EXPECT_NE(answers[1].second.find("did not answer"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::shell

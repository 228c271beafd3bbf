#include "shell/task_pool.h"
#include "os/program_output.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace kestrune::shell {

struct TaskPool::Shared {
  std::string name;
  std::size_t max_threads;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Closure> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

void run_job(const std::string& pool, Closure& job) {
  try {
    job();
  } catch (const std::exception& e) {
    os::print_error("kestrune: a %s task failed: %s\n", pool.c_str(), e.what());
  } catch (...) {
    os::print_error("kestrune: a %s task failed\n", pool.c_str());
  }
}

}  // namespace

TaskPool::TaskPool(std::string name, std::size_t max_threads)
    : shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(name);
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  // Workers hold their own reference to the shared state and end on their own; a job
  // that is still running finishes first.
}

std::size_t TaskPool::idle_threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->idle;
}

void TaskPool::spawn(Closure job) {
  std::shared_ptr<Shared> s = shared_;
  bool start = false;
  {
    std::lock_guard lock(s->mu);
    s->jobs.push_back(std::move(job));
    // An idle worker stops counting as idle only once it has woken, so several jobs
    // queued in a burst may all count on the same idle worker: a thread is due
    // whenever the queued jobs outnumber the idle workers.
    if (s->jobs.size() > s->idle && s->threads < s->max_threads) {
      ++s->threads;
      start = true;
    }
  }
  if (!start) {
    s->cv.notify_one();
    return;
  }
  try {
    std::thread([s] {
      // The pool's name (cut to the 15 bytes a thread name holds) tells its workers apart.
      (void)pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
      std::unique_lock lock(s->mu);
      for (;;) {
        if (s->jobs.empty()) {
          ++s->idle;
          bool woke = s->cv.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return !s->jobs.empty() || s->stopping; });
          --s->idle;
          if (!woke || s->jobs.empty()) break;
        }
        Closure job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        run_job(s->name, job);
        job = nullptr;
        lock.lock();
      }
      --s->threads;
    }).detach();
  } catch (const std::exception& e) {
    std::lock_guard lock(s->mu);
    --s->threads;
    os::print_error("kestrune: cannot start a %s thread: %s\n", s->name.c_str(), e.what());
  }
}

}  // namespace kestrune::shell

// The windowed program's background updater, started as the program starts it, while
// another updater holds `updater.lock`: its wait for the lock holds no command thread.
#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/start_modes.h"
#include "common/testing.h"
#include "install/service/update_state.h"
#include "shell/app.h"

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string thread_name() {
  char name[16] = {};
  (void)pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(UpdaterStart, TheLockWaitHoldsNoCommandThread) {
  testing::TempDir dir{"kestrune-updater-start"};
  const fs::path update_dir = dir.path() / "desktop-update";
  fs::create_directories(update_dir);
  auto lock = install::open_lock_file(update_dir, install::kUpdaterLock);
  ASSERT_TRUE(lock) << lock.error();
  std::optional<install::LockFile> held = std::move(*lock);

  auto built = shell::Builder().build(shell::ShellConfig{});
  ASSERT_TRUE(std::holds_alternative<shell::App>(built));
  const shell::App app = std::get<shell::App>(built);

  // The task asks for the update directory, then waits for `updater.lock` on the same
  // thread; it ends (its host is dropped) once the lock is free and the service step
  // has failed on the missing program path.
  auto asked = std::make_shared<std::promise<std::string>>();
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_ptr<void> alive(nullptr, [ended](void*) { ended->set_value(); });
  install::UpdaterHost host;
  host.update_dir = [update_dir, asked, once = std::make_shared<std::once_flag>()]() -> Result<fs::path> {
    std::call_once(*once, [&] { asked->set_value(thread_name()); });
    return update_dir;
  };
  host.current_exe = [alive]() -> Result<fs::path> { return fail(std::string(install::kCannotLocateText)); };
  host.lock_wait = 120s;
  auto asked_on = asked->get_future();
  auto end = ended->get_future();
  spawn_background_updater(app, std::move(host), LaunchMode::Normal);
  alive.reset();

  ASSERT_EQ(asked_on.wait_for(60s), std::future_status::ready) << "the updater never started";
  EXPECT_EQ(asked_on.get(), "blocking") << "the updater's lock wait runs on a command thread";
  EXPECT_EQ(end.wait_for(0s), std::future_status::timeout) << "the wait ended while the lock was held";

  held.reset();
  ASSERT_EQ(end.wait_for(60s), std::future_status::ready) << "the updater did not end once the lock was free";
  auto state = install::load_update_state(update_dir);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->error.value_or(""), install::kCannotLocateText);
}

}  // namespace
}  // namespace kestrune::app

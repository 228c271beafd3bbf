#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune::bridge {

// The page's progress channel: sends one compact JSON text as one message, in order.
// Sending never fails the caller.
using ProgressSink = std::shared_ptr<std::function<void(std::string)>>;

// Appends one action-log line (folder, action, fields); never fails.
using ActionLogWriter =
    std::function<void(const std::filesystem::path&, std::string_view, nlohmann::json)>;

// The progress reporting of one `desktop.trash` run as a sequence of named stages.
// Creation opens "waiting"; destruction reports a stage still open as "failed".
class TrashProgress {
 public:
  TrashProgress(std::optional<std::filesystem::path> log_dir, ProgressSink sink, ActionLogWriter log);
  TrashProgress(const TrashProgress&) = delete;
  TrashProgress& operator=(const TrashProgress&) = delete;
  ~TrashProgress();

  void begin_stage(std::string name);
  void end_stage(bool ok);

 private:
  using Clock = std::chrono::steady_clock;
  void emit_progress_event(nlohmann::json event);

  std::string stage_;
  std::optional<std::filesystem::path> log_dir_;
  Clock::time_point started_;
  Clock::time_point stage_started_;
  ProgressSink sink_;
  ActionLogWriter log_;
};

}  // namespace kestrune::bridge

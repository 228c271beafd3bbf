/*
 * Reports the stages of one trash run as JSON events. Construction opens "waiting". Each
 * begin_stage closes the open stage as complete and opens the next one, and the destructor closes
 * any stage still open as failed. Every event carries elapsed_ms since construction and goes to
 * the action log, when both a folder and a writer are set, and then to the sink; exceptions from
 * either are swallowed.
 */
#include "bridge/trash_progress.h"

namespace kestrune::bridge {
namespace {

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

TrashProgress::TrashProgress(std::optional<std::filesystem::path> log_dir, ProgressSink sink, ActionLogWriter log)
    : log_dir_(std::move(log_dir)), sink_(std::move(sink)), log_(std::move(log)) {
  started_ = Clock::now();
  stage_ = "waiting";
  stage_started_ = Clock::now();
  emit_progress_event({{"stage", stage_}, {"event", "start"}});
}

TrashProgress::~TrashProgress() { end_stage(false); }

void TrashProgress::begin_stage(std::string name) {
  end_stage(true);
  stage_ = std::move(name);
  stage_started_ = Clock::now();
  emit_progress_event({{"stage", stage_}, {"event", "start"}});
}

void TrashProgress::end_stage(bool ok) {
  // An empty stage_ means no stage is open, so a second end_stage, or the destructor after an
  // explicit end, emits nothing.
  if (stage_.empty()) return;
  emit_progress_event(
      {{"stage", stage_}, {"event", ok ? "complete" : "failed"}, {"ms", whole_ms(Clock::now() - stage_started_)}});
  stage_.clear();
}

void TrashProgress::emit_progress_event(nlohmann::json event) {
  event["elapsed_ms"] = whole_ms(Clock::now() - started_);
  try {
    if (log_dir_ && log_) log_(*log_dir_, "desktop.trash.progress", event);
  } catch (...) {
  }
  try {
    if (sink_ && *sink_) (*sink_)(event.dump());
  } catch (...) {
  }
}

}  // namespace kestrune::bridge

#include "app/action_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "app/sensor_identity.h"
#include "common/build_info.h"
#include "os/paths.h"
#include "os/process.h"

namespace kestrune::app {
namespace {

std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Creates the missing folders of `dir`, each private to the user, as Local AppData is.
bool create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return std::filesystem::is_directory(dir);
}

}  // namespace

Result<std::filesystem::path> desktop_log_dir(std::string_view app_identifier) {
  auto base = os::local_app_data_dir();
  if (!base) {
    return fail(base.error());
  }
  // The account's own folder of the program (named with the account's number in a data
  // folder shared with other accounts), made when missing.
  auto own = os::own_program_folder(*base, std::string(app_identifier));
  if (!own) return fail(own.error());
  return own->path() / "logs";
}

std::uint64_t log_timestamp(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t elapsed_milliseconds(std::chrono::nanoseconds elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void append_desktop_log(const std::filesystem::path& log_dir, std::string_view action, nlohmann::json fields) {
  try {
    const std::lock_guard lock(log_mutex());
    const auto path = log_dir / "desktop.log";
    std::error_code ec;
    if (!create_private_dirs(log_dir)) {
      return;
    }
    if (!ensure_not_symlink(path)) {
      return;
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kLogRotationBytes) {
      std::filesystem::rename(path, log_dir / "desktop.log.1", ec);
    }
    if (!fields.is_object()) {
      fields = nlohmann::json::object();
    }
    fields["at"] = log_timestamp(std::chrono::system_clock::now());
    fields["version"] = std::string(app_version());
    fields["action"] = std::string(action);
    std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    // O_NOFOLLOW: a link put in place after the check above is refused too. O_NONBLOCK:
    // a FIFO (or a device) in the log's place must not hold the open, and with it the
    // lock and every request that logs; only a regular file is written.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      (void)os::write_all(fd, line);
    }
    ::close(fd);
  } catch (...) {
    // Logging never fails the caller.
  }
}

void record_desktop_action(const std::optional<std::filesystem::path>& log_dir, std::string_view action,
                           std::chrono::steady_clock::time_point started, const Status& outcome) {
  if (!log_dir) {
    return;
  }
  nlohmann::json fields = nlohmann::json::object();
  fields["ms"] = elapsed_milliseconds(std::chrono::steady_clock::now() - started);
  fields["ok"] = outcome.has_value();
  fields["error"] = outcome ? nlohmann::json(nullptr) : nlohmann::json(outcome.error());
  append_desktop_log(*log_dir, action, std::move(fields));
}

}  // namespace kestrune::app
